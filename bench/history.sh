#!/usr/bin/env bash
# The tunnel of the desktop application with the history on disk and without
# it, side by side: the same load through a relay and one App (bench/history_client)
# to a local target, first with the store off, then on. Loopback only.
#   bash bench/history.sh <build-dir>
# Env: HISTORY_SECONDS (length of each run, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
load="$build/bench/tunnel_load"
client="$build/bench/history_client"
relay="$build/tools/relay/quillfen-relay"
# shellcheck source=bench/lib.sh
source bench/lib.sh
needs_built "history on and off" "$load" "$client" "$relay"

seconds=${HISTORY_SECONDS:-10}
ulimit -n 20000 2>/dev/null || true

"$load" serve --delay-ms 0 --max-seconds 900 >"$work/target.out" 2>"$work/target.err" &
pids+=($!)
target_port=$(wait_line "$work/target.out" '^port ' | awk '{ print $2 }')

"$relay" --listen 127.0.0.1:0 --user bench@example.com:bench-pass --endpoint bench \
  --response-timeout 120 >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
url=$(relay_url "$work/relay.out")
relay_port=${url##*:}
relay_port=${relay_port%%/*}

field() { sed -E "s/.*$1=([^ ]*).*/\1/" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
run() { "$load" "$@" | tail -1; }

declare -A closed rate
for store in off on; do
  mkdir -p "$work/home-$store"
  mkfifo "$work/in-$store"
  HOME="$work/home-$store" "$client" --server "$url" --email bench@example.com --password bench-pass \
    --port "$target_port" --store "$store" <"$work/in-$store" >"$work/client-$store.out" 2>"$work/client-$store.err" &
  client_pid=$!
  pids+=("$client_pid")
  exec 8>"$work/in-$store"
  wait_line "$work/client-$store.out" '^connected' >/dev/null
  "$load" load --port "$relay_port" --path /in/bench/warm --connections 8 --seconds 1 >/dev/null
  closed[$store]=$(run load --port "$relay_port" --path /in/bench/hook --connections 64 --seconds "$seconds")
  rate[$store]=$(run rate --port "$relay_port" --path /in/bench/hook --rate 100 --seconds "$seconds")
  exec 8>&-
  wait "$client_pid" || true
  stored=$(grep -m1 '^stored ' "$work/client-$store.out" || true)
  [ -n "$stored" ] && echo "store on: history holds ${stored#stored } deliveries after the runs"
done

echo "== the desktop tunnel with the history on disk off and on ($(nproc) cores)"
printf '%-34s %12s %10s %10s %7s\n' "run" "deliveries/s" "p50 ms" "p99 ms" "errors"
show() { printf '%-34s %12s %10s %10s %7s\n' "$1" "$(field rate "$2")" "$(field p50_ms "$2")" "$(field p99_ms "$2")" "$(field errors "$2")"; }
show "64 senders, history off" "${closed[off]}"
show "64 senders, history on" "${closed[on]}"
show "100/s, history off" "${rate[off]}"
show "100/s, history on" "${rate[on]}"
echo "ratios on/off, 64 senders: rate $(ratio "$(field rate "${closed[on]}")" "$(field rate "${closed[off]}")"), p50 $(ratio "$(field p50_ms "${closed[on]}")" "$(field p50_ms "${closed[off]}")"), p99 $(ratio "$(field p99_ms "${closed[on]}")" "$(field p99_ms "${closed[off]}")")"
echo "ratios on/off, 100/s: p50 $(ratio "$(field p50_ms "${rate[on]}")" "$(field p50_ms "${rate[off]}")"), p99 $(ratio "$(field p99_ms "${rate[on]}")" "$(field p99_ms "${rate[off]}")")"
