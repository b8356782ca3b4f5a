#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time (seconds, default 60) on the
# corpus kept in tests/fuzz/corpus. New inputs go to a scratch copy, so the
# repository only changes when someone adds a regression case by hand.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTIVRA_FUZZ_ONLY=ON >/dev/null
targets=$(cd tests/fuzz/corpus && ls)
built=()
for t in $targets; do
    if cmake --build "$build" --target "fuzz_$t" -j "${JOBS:-2}" >/dev/null; then built+=("$t"); else
        echo "fuzz: could not build fuzz_$t"; exit 1; fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for t in "${built[@]}"; do
    mkdir -p "$scratch/$t"
    echo "fuzz: fuzz_$t for ${seconds}s"
    # Crashes land in the scratch folder; the log says which input it was.
    (cd "$scratch" && "$top/$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 "$scratch/$t" "$top/tests/fuzz/corpus/$t" 2>&1 | tail -n 12)
    # The pipe hides the fuzzer's exit code: look for its verdict.
    if ls "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* >/dev/null 2>&1; then
        echo "fuzz: fuzz_$t found a failing input"; exit 1
    fi
done
echo "fuzz: all targets ran clean"
