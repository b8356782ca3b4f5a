#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time (seconds, default 60) on the
# corpus kept in tests/fuzz/corpus, one target per folder there. Inputs the
# fuzzer finds interesting go to build/fuzz/corpus/<target>, so the
# repository only changes when someone adds a regression case by hand; a
# crashing, leaking or hanging input goes to build/fuzz/findings/<target>/.
# The exit status is the first failing fuzzer's, or 0.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTIVRA_FUZZ_ONLY=ON -DTIVRA_WERROR=ON >/dev/null
targets=$(cd tests/fuzz/corpus && ls)
for t in $targets; do
    if ! cmake --build "$build" --target "fuzz_$t" -j "${JOBS:-2}" >/dev/null; then
        echo "fuzz: could not build fuzz_$t"
        exit 1
    fi
done
for t in $targets; do
    corpus=$top/$build/corpus/$t
    findings=$top/$build/findings/$t
    log=$top/$build/fuzz_$t.log
    mkdir -p "$corpus" "$findings"
    echo "fuzz: fuzz_$t for ${seconds}s; failing inputs go to $findings/, the whole log to $log"
    status=0
    "$top/$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$top/tests/fuzz/corpus/$t" \
        >"$log" 2>&1 || status=$?
    tail -n 12 "$log"
    if [ "$status" -ne 0 ]; then
        echo "fuzz: fuzz_$t failed with status $status"
        grep -o 'Test unit written to .*' "$log" | sed 's/^/fuzz: /' || echo "fuzz: no input written; see $log"
        exit "$status"
    fi
done
echo "fuzz: all targets ran clean"
