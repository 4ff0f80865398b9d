#!/usr/bin/env bash
# The private Wine prefix of a test run ($WINEPREFIX).
#   wine-prefix.sh init   makes it (wineboot -i) unless it is there
#   wine-prefix.sh stop   stops its Wine server
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX}"
export WINEPREFIX WINEDEBUG=-all
case "${1:-}" in
  init)
    [ -f "$WINEPREFIX/.quillfen-ready" ] && exit 0
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    [ -f "$WINEPREFIX/.quillfen-ready" ] && exit 0
    command -v wine >/dev/null || { echo "wine-prefix: wine is missing; run scripts/install-deps.sh" >&2; exit 1; }
    echo "wine-prefix: making $WINEPREFIX" >&2
    # No desktop integration and no Gecko/Mono installers in a test prefix.
    WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" wineboot -i >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.quillfen-ready"
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine-prefix.sh init|stop" >&2
    exit 2
    ;;
esac
