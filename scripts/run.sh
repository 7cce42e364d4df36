#!/usr/bin/env bash
# Runs the tool on the demo database: installs and builds what is missing, creates demo/SELVARA.FDB (embedded
# engine, no server needed) with sample report templates beside it, then opens the window on it.
# Without a display it prints the command line's status of the demo database instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install.sh --run

build="${SELVARA_BUILD_DIR:-build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
    # The tool alone: the test libraries are not needed to build and run it.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target selvara-update selvara-update-cli

# The embedded engine keeps its lock files in a folder that only root and the firebird group may use.
if [ "$(id -u)" -ne 0 ] && ! id -nG | grep -qw firebird; then
    export FIREBIRD_LOCK="$root/demo/.firebird-lock"
    mkdir -p "$FIREBIRD_LOCK"
fi

mkdir -p demo
if [ ! -f demo/SELVARA.FDB ]; then
    bash scripts/make-demo-db.sh demo/SELVARA.FDB
fi
for template in db/templates/*.fr3; do
    [ -f "demo/$(basename "$template")" ] || cp "$template" demo/
done

database="$root/demo/SELVARA.FDB"
cd demo
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]; then
    exec "$root/$build/bin/selvara-update" "$database"
fi

echo "No display found; the demo database as the command line sees it:"
echo
"$root/$build/bin/selvara-update-cli" --database "$database" status
echo
echo "To open the window, run this where a display is available (or under Xvfb: xvfb-run -a scripts/run.sh)."
echo "The command line works without one: $build/bin/selvara-update-cli --database \"$database\" --help"
