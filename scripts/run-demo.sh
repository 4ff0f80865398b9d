#!/usr/bin/env bash
# The demo behind `make run`: a local relay with a demo account, a local echo
# server on port 3000 (unless something already listens there), and the
# client signed in to the relay under a demo profile inside the build folder,
# so your own credentials and settings are never touched. With a display the
# desktop program runs; without one, the headless daemon. Ctrl-C stops all.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BIN=$PWD/$BUILD
DEMO_HOME=$BIN/demo-home
EMAIL=demo@quillfen.local
PASSWORD=demo
SLUG=demo
LOCAL_PORT=3000

mkdir -p "$DEMO_HOME"
chmod 700 "$DEMO_HOME"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The relay picks a free port; its first line names its address.
relay_log=$DEMO_HOME/relay.log
"$BIN/tools/relay/quillfen-relay" --listen 127.0.0.1:0 --user "$EMAIL:$PASSWORD" --endpoint "$SLUG" >"$relay_log" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$relay_log" ] && break
  sleep 0.05
done
RELAY_URL=$(head -n1 "$relay_log" | sed -n 's/.*"url":"\([^"]*\)".*/\1/p')
if [ -z "$RELAY_URL" ]; then
  echo "run: the relay did not start" >&2
  cat "$relay_log" >&2
  exit 1
fi

if (exec 3<>/dev/tcp/127.0.0.1/$LOCAL_PORT) 2>/dev/null; then
  echo "run: something already listens on port $LOCAL_PORT; deliveries go there"
else
  python3 scripts/echo-server.py "$LOCAL_PORT" &
  pids+=($!)
fi

export HOME=$DEMO_HOME
export XDG_CONFIG_HOME=$DEMO_HOME/.config
unset LOCALAPPDATA
echo "$PASSWORD" | "$BIN/tools/daemon/quillfen-daemon" login --email "$EMAIL" --server "$RELAY_URL"

echo
echo "Send a webhook through the tunnel:"
echo "  curl -X POST $RELAY_URL/in/$SLUG/hello -H 'Content-Type: application/json' -d '{\"hello\":\"world\"}'"
echo

DESKTOP=$BIN/desktop/quillfen-desktop
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$DESKTOP" ]; then
  # The desktop program starts its tunnel at launch when launch at login is
  # on and a session is stored.
  mkdir -p "$HOME/.config/qf"
  cat >"$HOME/.config/qf/desktop.json" <<JSON
{
  "host": "localhost",
  "port": $LOCAL_PORT,
  "endpoints": "",
  "serverUrl": "$RELAY_URL",
  "autoStart": true,
  "email": "$EMAIL"
}
JSON
  "$DESKTOP" &
  pids+=($!)
  wait "${pids[-1]}"
else
  "$BIN/tools/daemon/quillfen-daemon" run --server "$RELAY_URL" --port "$LOCAL_PORT" &
  pids+=($!)
  wait "${pids[-1]}"
fi
