#!/usr/bin/env bash
# The whole test run: the macOS cross-check (what of the Apple build can be
# checked here); then plain build, AddressSanitizer+UBSan build and
# ThreadSanitizer build, each with every test (the sanitizer options are the
# test presets'); then the install rules on the plain build; then the demo
# on the plain build, and a check of what it left; then each fuzz target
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

# What a finished demo must leave: the two pictures of its session (the
# document camera's and the suite's screen capture) in the workbook folder
# and in workbook.xlsx, and no process of its suite still running.
check_demo() {
    local root=$top/out/demo/root workbook=$top/out/demo/root/standin/excel/workbook
    local ok=1 name pid program
    [ -f "$workbook/pictures.txt" ] || { echo "demo check: no $workbook/pictures.txt"; ok=0; }
    local listed=0
    while IFS= read -r name; do
        listed=$((listed + 1))
        if [ "$(head -c 8 "$workbook/$name" 2>/dev/null | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
            echo "demo check: $workbook/$name is missing or not a PNG"; ok=0
        fi
    done < <(cat "$workbook/pictures.txt" 2>/dev/null)
    [ "$listed" -eq 2 ] || { echo "demo check: pictures.txt lists $listed pictures, not 2"; ok=0; }
    local media
    media=$(python3 -c 'import sys, zipfile
print(sum(n.startswith("xl/media/") for n in zipfile.ZipFile(sys.argv[1]).namelist()))' \
        "$workbook/workbook.xlsx" 2>/dev/null) || media="no readable"
    [ "$media" = 2 ] || { echo "demo check: $workbook/workbook.xlsx holds $media pictures, not 2"; ok=0; }
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        program=$(tr '\0' '\n' 2>/dev/null </proc/"$pid"/cmdline | head -n 1) || continue
        if [[ $program == "$root/"* ]] \
            || tr '\0' '\n' 2>/dev/null </proc/"$pid"/environ | grep -qxF "KELNO_STANDIN_ROOT=$root"; then
            echo "demo check: process $pid of the demo's suite still runs: $program"; ok=0
        fi
    done
    ((ok)) || return 1
    echo "demo check: 2 pictures in the workbook folder and in workbook.xlsx; no process of the suite left"
}

if [[ " $presets " == *" plain "* ]]; then
    echo "=== install check"
    bash scripts/install-check.sh build/plain
    echo "=== demo"
    bash scripts/demo.sh --quick
    echo "=== demo check"
    check_demo
else
    echo "=== install check and demo skipped: they run on the plain build, which PRESETS leaves out"
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
    echo "=== fuzzing"
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
echo "=== all tests passed"
