#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them (or all) for a bounded time.
#   scripts/fuzz.sh all 20            every target, 20 seconds each
#   scripts/fuzz.sh FormTextFuzz 3600 one target for an hour, corpus kept in build-fuzz/corpus/
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
target="${1:-all}"
seconds="${2:-20}"
build="${SELVARA_FUZZ_BUILD_DIR:-build-fuzz}"

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSELVARA_FUZZERS=ON -DSELVARA_GUI=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=()
if [ "$target" = all ]; then
    for f in tests/fuzz/*Fuzz.cpp; do
        [ -e "$f" ] || continue
        targets+=("$(basename "$f" .cpp)")
    done
else
    targets=("$target")
fi

for t in "${targets[@]}"; do
    corpus="$build/corpus/$t"
    mkdir -p "$corpus"
    echo "fuzzing $t for ${seconds}s"
    "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 \
        | grep -E 'Done|stat::number_of_executed_units|ERROR|SUMMARY' || true
    # grep hides libFuzzer's progress lines; its exit status is what counts.
    status=${PIPESTATUS[0]}
    if [ "$status" -ne 0 ]; then
        echo "fuzz target $t failed (exit $status)" >&2
        exit 1
    fi
done
