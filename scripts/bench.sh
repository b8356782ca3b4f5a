#!/usr/bin/env bash
# Builds the benchmarks of the plain preset, runs each one with settings
# that keep the whole run to about five minutes, and prints the table: each
# figure, the reference measured in the same run, and their ratio, in one
# section per label the benchmarks give their runs (the product's own cost,
# then what is measured with the stand-ins), in the order the labels first
# come. The table comes from the benchmarks' Google Benchmark JSON: each
# counter named "<figure> | <reference>" is a row, whose reference value is
# the counter named "<reference>" (bench/Table.h). Exits 1 when a benchmark
# failed.
#
# Usage: scripts/bench.sh [--build-dir DIR]
#   --build-dir DIR  configure and build DIR (RelWithDebInfo) instead of the
#                    plain preset's folder, e.g. to leave a shared one alone
# Each benchmark's JSON (<name>.json) and console output (<name>.txt) are
# kept in <build>/bench-results/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=""
if [ "${1:-}" = "--build-dir" ]; then
    build=${2:?usage: scripts/bench.sh [--build-dir DIR]}
fi

targets=(bench_handover bench_language bench_registration bench_capture bench_log bench_idle bench_session bench_close bench_service_roundtrip bench_launch bench_polling bench_macservices)
if [ -z "$build" ]; then
    cmake --preset plain >/dev/null
    cmake --build --preset plain --target "${targets[@]}"
    build=build/plain
else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target "${targets[@]}"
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

# Positional arguments first, then Google Benchmark's flags.
run() { # NAME ARGS...
    local name=$1
    shift
    echo "running $name $*" >&2
    rm -f "$out/$name.json"
    if ! "$bin/$name" "$@" --benchmark_out="$out/$name.json" --benchmark_out_format=json \
        >"$out/$name.txt" 2>&1; then
        echo "$name failed; see $out/$name.txt" >&2
        echo "$name" >>"$out/failed.txt"
    fi
}

rm -f "$out/failed.txt"
run bench_handover 40 200
run bench_language 200
run bench_registration 2
run bench_capture 5000
run bench_log 100000
run bench_idle 30
run bench_session 30 2000 30
run bench_close 40
run bench_service_roundtrip 20000
run bench_launch
run bench_polling 30
run bench_macservices --benchmark_min_time=0.2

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

python3 - "$out" "$load_before" "$load_after" "$elapsed" "${targets[@]}" <<'EOF'
import json, sys

out, load_before, load_after, elapsed, *names = sys.argv[1:]
try:
    with open(f"{out}/failed.txt") as f:
        failed = set(f.read().split())
except OSError:
    failed = set()

sections = {}  # label: rows of (benchmark, figure, value, reference, reference value)
def section(label):
    return sections.setdefault(label or "unlabelled", [])

for name in names:
    if name in failed:
        section("failed").append((name, "FAILED: exit status not 0", None, "-", None))
    try:
        with open(f"{out}/{name}.json") as f:
            marks = json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError):
        section("failed").append((name, "FAILED: no JSON output", None, "-", None))
        continue
    for mark in marks:
        bench = mark["name"].split("/")[0]
        rows = section(mark.get("label"))
        if mark.get("error_occurred"):
            rows.append((bench, "FAILED: " + mark.get("error_message", ""), None, "-", None))
        for key, value in mark.items():
            figure, row, reference = key.partition(" | ")
            if row:
                rows.append((bench, figure, value, reference, mark.get(reference)))

def fmt(v):
    if v is None:
        return "-"
    return f"{v:.1f}" if abs(v) < 1e5 else f"{v:.0f}"

def ratio(v, r):
    return f"{v / r:.2f}" if v is not None and r else "-"

header = ("benchmark", "figure", "value", "reference", "ref. value", "ratio")
for label, rows in sections.items():
    table = [header] + [(b, f, fmt(v), r, fmt(rv), ratio(v, rv)) for b, f, v, r, rv in rows]
    widths = [max(len(r[i]) for r in table) for i in range(6)]
    print(f"\n{label}:\n")
    for i, r in enumerate(table):
        print("| " + " | ".join(c.ljust(widths[j]) if j in (0, 1, 3) else c.rjust(widths[j]) for j, c in enumerate(r)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
print(f"\nload average before {load_before}, after {load_after}; {elapsed} s of benchmarks")
sys.exit(1 if any(row[1].startswith("FAILED") for rows in sections.values() for row in rows) else 0)
EOF
