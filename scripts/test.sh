#!/usr/bin/env bash
# Installs what is missing, starts the Firebird server on 127.0.0.1 when none answers,
# builds everything and runs every test. Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

export ISC_USER="${ISC_USER:-sysdba}"
export ISC_PASSWORD="${ISC_PASSWORD:-masterkey}"

bash scripts/install.sh
bash scripts/firebird-server.sh

export SELVARA_TEST_SERVER=127.0.0.1
export SELVARA_TEST_DIR="${SELVARA_TEST_DIR:-${TMPDIR:-/tmp}/selvara-tests}"
mkdir -p "$SELVARA_TEST_DIR"
chmod 0777 "$SELVARA_TEST_DIR"

build="${SELVARA_BUILD_DIR:-build}"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS="$werror"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j 2

# Fuzz targets: a short bounded run each; `scripts/fuzz.sh TARGET SECONDS` runs one longer.
fuzz_seconds="${SELVARA_FUZZ_SECONDS:-20}"
if [ "$fuzz_seconds" -gt 0 ]; then
    bash scripts/fuzz.sh all "$fuzz_seconds"
fi
echo "All tests passed."
