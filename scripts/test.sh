#!/usr/bin/env bash
# The whole test run: plain build, AddressSanitizer+UBSan build and
# ThreadSanitizer build, each with every test (the sanitizer options are the
# test presets'); then each fuzz target for a bounded time on the corpus kept
# in the repository.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

jobs=${JOBS:-2}
presets=${PRESETS:-plain asan tsan}

for preset in $presets; do
    echo "=== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== $preset tests"
    ctest --preset "$preset" -j "$jobs" --timeout 900
done

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
    echo "=== fuzzing"
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
echo "=== all tests passed"
