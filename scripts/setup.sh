#!/usr/bin/env bash
# Installs what the build, the tests, the demo and the benchmarks need on
# Debian 12 (python3 reads the benchmarks' JSON and the demo's workbook;
# GNUstep's headers and libc++ serve the macOS cross-check only; locales
# holds the sources a test builds a German locale of its own from), and
# nothing that is already there.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config qt6-base-dev libbenchmark-dev libxlsxwriter-dev zlib1g-dev
          libspdlog-dev clang libclang-rt-14-dev binutils procps python3
          libgnustep-base-dev libgnustep-gui-dev gnustep-make libc++-dev libc++abi-dev locales)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
