#!/usr/bin/env bash
# The main job: a teacher's afternoon, played by the host program against
# the stand-in suite. Builds what it needs, lays out a stand-in suite in
# out/demo, runs the session step by step and shows what it left behind.
#
# Usage: scripts/demo.sh [--quick]
#   --quick  no set-up and no configure: reuse the plain build that is there
#            (scripts/test.sh runs the demo this way after the tests)
# A step that fails ends the demo with a non-zero status and names the step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
quick=0
case "${1:-}" in
    --quick) quick=1 ;;
    "") ;;
    *) echo "usage: scripts/demo.sh [--quick]" >&2; exit 2 ;;
esac

current_step="set-up"
host_pid=""
demo=${DEMO_DIR:-$top/out/demo}
root=$demo/root

# The servers are started detached by the service library, not by this
# script; each records its process id in a pid file under standin/run and
# removes that file as it ends on SIGTERM. Only a recorded id whose process
# still runs a program from this stand-in root is signalled.
stop_servers() {
    local run=$root/standin/run f pid program left=()
    for f in "$run"/*.pid; do
        [ -e "$f" ] || continue
        pid=$(cat "$f" 2>/dev/null) || continue
        [[ $pid =~ ^[0-9]+$ ]] || continue
        program=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | head -n 1) || true
        [[ $program == "$root/"* ]] || continue
        kill -TERM "$pid" 2>/dev/null || true
        left+=("$pid")
    done
    for _ in $(seq 50); do
        local alive=()
        for pid in "${left[@]}"; do
            kill -0 "$pid" 2>/dev/null && alive+=("$pid")
        done
        left=("${alive[@]}")
        ((${#left[@]})) || return 0
        sleep 0.1
    done
    echo "   servers still running 5 s after SIGTERM: ${left[*]}" >&2
    return 1
}

finish() {
    local status=$?
    trap - EXIT
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill -TERM "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    if [ -d "$root" ] && ! stop_servers; then
        ((status)) || status=1
    fi
    if ((status)); then
        echo >&2
        echo "demo: step \"$current_step\" failed (status $status)" >&2
        if [ -s "$demo/host-stderr.log" ]; then
            echo "demo: the host's last error output ($demo/host-stderr.log):" >&2
            tail -n 15 "$demo/host-stderr.log" | sed 's/^/   /' >&2
        fi
    fi
    exit "$status"
}
trap finish EXIT

step() {
    current_step=$*
    printf '\n== %s\n' "$*"
}
fail() { echo "   $*"; return 1; }

if ((quick)); then
    echo "Building (plain preset, already configured)..."
else
    bash scripts/setup.sh
    echo "Building (plain preset)..."
    cmake --preset plain >/dev/null
fi
cmake --build --preset plain -j "${JOBS:-2}" --target tivra_host TivraExcelIntf standin_suite >/dev/null

rm -rf "$demo"
mkdir -p "$demo"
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

# exec: the recorded id is the host's own, not a subshell's.
coproc HOST { exec build/plain/host/tivra_host 2>"$demo/host-stderr.log"; }
# Bash forgets HOST_PID once the coprocess has ended.
host_pid=$HOST_PID

# Sends one command and prints the host's answer; the call must return 0.
call() {
    printf '%s\n' "$1" >&"${HOST[1]}"
    local line
    while IFS= read -r -t 120 line <&"${HOST[0]}"; do
        printf '   %s\n' "$line"
        if [[ $line =~ ^[A-Za-z]+\(.*\)\ =\ (-?[0-9]+) ]]; then
            [ "${BASH_REMATCH[1]}" = 0 ] || fail "(the call returned ${BASH_REMATCH[1]})"
            return
        fi
    done
    fail "(no answer from the host)"
}
pictures() { find "$workbook" -maxdepth 1 -name '*.png' 2>/dev/null | wc -l; }
expect_pictures() {
    local n
    n=$(pictures)
    echo "   pictures in the active sheet: $n"
    [ "$n" -eq "$1" ] || fail "(expected $1)"
}
# Waits up to 20 s for a condition.
wait_for() { for _ in $(seq 200); do eval "$1" && return 0; sleep 0.1; done; fail "(gave up waiting: $1)"; }

step "Open the add-in"
call open
echo "   registered in capture.ini: $(cat "$capture_folder/capture.ini")"

step "Capture a picture with the document camera (the teacher presses Capture)"
printf 1 > "$state/control/capture-answer"
call capture
expect_pictures 1

step "A capture the teacher cancels"
printf 0 > "$state/control/capture-answer"
call capture
expect_pictures 1

step "A screen capture handed over by the suite"
# A paste leaves the active cell where it is; the teacher clicks a cell
# below the first picture, so the second does not cover it.
printf 'A21' > "$state/excel/active-cell"
echo "   the active cell is A21, below the first picture"
record=$(grep -o '{[0-9a-f-]*},EXCEL;' "$capture_folder/capture.ini" | head -n 1) || fail "(no record of ours in capture.ini)"
uuid=${record%%,*}
mv "$capture_folder/capture.ini" "$capture_folder/${uuid}EXCEL.ini"
echo "   the suite renamed capture.ini to ${uuid}EXCEL.ini"
wait_for '[ "$(pictures)" -eq 2 ] && [ -f "$capture_folder/capture.ini" ]'
echo "   trigger renamed back to capture.ini"
expect_pictures 2

step "The suite's language changes to German"
lang_folder=$(dirname "$capture_folder")
printf 'de_DE' > "$lang_folder/langChanged_excel.ini"
wait_for '[ -f "$lang_folder/lang_excel.ini" ] && [ ! -f "$lang_folder/langChanged_excel.ini" ]'
echo "   langChanged_excel.ini taken and renamed: lang_excel.ini holds '$(cat "$lang_folder/lang_excel.ini")'"

step "Launch the settings application"
call "launch 3"
wait_for 'grep -q TivraSetting "$state/launched.log" 2>/dev/null'
echo "   started: $(grep TivraSetting "$state/launched.log" | tail -n 1)"

step "Check for updates"
call "launch 5"
echo "   script $TMPDIR/updaterLauncherPpt.sh ($(stat -c %A "$TMPDIR/updaterLauncherPpt.sh")):"
sed 's/^/     /' "$TMPDIR/updaterLauncherPpt.sh"
wait_for 'grep -q "Check for updates" "$state/launched.log" 2>/dev/null'
echo "   started: $(grep 'Check for updates' "$state/launched.log" | tail -n 1)"

step "The workbook window is active again"
call notify

step "Close the add-in"
call close
echo "   capture.ini after close: '$(cat "$capture_folder/capture.ini")'"
printf 'quit\n' >&"${HOST[1]}"
host_status=0
wait "$host_pid" || host_status=$?
[ "$host_status" -eq 0 ] || fail "(the host exited with status $host_status)"
host_pid=""

step "Stop the suite's servers"
# Like the suite's, the servers outlive the add-in that started them.
stop_servers
echo "   stopped; pid files left in $state/run: $(find "$state/run" -name '*.pid' | wc -l)"

step "What the session left"
log=$(ls "$HOME"/Documents/Kelno/Log/Tivra_Suite/ExcelSupport-*.log | tail -n 1)
echo "   log file: $log ($(wc -l < "$log") lines); its last lines:"
tail -n 8 "$log" | sed 's/^/     /'
[ -s "$workbook/workbook.xlsx" ] || fail "(no workbook.xlsx in $workbook)"
echo "   workbook: $workbook/workbook.xlsx holds $(pictures) pictures in its active sheet:"
ls "$workbook" | sed 's/^/     /'

step "Check what the session left"
# The session's two pictures (the document camera's and the suite's screen
# capture) are in the workbook folder and in workbook.xlsx, and no process
# of the suite still runs: a server that outlived its stop, or anything
# that still carries this stand-in root in its environment. The scan's own
# commands must not carry it.
export -n KELNO_STANDIN_ROOT
[ -f "$workbook/pictures.txt" ] || fail "(no $workbook/pictures.txt)"
listed=0
while IFS= read -r name; do
    listed=$((listed + 1))
    [ "$(head -c 8 "$workbook/$name" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
        || fail "($workbook/$name is missing or not a PNG)"
done <"$workbook/pictures.txt"
[ "$listed" -eq 2 ] || fail "(pictures.txt lists $listed pictures, not 2)"
media=$(python3 -c 'import sys, zipfile
print(sum(n.startswith("xl/media/") for n in zipfile.ZipFile(sys.argv[1]).namelist()))' \
    "$workbook/workbook.xlsx" 2>/dev/null) || media="no readable"
[ "$media" = 2 ] || fail "($workbook/workbook.xlsx holds $media pictures, not 2)"
echo "   2 pictures in the workbook folder and in workbook.xlsx"
# Prints each process of the suite that still runs: one that runs a
# program from the stand-in root, or carries the root in its environment.
suite_processes() {
    local entry pid program variable
    local -a environment
    for entry in /proc/[0-9]*; do
        pid=${entry#/proc/}
        [ "$pid" != $$ ] || continue
        program=""
        IFS= read -r -d '' program 2>/dev/null <"$entry/cmdline" || [ -n "$program" ] || continue
        environment=()
        mapfile -d '' -t environment 2>/dev/null <"$entry/environ" || true
        if [[ $program == "$root/"* ]]; then
            echo "$pid $program"
            continue
        fi
        for variable in "${environment[@]}"; do
            if [ "$variable" = "KELNO_STANDIN_ROOT=$root" ]; then
                echo "$pid $program"
                break
            fi
        done
    done
}
# A launched application or the updater's script may be on its way out.
deadline=$((SECONDS + 10))
while left=$(suite_processes) && [ -n "$left" ]; do
    ((SECONDS < deadline)) || fail "(processes of the demo's suite still run: ${left//$'\n'/; })"
    sleep 0.2
done
echo "   no process of the suite left"
