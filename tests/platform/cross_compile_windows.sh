#!/bin/sh
# Compiles the Windows launch-at-login layer with the mingw-w64 cross
# compiler, so that it stays correct C++ against the real Win32 headers.
# Skipped (exit 77) when the cross compiler is not installed.
set -eu
src=$1
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "SKIPPED: $cxx not found; install the Debian package g++-mingw-w64-x86-64 to compile the Windows layer"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cxx" -std=c++23 -Wall -Wextra -Werror -I"$src" -c "$src/platform/windows/autostart_windows.cpp" -o "$out/autostart_windows.o"
echo "compiled platform/windows/autostart_windows.cpp with $cxx"
