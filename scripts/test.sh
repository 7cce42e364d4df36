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

# The second server: Firebird 4.0 from Debian 13's packages, in a root of its own that sees the test folder at the
# same path (made once and kept; left running for the next run).
export SELVARA_FB4_PORT="${SELVARA_FB4_PORT:-3054}"
bash scripts/firebird4-server.sh start --share "$SELVARA_TEST_DIR"
export SELVARA_TEST_SERVER4="127.0.0.1/$SELVARA_FB4_PORT"
export SELVARA_TEST_SERVER4_SCRIPT="$root/scripts/firebird4-server.sh"

build="${SELVARA_BUILD_DIR:-build}"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DWARNINGS_AS_ERRORS="$werror"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j 2

# The core, command-line and window suites once more under AddressSanitizer and UBSan, the window offscreen.
# Leak checking is off: the client library keeps a few one-time allocations until the process ends.
if [ "${SELVARA_SANITIZE:-1}" = 1 ]; then
    sanitize_build="${SELVARA_SANITIZE_BUILD_DIR:-build-asan}"
    cmake -S . -B "$sanitize_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DSELVARA_GUI=ON \
        -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
    cmake --build "$sanitize_build" -j "$(nproc)" --target core_tests cli_tests gui_tests
    export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    "$sanitize_build/bin/core_tests"
    "$sanitize_build/bin/cli_tests"
    QT_QPA_PLATFORM=offscreen "$sanitize_build/bin/gui_tests"
    unset ASAN_OPTIONS UBSAN_OPTIONS
fi

# Fuzz targets: a short bounded run each; `scripts/fuzz.sh TARGET SECONDS` runs one longer.
fuzz_seconds="${SELVARA_FUZZ_SECONDS:-20}"
if [ "$fuzz_seconds" -gt 0 ]; then
    bash scripts/fuzz.sh all "$fuzz_seconds"
fi
echo "All tests passed."
