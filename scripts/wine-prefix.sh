#!/usr/bin/env bash
# The private Wine prefix of a test run ($WINEPREFIX).
#   wine-prefix.sh init   makes it (wineboot -i) unless it is there
#   wine-prefix.sh stop   stops its Wine server
#   wine-prefix.sh webview2-standin <EmbeddedBrowserWebView.dll> [version]
#                         registers a WebView2 runtime client DLL (the tests'
#                         stand-in) as an installed runtime is registered: the
#                         DLL under C:\Program Files (x86)\Microsoft\EdgeWebView\
#                         Application\<version>\EBWebView\x64\, that folder in the
#                         stable channel's EBWebView value (HKLM, 32-bit view)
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
  webview2-standin)
    dll=${2:?usage: wine-prefix.sh webview2-standin <dll> [version]}
    version=${3:-138.0.3351.48}
    [ -f "$dll" ] || { echo "wine-prefix: no such file: $dll" >&2; exit 1; }
    runtime="C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\$version"
    target="$WINEPREFIX/drive_c/Program Files (x86)/Microsoft/EdgeWebView/Application/$version/EBWebView/x64"
    mkdir -p "$target"
    cp "$dll" "$target/EmbeddedBrowserWebView.dll"
    wine reg add 'HKLM\SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
      /v EBWebView /t REG_SZ /d "$runtime" /reg:32 /f >/dev/null
    ;;
  *)
    echo "usage: wine-prefix.sh init|stop|webview2-standin <dll> [version]" >&2
    exit 2
    ;;
esac
