#!/bin/sh
# Builds the benchmarks of the plain preset, runs each one with settings
# that keep the whole run to about five minutes, and prints one table: each
# figure, the reference measured in the same run, and their ratio.
#
# Usage: scripts/bench.sh [--build-dir DIR]
#   --build-dir DIR  configure and build DIR (RelWithDebInfo) instead of the
#                    plain preset's folder, e.g. to leave a shared one alone
# Every benchmark's own output is kept in <build>/bench-results/.
set -eu
cd "$(dirname "$0")/.."

build=""
if [ "${1:-}" = "--build-dir" ]; then
    build=${2:?usage: scripts/bench.sh [--build-dir DIR]}
fi

targets="bench_session bench_log bench_polling bench_launch bench_service_roundtrip bench_macservices"
if [ -z "$build" ]; then
    cmake --preset plain >/dev/null
    # shellcheck disable=SC2086
    cmake --build --preset plain --target $targets
    build=build/plain
else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    # shellcheck disable=SC2086
    cmake --build "$build" --target $targets
fi

bin="$build/bench"
out="$build/bench-results"
mkdir -p "$out"

# The machine's figures: Linux has them in /proc, macOS answers sysctl.
loadavg() {
    if [ -r /proc/loadavg ]; then
        cut -d' ' -f1-3 /proc/loadavg
    else
        sysctl -n vm.loadavg | tr -d '{}' | awk '{ print $1, $2, $3 }'
    fi
}
machine() {
    if [ -r /proc/cpuinfo ]; then
        echo "$(nproc) CPUs, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)," \
            "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo), kernel $(uname -r)"
    else
        echo "$(sysctl -n hw.ncpu) CPUs, $(sysctl -n machdep.cpu.brand_string)," \
            "$(sysctl -n hw.memsize | awk '{printf "%.1f GiB", $1 / 1073741824}'), $(uname -sr)"
    fi
}

load_before=$(loadavg)
started=$(date +%s)

run() { # NAME ARGS...
    name=$1
    shift
    echo "running $name $*" >&2
    if ! "$bin/$name" "$@" >"$out/$name.txt" 2>"$out/$name.err"; then
        echo "$name failed; see $out/$name.txt and $out/$name.err" >&2
        echo "TABLE|$name|FAILED|-|-|-|-" >>"$out/failed.txt"
    fi
}

rm -f "$out/failed.txt"
run bench_session 30 2000 30
run bench_log 100000
run bench_service_roundtrip 20000
run bench_launch
run bench_polling 30
run bench_macservices --benchmark_min_time=0.2 --benchmark_format=json

load_after=$(loadavg)

cache="$build/CMakeCache.txt"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
qt_dir=$(sed -n 's/^Qt6Core_DIR:[A-Z]*=//p' "$cache")
echo
echo "machine: $(machine)"
echo "build:   $("$compiler" --version | head -1), Qt" \
    "$(cat "$qt_dir"/Qt6CoreConfigVersion*.cmake 2>/dev/null | sed -n 's/.*set(PACKAGE_VERSION "\(.*\)").*/\1/p' | head -1)," \
    "$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")"
elapsed=$(($(date +%s) - started))

python3 - "$out" "$load_before" "$load_after" "$elapsed" <<'EOF'
import json, re, sys

out, load_before, load_after, elapsed = sys.argv[1:5]
rows = []

def row(bench, figure, value, ref, ref_value):
    ratio = value / ref_value if isinstance(value, float) and isinstance(ref_value, float) and ref_value else None
    rows.append((bench, figure, value, ref, ref_value, ratio))

def text(name):
    try:
        with open(f"{out}/{name}.txt") as f:
            return f.read()
    except OSError:
        return ""

# The two that print their own table lines.
for name in ("bench_session", "bench_log"):
    for line in text(name).splitlines():
        if line.startswith("TABLE|"):
            _, bench, figure, value, ref, ref_value, _ = line.split("|")
            row(bench, figure, float(value), ref, float(ref_value))

# Service round trip: each case against (a) of its own phase.
plain = {}
for line in text("bench_service_roundtrip").splitlines():
    m = re.match(r"^(all CPUs|one CPU)\s+(.*?)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$", line)
    if not m:
        continue
    phase, case, p50, p99 = m.group(1), m.group(2), float(m.group(3)), float(m.group(4))
    if case.startswith("(a)"):
        plain[phase] = (p50, p99)
        continue
    label = "sendAndWaitIntReply" if case.startswith("sendAndWait") else "handed to an I/O thread"
    a = plain.get(phase, (0.0, 0.0))
    row("service", f"{label}, {phase}, p50 (us)", p50, "plain socket p50 (us)", a[0])
    row("service", f"{label}, {phase}, p99 (us)", p99, "plain socket p99 (us)", a[1])

# Launch from a host holding 2 GiB.
launch = {}
for line in text("bench_launch").splitlines():
    m = re.match(r"^(osalLunchProgram|posix_spawn|fork \+ exec)[^:]*:\s+([\d.]+) us", line)
    if m:
        launch[m.group(1)] = float(m.group(2))
if launch:
    row("launch", "osalLunchProgram, 2 GiB host (us)", launch.get("osalLunchProgram"), "posix_spawn (us)",
        launch.get("posix_spawn"))
    row("launch", "fork + exec, 2 GiB host (us)", launch.get("fork + exec"), "posix_spawn (us)",
        launch.get("posix_spawn"))

# Idle polling: the interface object's polling thread and the main thread
# (the stand-in data manager's) against the plain sleeping thread.
threads = {}
for line in text("bench_polling").splitlines():
    parts = line.split()
    if len(parts) < 7 or not parts[0].isdigit():
        continue
    name = " ".join(parts[1:-5])
    threads[name] = (float(parts[-1]), float(parts[-2]))
ref = threads.get("reference")
if ref:
    for name, label in (("QThread", "polling thread"), ("bench_polling (main)", "stand-in data manager thread")):
        if name in threads:
            row("polling", f"{label} wake-ups/s", threads[name][0], "plain thread wake-ups/s", ref[0])
            row("polling", f"{label} cpu us/wake-up", threads[name][1], "plain thread cpu us/wake-up", ref[1])

# macOS services (Google Benchmark, JSON).
try:
    marks = {b["name"]: b for b in json.loads(text("bench_macservices"))["benchmarks"]}
except (ValueError, KeyError):
    marks = {}
def ns(name):
    b = marks.get(name)
    if not b:
        return None
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale
if marks:
    startup = ns("BM_RootPathOnStartupVolume")
    for n in (0, 15, 63):
        row("macservices", f"getRootPath, other volume, {n + 1} entries (ns)", ns(f"BM_RootPathOnOtherVolume/{n}"),
            "getRootPath, startup volume (ns)", startup)
    short = ns("BM_StringConversion/16")
    for n in (1024, 65536):
        row("macservices", f"NSStringToQString, {n} chars (ns)", ns(f"BM_StringConversion/{n}"),
            "NSStringToQString, 16 chars (ns)", short)
    row("macservices", "quiet paste, no spreadsheet (us)", (ns("BM_PasteWithoutSpreadsheet") or 0) / 1e3,
        "-", None)

for line in text("failed").splitlines():
    rows.append((line.split("|")[1], "FAILED", None, "-", None, None))

def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v
    return f"{v:.1f}" if abs(v) < 1e5 else f"{v:.0f}"

header = ("benchmark", "figure", "value", "reference", "ref. value", "ratio")
table = [header] + [(b, f, fmt(v), r, fmt(rv), "-" if q is None else f"{q:.2f}") for b, f, v, r, rv, q in rows]
widths = [max(len(r[i]) for r in table) for i in range(6)]
print()
for i, r in enumerate(table):
    print("| " + " | ".join(c.ljust(widths[j]) if j in (0, 1, 3) else c.rjust(widths[j]) for j, c in enumerate(r)) + " |")
    if i == 0:
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
print(f"\nload average before {load_before}, after {load_after}; {elapsed} s of benchmarks")
EOF
