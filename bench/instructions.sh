#!/usr/bin/env bash
# Instructions and system calls per delivery in quillfen-relay and
# quillfen-daemon: figures that, unlike CPU time, do not depend on how busy
# the machine is, so changes can be compared on a shared machine.
#   bash bench/instructions.sh <build-dir> [callgrind|strace]
# One relay, one signed-in client, the tunnel_load target; tunnel_load sends
# the webhooks (a JSON body of BODY bytes, default 1024) at RATE per second
# over one keep-alive connection.
# - callgrind: both programs under valgrind's callgrind; after WARMUP
#   deliveries the counters are zeroed, COUNT deliveries go through, the
#   counters are dumped and their totals divided by the deliveries answered.
# - strace: `strace -c -f` attached to both after the warm-up, detached after
#   COUNT deliveries; every call's count divided by the deliveries answered.
# Env: COUNT (default 200), RATE (default 10), WARMUP (default 20), BODY,
#      KEEP_DUMPS (a folder to keep the callgrind dumps in, for callgrind_annotate).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
mode=${2:-callgrind}
# shellcheck source=bench/lib.sh
source bench/lib.sh
programs_of "$build"
needs_built "instructions per delivery" "$load" "$relay" "$daemon"
count=${COUNT:-200}
rate=${RATE:-10}
warmup=${WARMUP:-20}
body=${BODY:-1024}

wrap=()
if [ "$mode" = callgrind ]; then
  command -v valgrind >/dev/null || { echo "== instructions per delivery: no valgrind, skipped"; exit 0; }
  wrap=(valgrind --tool=callgrind --callgrind-out-file="$work/%q{QF_WHO}.cg")
elif [ "$mode" != strace ]; then
  echo "usage: bench/instructions.sh <build-dir> [callgrind|strace]" >&2
  exit 2
fi

"$load" serve --max-seconds 900 >"$work/target.out" 2>"$work/target.err" &
pids+=($!)
target_port=$(wait_line "$work/target.out" '^port ' | awk '{ print $2 }')

start_relay 120 "" env QF_WHO=relay "${wrap[@]}"
mkdir -p "$work/home"
echo bench-pass | HOME="$work/home" "$daemon" login --email bench@example.com --server "$rurl" >"$work/login.out" 2>&1
QF_WHO=daemon HOME="$work/home" "${wrap[@]}" "$daemon" run --server "$rurl" --host 127.0.0.1 --port "$target_port" \
  >"$work/daemon.out" 2>"$work/daemon.err" &
daemon_pid=$!
pids+=("$daemon_pid")
wait_line "$work/daemon.out" '"connected"' >/dev/null

send() {  # send N: N deliveries at $rate/s; prints tunnel_load's line
  "$load" rate --port "$relay_port" --path /in/bench/hook --rate "$rate" --connections 1 \
    --seconds $(( ($1 + rate - 1) / rate * 3 + 5 )) --body-bytes "$body" --total "$1"
}
answered() { sed -E 's/.*deliveries=([0-9]+).*/\1/' <<<"$1"; }

send "$warmup" >/dev/null
echo "== $mode: $count deliveries of a $body-byte webhook at $rate/s ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
if [ "$mode" = callgrind ]; then
  callgrind_control -z "$relay_pid" >/dev/null 2>&1
  callgrind_control -z "$daemon_pid" >/dev/null 2>&1
  line=$(send "$count")
  callgrind_control -d "$relay_pid" >/dev/null 2>&1
  callgrind_control -d "$daemon_pid" >/dev/null 2>&1
  n=$(answered "$line")
  echo "$line"
  for who in relay daemon; do
    dump=$(ls -t "$work/$who.cg".* | head -1)
    total=$(awk '/^(summary|totals):/ { print $2; exit }' "$dump")
    printf '%-7s %12s instructions, %9.0f per delivery\n' "$who" "$total" "$(awk -v t="$total" -v n="$n" 'BEGIN { print t / n }')"
    if [ -n "${KEEP_DUMPS:-}" ]; then cp "$dump" "$KEEP_DUMPS/$who.callgrind"; fi
  done
else
  strace -c -f -p "$relay_pid" -o "$work/relay.strace" 2>/dev/null &
  relay_strace=$!
  strace -c -f -p "$daemon_pid" -o "$work/daemon.strace" 2>/dev/null &
  daemon_strace=$!
  sleep 1  # attached
  line=$(send "$count")
  kill -INT "$relay_strace" "$daemon_strace"
  wait "$relay_strace" "$daemon_strace" 2>/dev/null || true
  n=$(answered "$line")
  echo "$line"
  for who in relay daemon; do
    echo "-- $who, calls per delivery"
    awk -v n="$n" '$1 ~ /^[0-9.]+$/ && NF >= 5 { calls = $4; name = $NF; if (name != "total") printf "  %-16s %6.2f\n", name, calls / n; else all = calls }
                   END { printf "  %-16s %6.2f\n", "all", all / n }' "$work/$who.strace"
  done
fi
