#!/usr/bin/env bash
# The install rules, exercised: `cmake --install` of a configured and built
# tree into a temporary prefix, then a look at what landed. Exactly the
# library with its version links, the host program and the macro module;
# the library with its soname and no run path into the build tree (the
# suite's folder when the build names one, none when it is built against
# the stand-ins); the installed host defaulting to the installed library
# and able to load it.
#
# Usage: scripts/install-check.sh [BUILD_DIR]   (default build/plain)
# `cmake --install` records what it installed in BUILD_DIR/install_manifest.txt,
# which is why this is a step of scripts/test.sh and not a CTest test; the
# prefix is removed on the way out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/plain}" && pwd)

fail() {
    echo "install-check: FAILED: $*" >&2
    exit 1
}

[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build"
cache() {
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
bindir=$(cache CMAKE_INSTALL_BINDIR)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
datadir=$(cache CMAKE_INSTALL_DATADIR)
[ -n "$datadir" ] || datadir=$(cache CMAKE_INSTALL_DATAROOTDIR)
[ -n "$datadir" ] || datadir=share
version=$(cache CMAKE_PROJECT_VERSION)
suite_dir=$(cache TIVRA_SUITE_DIR)
[ -n "$bindir" ] && [ -n "$libdir" ] && [ -n "$version" ] || fail "$build/CMakeCache.txt lacks the install folders or the version"

work=$(mktemp -d "${TMPDIR:-/tmp}/install-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$(realpath "$work")/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "cmake --install $build did not succeed"; }

library=libTivraExcelIntf.so.$version
soname=libTivraExcelIntf.so.${version%%.*}
expected=$(printf '%s\n' \
    "$bindir/tivra_host " \
    "$datadir/TivraExcelIntf/TivraExcelIntf.bas " \
    "$libdir/libTivraExcelIntf.so $soname" \
    "$libdir/$soname $library" \
    "$libdir/$library " | sort)
landed=$(cd "$prefix" && find . \( -type f -o -type l \) -printf '%P %l\n' | sort)
[ "$landed" = "$expected" ] || fail "installed files (name, link target) differ from what is expected:
$(diff <(echo "$expected") <(echo "$landed") || true)"
[ -x "$prefix/$bindir/tivra_host" ] || fail "$bindir/tivra_host is not executable"
cmp -s "$top/host/macro/TivraExcelIntf.bas" "$prefix/$datadir/TivraExcelIntf/TivraExcelIntf.bas" \
    || fail "the installed macro module differs from host/macro/TivraExcelIntf.bas"
echo "install-check: $libdir/$library with its links, $bindir/tivra_host and the macro module, nothing else"

dynamic=$(readelf -d "$prefix/$libdir/$library")
grep -qF "Library soname: [$soname]" <<<"$dynamic" || fail "$library does not carry the soname $soname"
runpath=$(sed -n 's/.*Library r\(un\)\{0,1\}path: \[\(.*\)\]$/\2/p' <<<"$dynamic")
if [ -z "$suite_dir" ]; then
    [ -z "$runpath" ] || fail "the installed library has the run path '$runpath'; built against the stand-ins it should have none"
    echo "install-check: the installed library names no run path"
else
    [ "$runpath" = "$suite_dir" ] || fail "the installed library has the run path '$runpath', not the suite's folder '$suite_dir'"
    echo "install-check: the installed library's run path is the suite's folder only"
fi

help=$("$prefix/$bindir/tivra_host" --help) || fail "the installed tivra_host --help failed"
default=$(sed -n 's/^library: //p' <<<"$help")
[ "$(realpath -s -m "$default")" = "$prefix/$libdir/$soname" ] \
    || fail "the installed host's default library is '$default', not the installed $libdir/$soname"

# Built against the stand-ins, the installed library finds them only where
# the system would keep its libraries: the build's own run path plays that.
load_env=()
if [ -z "$suite_dir" ]; then
    load_env=(LD_LIBRARY_PATH="$(readelf -d "$build/addin/$library" | sed -n 's/.*Library runpath: \[\(.*\)\]$/\1/p')")
fi
out=$(env "${load_env[@]}" "$prefix/$bindir/tivra_host" -c "echo loaded" 2>&1) \
    && grep -qx "loaded" <<<"$out" || fail "the installed host does not load the installed library: $out"
echo "install-check: the installed host loads the installed library by default"
