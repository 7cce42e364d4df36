#!/usr/bin/env bash
# Builds the reference database of the standard models (schema and this version's set); the export reads it.
# Usage: make-reference-db.sh [--force] [DATABASE]   (default: reference/REFERENCE.FDB in the repository)
SELVARA_CALLER="$0" exec bash "$(dirname "$0")/make-db.sh" db/models_reference.sql reference/REFERENCE.FDB "$@"
