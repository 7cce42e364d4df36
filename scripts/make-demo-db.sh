#!/usr/bin/env bash
# Builds the demo database of an office before the 2026 update (schema and sample office data); run.sh opens it.
# Usage: make-demo-db.sh [--force] [DATABASE]   (default: demo/SELVARA.FDB in the repository)
SELVARA_CALLER="$0" exec bash "$(dirname "$0")/make-db.sh" db/demo_data.sql demo/SELVARA.FDB "$@"
