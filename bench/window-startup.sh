#!/usr/bin/env bash
# Start-up of the window on the demo database: embedded (plain path) and over the server on 127.0.0.1.
# Run after a build (scripts/run.sh or scripts/test.sh); prints the median of five runs of each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${SELVARA_BUILD_DIR:-$root/build}"
cmake --build "$build" --target WindowStartup >/dev/null
work=$(mktemp -d)
chmod 0777 "$work"
trap 'rm -rf "$work"' EXIT
bash "$root/scripts/make-demo-db.sh" "$work/SELVARA.FDB" >/dev/null
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
for database in "$work/SELVARA.FDB" "127.0.0.1:$work/SELVARA.FDB"; do
    echo "== $database"
    for _ in 1 2 3 4 5; do
        (cd "$work" && "$build/bench/WindowStartup" "$database" 2>/dev/null)
    done | sort -t' ' -k2 -n | sed -n 3p | sed 's/^/median: /'
done
