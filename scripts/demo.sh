#!/usr/bin/env bash
# The main job: a teacher's afternoon, played by the host program against
# the stand-in suite. Builds what it needs, lays out a stand-in suite in
# out/demo, runs the session step by step and shows what it left behind.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

echo "Building (plain preset)..."
cmake --preset plain >/dev/null
cmake --build --preset plain -j "${JOBS:-2}" --target tivra_host TivraExcelIntf standin_suite >/dev/null

demo=${DEMO_DIR:-$top/out/demo}
rm -rf "$demo"
mkdir -p "$demo"
root=$demo/root
build/plain/make-standin-root.sh "$root"
export KELNO_STANDIN_ROOT=$root
export HOME=$demo/home TMPDIR=$demo/tmp XDG_CONFIG_HOME=$demo/home/.config
export KELNO_STANDIN_LOG_LEVEL=7
mkdir -p "$HOME/Documents" "$TMPDIR"
state=$root/standin
capture_folder=$state/suite/ScreenCapture
mkdir -p "$capture_folder" "$state/control"
printf '%s' "$capture_folder" > "$state/control/capture-folder"
printf '%s' "en_US" > "$state/control/language"
workbook=$state/excel/workbook

coproc HOST { build/plain/host/tivra_host 2>"$demo/host-stderr.log"; }
trap 'kill "${HOST_PID:-0}" 2>/dev/null || true; pkill -f "^$root/" 2>/dev/null || true' EXIT

step() { printf '\n== %s\n' "$*"; }
# Sends one command and prints the host's answer.
call() {
    printf '%s\n' "$1" >&"${HOST[1]}"
    local line
    while IFS= read -r -t 120 line <&"${HOST[0]}"; do
        printf '   %s\n' "$line"
        [[ $line =~ ^[A-Za-z]+\(.*\)\ =\ -?[0-9]+ ]] && return 0
    done
    echo "   (no answer from the host)"; return 1
}
pictures() { find "$workbook" -maxdepth 1 -name '*.png' 2>/dev/null | wc -l; }
# Waits up to 20 s for a condition.
wait_for() { for _ in $(seq 200); do eval "$1" && return 0; sleep 0.1; done; echo "   (gave up waiting: $1)"; return 1; }

step "Open the add-in"
call open
echo "   registered in capture.ini: $(cat "$capture_folder/capture.ini")"

step "Capture a picture with the document camera (the teacher presses Capture)"
printf 1 > "$state/control/capture-answer"
call capture
echo "   pictures in the active sheet: $(pictures)"

step "A capture the teacher cancels"
printf 0 > "$state/control/capture-answer"
call capture
echo "   pictures in the active sheet: $(pictures)"

step "A screen capture handed over by the suite"
record=$(grep -o '{[0-9a-f-]*},EXCEL;' "$capture_folder/capture.ini" | head -n 1)
uuid=${record%%,*}
before=$(pictures)
mv "$capture_folder/capture.ini" "$capture_folder/${uuid}EXCEL.ini"
echo "   the suite renamed capture.ini to ${uuid}EXCEL.ini"
wait_for '[ "$(pictures)" -gt "$before" ] && [ -f "$capture_folder/capture.ini" ]' || true
echo "   trigger renamed back to capture.ini; pictures in the active sheet: $(pictures)"

step "The suite's language changes to German"
lang_folder=$(dirname "$capture_folder")
printf 'de_DE' > "$lang_folder/langChanged_excel.ini"
wait_for '[ -f "$lang_folder/lang_excel.ini" ] && [ ! -f "$lang_folder/langChanged_excel.ini" ]' || true
echo "   langChanged_excel.ini taken and renamed: lang_excel.ini holds '$(cat "$lang_folder/lang_excel.ini" 2>/dev/null)'"

step "Launch the settings application"
call "launch 3"
wait_for 'grep -q TivraSetting "$state/launched.log" 2>/dev/null' || true
echo "   started: $(grep TivraSetting "$state/launched.log" | tail -n 1)"

step "Check for updates"
call "launch 5"
echo "   script $TMPDIR/updaterLauncherPpt.sh ($(stat -c %A "$TMPDIR/updaterLauncherPpt.sh")):"
sed 's/^/     /' "$TMPDIR/updaterLauncherPpt.sh"
wait_for 'grep -q "Check for updates" "$state/launched.log" 2>/dev/null' || true
echo "   started: $(grep 'Check for updates' "$state/launched.log" | tail -n 1)"

step "The workbook window is active again"
call notify

step "Close the add-in"
call close
echo "   capture.ini after close: '$(cat "$capture_folder/capture.ini")'"
printf 'quit\n' >&"${HOST[1]}"
wait "$HOST_PID" 2>/dev/null || true

step "What the session left"
log=$(ls "$HOME"/Documents/Kelno/Log/Tivra_Suite/ExcelSupport-*.log | tail -n 1)
echo "   log file: $log ($(wc -l < "$log") lines); its last lines:"
tail -n 8 "$log" | sed 's/^/     /'
echo "   workbook: $workbook/workbook.xlsx holds $(pictures) pictures in its active sheet:"
ls "$workbook" | sed 's/^/     /'
