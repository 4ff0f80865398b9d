#!/usr/bin/env bash
# Tunnel load benchmark: webhooks sent to the relay's ingress, through one
# tunnel (quillfen-daemon), to a local HTTP target, next to the same load sent
# straight to the target. Loopback only; every step is bounded in time.
#   bash bench/tunnel.sh <build-dir>
# Env: TUNNEL_SECONDS (closed-loop run length, default 10),
#      TUNNEL_FLOOD (deliveries in flight in the slow run, default 10000).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
# shellcheck source=bench/lib.sh
source bench/lib.sh
programs_of "$build"
needs_built "tunnel load" "$load" "$relay" "$daemon"

seconds=${TUNNEL_SECONDS:-10}
flood=${TUNNEL_FLOOD:-10000}
ulimit -n 20000 2>/dev/null || true

status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# start_target DELAY_MS -> sets target_pid, target_port
start_target() {
  "$load" serve --delay-ms "$1" --max-seconds 900 >"$work/target$1.out" 2>"$work/target$1.err" &
  target_pid=$!
  pids+=("$target_pid")
  target_port=$(wait_line "$work/target$1.out" '^port ' | awk '{ print $2 }')
}

# start_tunnel TAG TARGET_PORT -> sets relay_port, daemon_pid (a relay and a
# signed-in client forwarding to the target)
start_tunnel() {
  start_relay 120 "$1"
  start_daemon "$rurl" "$2" "$1"
}

field() { sed -E "s/.*$1=([^ ]*).*/\1/" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "== tunnel load ($(nproc) cores; one tunnel, signed session)"
start_target 0
start_tunnel fast "$target_port"
sleep 1
idle_rss=$(status_kb "$daemon_pid" VmRSS)
echo "idle client: VmRSS $((idle_rss / 1024)).$(((idle_rss % 1024) * 10 / 1024)) MiB ($idle_rss kB)"

run() { "$load" "$@" | tail -1; }
"$load" load --port "$relay_port" --path /in/bench/warm --connections 8 --seconds 1 >/dev/null
direct=$(run load --port "$target_port" --path /hook --connections 64 --seconds "$seconds")
tunnel=$(run load --port "$relay_port" --path /in/bench/hook --connections 64 --seconds "$seconds")
d_rate=$(run rate --port "$target_port" --path /hook --rate 100 --seconds "$seconds")
t_rate=$(run rate --port "$relay_port" --path /in/bench/hook --rate 100 --seconds "$seconds")
busy_hwm=$(status_kb "$daemon_pid" VmHWM)

printf '%-36s %12s %10s %10s %7s\n' "run" "deliveries/s" "p50 ms" "p99 ms" "errors"
show() { printf '%-36s %12s %10s %10s %7s\n' "$1" "$(field rate "$2")" "$(field p50_ms "$2")" "$(field p99_ms "$2")" "$(field errors "$2")"; }
show "64 senders, straight to target" "$direct"
show "64 senders, through the tunnel" "$tunnel"
show "100/s, straight to target" "$d_rate"
show "100/s, through the tunnel" "$t_rate"
echo "ratios tunnel/direct, 64 senders: rate $(ratio "$(field rate "$tunnel")" "$(field rate "$direct")"), p50 $(ratio "$(field p50_ms "$tunnel")" "$(field p50_ms "$direct")"), p99 $(ratio "$(field p99_ms "$tunnel")" "$(field p99_ms "$direct")")"
echo "ratios tunnel/direct, 100/s: p50 $(ratio "$(field p50_ms "$t_rate")" "$(field p50_ms "$d_rate")"), p99 $(ratio "$(field p99_ms "$t_rate")" "$(field p99_ms "$d_rate")"); added p50 $(awk -v a="$(field p50_ms "$t_rate")" -v b="$(field p50_ms "$d_rate")" 'BEGIN { printf "%.3f", a - b }') ms"
echo "client peak after the fast runs: VmHWM $((busy_hwm / 1024)) MiB"

echo "== $flood deliveries in flight against a target answering after 5 s"
start_target 5000
start_tunnel slow "$target_port"
sleep 1
idle_slow=$(status_kb "$daemon_pid" VmRSS)
"$load" flood --port "$relay_port" --path /in/bench/slow --count "$flood" --timeout 120 >"$work/flood.out" &
flood_pid=$!
pids+=("$flood_pid")
peak=0
while kill -0 "$flood_pid" 2>/dev/null; do
  r=$(status_kb "$daemon_pid" VmRSS || echo 0)
  [ "${r:-0}" -gt "$peak" ] && peak=$r
  sleep 0.2
done
cat "$work/flood.out"
slow_hwm=$(status_kb "$daemon_pid" VmHWM)
echo "client: idle VmRSS $((idle_slow / 1024)) MiB, sampled peak VmRSS $((peak / 1024)) MiB, VmHWM $((slow_hwm / 1024)) MiB"
