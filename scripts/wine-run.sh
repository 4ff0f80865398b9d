#!/usr/bin/env bash
# Runs a Windows program under Wine: `wine-run.sh program.exe args...`.
# The Wine prefix is $WINEPREFIX, or the Windows build folder's own prefix
# (<build>/wine, found from the program's path), made on first use; Wine's
# debug output is off.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
if [ -z "${WINEPREFIX:-}" ]; then
  dir=$(dirname "$(readlink -f "$1")")
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] || { echo "wine-run: no build folder above $1; set WINEPREFIX" >&2; exit 2; }
  export WINEPREFIX=$dir/wine
fi
"$here/wine-prefix.sh" init >&2
export WINEDEBUG=-all
exec wine "$@"
