#!/usr/bin/env bash
# Bursts and a soak through the real relay and client (quillfen-daemon), with
# the local target of bench/tunnel_load.cpp. Loopback only; every step is
# bounded in count and time.
#   bash bench/soak.sh <build-dir>
# Env: BURSTS (default 16) bursts of BURST_SECONDS (default 10) with 64
#      senders each; SOAK_SECONDS (default 60; the full figure is 1800) at
#      SOAK_RATE webhooks/s (default 1000) with bodies of 0 bytes to
#      SOAK_BODY_MAX (default 1 MiB), sent over SOAK_CONNECTIONS (default 16)
#      connections in turn, one request at a time on each.
# Checks: every webhook the senders got an answer for was answered once (the
# relay's delivery lines, answered outcome, match the senders' count), no
# failed delivery, and the client's resident memory and descriptors after
# warm-up against the end of the soak.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
# shellcheck source=bench/lib.sh
source bench/lib.sh
programs_of "$build"
needs_built "soak" "$load" "$relay" "$daemon"

bursts=${BURSTS:-16}
burst_seconds=${BURST_SECONDS:-10}
soak_seconds=${SOAK_SECONDS:-60}
soak_rate=${SOAK_RATE:-1000}
body_max=${SOAK_BODY_MAX:-1048576}
soak_connections=${SOAK_CONNECTIONS:-16}
ulimit -n 20000 2>/dev/null || true

fds() { ls "/proc/$1/fd" | wc -l; }
field() { sed -E "s/.*$1=([^ ]*).*/\1/" <<<"$2"; }
answered_lines() { grep -c '"outcome":"answered"' "$work/relay.out" || true; }

"$load" serve --max-seconds $((bursts * burst_seconds + soak_seconds + 120)) >"$work/target.out" 2>"$work/target.err" &
pids+=($!)
target_port=$(wait_line "$work/target.out" '^port ' | awk '{ print $2 }')
start_relay 120
start_daemon "$rurl" "$target_port"

echo "== $bursts bursts of ${burst_seconds}s, 64 senders each ($(nproc) cores)"
printf '%-6s %12s %12s %8s %14s\n' "burst" "deliveries" "per second" "errors" "relay answered"
total=0
total_errors=0
for b in $(seq "$bursts"); do
  before=$(answered_lines)
  out=$("$load" load --port "$relay_port" --path /in/bench/burst --connections 64 --seconds "$burst_seconds" | tail -1)
  sleep 0.5
  after=$(answered_lines)
  n=$(field deliveries "$out")
  e=$(field errors "$out")
  total=$((total + n))
  total_errors=$((total_errors + e))
  printf '%-6s %12s %12s %8s %14s\n' "$b" "$n" "$(field rate "$out")" "$e" "$((after - before))"
  if [ "$((after - before))" -ne "$n" ]; then
    echo "soak.sh: burst $b: $n answers to senders, $((after - before)) answered deliveries at the relay" >&2
  fi
done
echo "bursts: $total deliveries, $total_errors errors, client VmRSS $(( $(rss_kb "$daemon_pid") / 1024 )) MiB, $(fds "$daemon_pid") descriptors"

echo "== soak: ${soak_seconds}s at up to ${soak_rate}/s over $soak_connections connections, bodies 0 B to $body_max B"
"$load" rate --port "$relay_port" --path /in/bench/soak --rate "$soak_rate" --seconds "$soak_seconds" \
  --connections "$soak_connections" --body-max "$body_max" >"$work/soak.out" &
soak_pid=$!
pids+=("$soak_pid")
warm=$((soak_seconds / 10))
[ "$warm" -lt 5 ] && warm=5
sleep "$warm"
warm_rss=$(rss_kb "$daemon_pid")
warm_fds=$(fds "$daemon_pid")
peak=$warm_rss
while kill -0 "$soak_pid" 2>/dev/null; do
  r=$(rss_kb "$daemon_pid" || echo 0)
  [ "${r:-0}" -gt "$peak" ] && peak=$r
  sleep 1
done
end_rss=$(rss_kb "$daemon_pid")
end_fds=$(fds "$daemon_pid")
out=$(tail -1 "$work/soak.out")
echo "$out"
growth=$(awk -v a="$warm_rss" -v b="$end_rss" 'BEGIN { printf "%.1f", (b - a) * 100 / a }')
echo "client after warm-up (${warm}s): VmRSS $((warm_rss / 1024)) MiB, $warm_fds descriptors;" \
  "at the end: VmRSS $((end_rss / 1024)) MiB ($growth %), $end_fds descriptors; sampled peak $((peak / 1024)) MiB"
failed=$(grep -c '"outcome":"error"\|"outcome":"timeout"\|"outcome":"closed"' "$work/relay.out" || true)
echo "relay: $(answered_lines) answered deliveries in all, $failed failed"
