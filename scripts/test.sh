#!/usr/bin/env bash
# The whole test run: the macOS cross-check (what of the Apple build can be
# checked here); then plain build, AddressSanitizer+UBSan build and
# ThreadSanitizer build, each with every test; then each fuzz target for a
# bounded time on the corpus kept in the repository.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

jobs=${JOBS:-2}
presets=${PRESETS:-plain asan tsan}
# intercept_tls_get_addr=0: the leak checker of this toolchain can crash at
# exit reading a bogus dynamic-TLS range of the dlopen'ed library (glibc
# 2.36); leaks are still checked.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:die_after_fork=0:suppressions=$top/tests/tsan.supp}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp}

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

if [ -x scripts/fuzz.sh ] && [ "${SKIP_FUZZ:-0}" != 1 ]; then
    echo "=== fuzzing"
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
echo "=== all tests passed"
