#!/usr/bin/env bash
# The whole test run: the macOS cross-check (what of the Apple build can be
# checked here); then plain build, AddressSanitizer+UBSan build and
# ThreadSanitizer build, each with every test (the sanitizer options are the
# test presets'); then the install rules on the plain build; then the demo
# on the plain build, which checks what it left itself; then each fuzz target
# for a bounded time on the corpus kept in the repository.
#
# PRESETS (default "plain asan tsan") picks the builds; the install check
# and the demo need the plain one. SKIP_FUZZ=1 leaves the fuzzers out,
# FUZZ_SECONDS sets their time, SKIP_MAC_CROSSCHECK=1 the cross-check.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

jobs=${JOBS:-2}
presets=${PRESETS:-plain asan tsan}

if [ "${SKIP_MAC_CROSSCHECK:-0}" != 1 ]; then
    echo "=== macOS cross-check"
    bash scripts/mac-crosscheck.sh
fi

for preset in $presets; do
    echo "=== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== $preset tests"
    ctest --preset "$preset" -j "$jobs" --timeout 900
done

if [[ " $presets " == *" plain "* ]]; then
    echo "=== install check"
    bash scripts/install-check.sh build/plain
    echo "=== demo"
    bash scripts/demo.sh --quick
else
    echo "=== install check and demo skipped: they run on the plain build, which PRESETS leaves out"
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
    echo "=== fuzzing"
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
echo "=== all tests passed"
