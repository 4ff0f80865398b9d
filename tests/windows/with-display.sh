#!/usr/bin/env bash
# Runs a Windows test program under Wine with an X server of its own (Xvfb),
# for the parts of Windows that need a display (the notification area). The
# prefix's Wine server is stopped before and after, so that the program's
# shell process starts with this display.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
wineserver -k 2>/dev/null || true
status=0
xvfb-run -a -s "-screen 0 1024x768x24" "$here/../../scripts/wine-run.sh" "$@" || status=$?
wineserver -k 2>/dev/null || true
exit $status
