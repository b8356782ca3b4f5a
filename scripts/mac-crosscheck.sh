#!/usr/bin/env bash
# What of the Apple build can be checked on a machine that is not a Mac:
#   1. the Cocoa backend, mac/CocoaLayer_mac.mm, compiles as Objective-C++
#      against GNUstep's Foundation and AppKit headers (with only what
#      GNUstep lacks supplied by mac/crosscheck/GNUstepGaps.h);
#   2. every product header compiles in an Objective-C++ file after
#      Foundation, as the backend and any later Apple-only file include them;
#   3. every product source compiles with clang, warnings as errors;
#   4. the backend defines every cocoa:: function that mac/'s sources call
#      (taken from their objects' undefined symbols, not from a list);
#   5. every product source passes clang's syntax check against libc++, the
#      standard library of Apple's toolchain.
# Nothing is linked and nothing is run: GNUstep is not Cocoa, and the point
# is what the compiler sees, not what GNUstep does. Objects go to a
# temporary folder that is removed on the way out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

fail() {
    echo "mac-crosscheck: FAILED: $*" >&2
    exit 1
}

for tool in clang++ nm c++filt pkg-config gnustep-config gcc python3 cmake; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/mac-crosscheck.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Qt's headers as system headers, as CMake passes an imported target's.
qt_flags=()
for word in $(pkg-config --cflags Qt6Core Qt6Network); do
    case $word in
        -I*) qt_flags+=(-isystem "${word#-I}") ;;
        *) qt_flags+=("$word") ;;
    esac
done

# GNUstep's own definitions; its headers and the GCC runtime's objc/ headers
# after clang's own, so that clang's builtin headers win.
gnustep_headers=$(gnustep-config --variable=GNUSTEP_SYSTEM_HEADERS)
objc_runtime_headers=$(gcc -print-file-name=include)
[ -f "$gnustep_headers/Foundation/Foundation.h" ] || fail "no GNUstep Foundation headers in $gnustep_headers"
[ -f "$gnustep_headers/AppKit/AppKit.h" ] || fail "no GNUstep AppKit headers in $gnustep_headers"
[ -f "$objc_runtime_headers/objc/objc.h" ] || fail "no Objective-C runtime headers in $objc_runtime_headers"
objc_flags=(-x objective-c++ -fno-objc-arc -fobjc-runtime=gcc
            -isystem "$gnustep_headers" -idirafter "$objc_runtime_headers")
for word in $(gnustep-config --objc-flags); do
    case $word in
        -D*|-fconstant-string-class=*) objc_flags+=("$word") ;;
    esac
done

# The product's definitions, as its build gives them to its sources: read
# from the compile commands of a build configured here for the purpose, so
# they are never those of an older configure.
build_dir=$work/configured
cmake -S "$top" -B "$build_dir" -G Ninja -DTIVRA_BUILD_BENCH=OFF >/dev/null \
    || fail "the product cannot be configured for its compile commands"
mapfile -t definitions < <(python3 - "$build_dir/compile_commands.json" "$top/addin/EntryPoints.cpp" <<'PY'
import json, shlex, sys
commands, source = sys.argv[1:]
for entry in json.load(open(commands)):
    if entry["file"] == source:
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        for i, arg in enumerate(args):
            if arg == "-D":
                print("-D" + args[i + 1])
            elif arg.startswith("-D"):
                print(arg)
        break
PY
)
((${#definitions[@]} > 0)) || fail "no compile command of addin/EntryPoints.cpp in $build_dir/compile_commands.json"
echo "mac-crosscheck: the product's definitions: ${definitions[*]}"

warnings=(-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Werror)
cxx_flags=(-std=c++17 -fPIC -fvisibility=hidden -fvisibility-inlines-hidden
           "${definitions[@]}" -I"$top" -I"$top/suite"
           "${qt_flags[@]}" "${warnings[@]}")

mapfile -t sources < <(ls addin/*.cpp intf/*.cpp mac/*.cpp log/*.cpp base/*.cpp)
mapfile -t headers < <(ls addin/*.h intf/*.h mac/*.h log/*.h base/*.h)

# A source that includes moc's output for its own classes ("Name.moc") gets
# it from moc here, as the build's AUTOMOC makes it.
moc="$(pkg-config --variable=libexecdir Qt6Core)/moc"
[ -x "$moc" ] || fail "no moc at $moc"
mkdir -p "$work/moc"
for source in "${sources[@]}"; do
    name=$(basename "${source%.*}")
    if grep -Eq "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$name\.moc\"" "$source"; then
        "$moc" -I"$top" -I"$top/suite" "$source" -o "$work/moc/$name.moc" || fail "moc does not process $source"
    fi
done
cxx_flags+=(-I"$work/moc")

# 1. The Cocoa backend.
backend="$work/CocoaLayer_mac.o"
if ! clang++ "${cxx_flags[@]}" "${objc_flags[@]}" -include mac/crosscheck/GNUstepGaps.h \
        -c mac/CocoaLayer_mac.mm -o "$backend"; then
    fail "mac/CocoaLayer_mac.mm does not compile as Objective-C++ against GNUstep's Foundation and AppKit"
fi
echo "mac-crosscheck: mac/CocoaLayer_mac.mm compiles as Objective-C++"

# 2. Product headers after Foundation.
failed=()
for header in "${headers[@]}"; do
    printf '#import <Foundation/Foundation.h>\n#include "%s"\n' "$header" >"$work/header.mm"
    clang++ "${cxx_flags[@]}" "${objc_flags[@]}" -fsyntax-only "$work/header.mm" || failed+=("$header")
done
((${#failed[@]} == 0)) || fail "headers that an Objective-C++ file cannot include after Foundation: ${failed[*]}"
echo "mac-crosscheck: ${#headers[@]} product headers compile in Objective-C++ after Foundation"

# 3. Product sources with clang.
failed=()
for source in "${sources[@]}"; do
    mkdir -p "$work/obj/$(dirname "$source")"
    clang++ "${cxx_flags[@]}" -c "$source" -o "$work/obj/$source.o" || failed+=("$source")
done
((${#failed[@]} == 0)) || fail "product sources that clang does not compile cleanly: ${failed[*]}"
echo "mac-crosscheck: ${#sources[@]} product sources compile with clang, warnings as errors"

# 4. The layer's functions that mac/'s sources call, all defined by the backend.
declare -A defined=()
while read -r name; do
    defined[$name]=1
done < <(nm --defined-only --extern-only "$backend" | awk '$2 == "T" { print $3 }')
declare -A required=()
missing=()
for object in "$work"/obj/mac/*.cpp.o; do
    while read -r name; do
        [ -n "$name" ] && [ -z "${required[$name]:-}" ] || continue
        case $(c++filt "$name") in
            cocoa::*)
                required[$name]=1
                [ -n "${defined[$name]:-}" ] || missing+=("$(c++filt "$name")")
                ;;
        esac
    done < <(nm --undefined-only "$object" | awk '{ print $NF }')
done
((${#required[@]} > 0)) || fail "mac/'s objects call no cocoa:: function; the check has lost its list"
((${#missing[@]} == 0)) || fail "mac/CocoaLayer_mac.mm does not define: ${missing[*]}"
echo "mac-crosscheck: mac/CocoaLayer_mac.mm defines all ${#required[@]} cocoa:: functions mac/'s sources call"

# 5. Product sources against libc++.
echo '#include <vector>' | clang++ -std=c++17 -stdlib=libc++ -fsyntax-only -x c++ - 2>/dev/null \
    || fail "clang finds no libc++ headers (scripts/setup.sh installs libc++-dev)"
failed=()
for source in "${sources[@]}"; do
    clang++ "${cxx_flags[@]}" -stdlib=libc++ -fsyntax-only "$source" || failed+=("$source")
done
((${#failed[@]} == 0)) || fail "product sources that do not compile against libc++: ${failed[*]}"
echo "mac-crosscheck: ${#sources[@]} product sources compile against libc++"
