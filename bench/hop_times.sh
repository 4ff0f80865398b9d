#!/usr/bin/env bash
# Where the time of one delivery goes at a steady low rate (100/s): the
# open-loop sender of the side-by-side kit posts the 1,024-byte webhook
# straight to the Node target and through quillfen-relay + quillfen-daemon,
# while `perf record -a -k mono` traces every process's scheduler wake-ups and
# switches and every system call's entry and exit on CLOCK_MONOTONIC, the
# clock of the sender's "x-sent-ns" stamp and of the target's arrival stamp.
# bench/hop_times.js then finds each delivery's hops in the trace (sender
# write, relay wake-up, read, "deliver" send, client wake-up, read, local
# request send, target wake-up, read, arrival, and back) and prints the
# median and 90th percentile of every hop per build.
#
# Nothing is added to the programs: the trace is the kernel's. Several build
# folders are measured in turns (round 1: straight, A, B, ...; round 2 the
# same), so that before/after binaries see the same machine.
#   bash bench/hop_times.sh <build-dir> [<build-dir>...]
# Env: HOP_COUNT (deliveries per run, default 300), HOP_RATE (default 100),
#      HOP_ROUNDS (default 2), HOP_KEEP (a folder to keep the traces in).
# Needs perf (Debian's linux-perf) and root or perf_event_paranoid <= -1 for
# the system-wide trace; skips itself otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -ge 1 ] || set -- build-bench
kit=bench/sidebyside
source bench/lib.sh
for b in "$@"; do needs_built "hop times" "$b/tools/relay/quillfen-relay" "$b/tools/daemon/quillfen-daemon"; done
for t in node curl perf; do
  if ! command -v "$t" >/dev/null; then echo "== hop times: $t not installed, skipped"; exit 0; fi
done
if ! perf record -a -q -o "$work/probe.data" -e sched:sched_switch -- true >/dev/null 2>&1; then
  echo "== hop times: perf cannot trace the whole system here, skipped"
  exit 0
fi

count=${HOP_COUNT:-300}
rate=${HOP_RATE:-100}
rounds=${HOP_ROUNDS:-2}
seconds=$(( (count + rate - 1) / rate ))

json_num() { sed -E "s/.*\"$1\":([^,}]*).*/\1/" <<<"$2"; }

STAMPS=1 node "$kit/target.js" >"$work/target.out" 2>"$work/target.err" &
target_pid=$!
pids+=("$target_pid")
ports=$(wait_line "$work/target.out" '"control"')
tport=$(json_num target "$ports")
cport=$(json_num control "$ports")
ctl() { curl -s --max-time 5 "http://127.0.0.1:$cport/$1"; }

# One run: warm-up, then `count` deliveries at `rate` under the trace; the
# hops go to $work/results under `label`. $3/$4: relay and client ids (none
# for the straight run).
traced_run() {
  local label=$1 url=$2 relay=${3:-} client=${4:-}
  RATE=200 SECONDS=1 URL="$url" node "$kit/sender.js" >/dev/null
  ctl reset >/dev/null
  perf record -a -k mono -q -m 1024 -o "$work/perf.data" \
    -e sched:sched_wakeup -e sched:sched_switch -e raw_syscalls:sys_enter -e raw_syscalls:sys_exit \
    >"$work/perf.out" 2>&1 &
  local perf_pid=$!
  sleep 1
  RATE=$rate SECONDS=$seconds URL="$url" node "$kit/sender.js" >"$work/sender.out" &
  local sender_pid=$!
  wait "$sender_pid"
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  ctl stamps >"$work/stamps"
  perf script -i "$work/perf.data" --ns -F comm,pid,tid,cpu,time,event,trace >"$work/trace" 2>/dev/null
  local ids="sender=$sender_pid target=$target_pid"
  [ -z "$relay" ] || ids="$ids relay=$relay client=$client"
  # shellcheck disable=SC2086
  node bench/hop_times.js hops "$work/trace" "$work/stamps" "$label" $ids >>"$work/results"
  if [ -n "${HOP_KEEP:-}" ]; then
    mkdir -p "$HOP_KEEP"
    cp "$work/trace" "$HOP_KEEP/$label.$round.trace"
    cp "$work/stamps" "$HOP_KEEP/$label.$round.stamps"
    echo "$ids" >"$HOP_KEEP/$label.$round.ids"
  fi
  echo "   $label: $(cat "$work/sender.out")"
}

echo "== hop times: $count deliveries at $rate/s per run, $rounds rounds ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
for round in $(seq "$rounds"); do
  traced_run straight "http://127.0.0.1:$tport/hook"
  for b in "$@"; do
    label=$(basename "$(cd "$b" && pwd)")
    relay="$b/tools/relay/quillfen-relay"
    daemon="$b/tools/daemon/quillfen-daemon"
    start_relay 60
    rm -rf "$work/home"
    start_daemon "$rurl" "$tport"
    traced_run "$label" "$rurl/in/bench/hook" "$relay_pid" "$daemon_pid"
    kill "$daemon_pid" "$relay_pid"
    wait "$daemon_pid" "$relay_pid" 2>/dev/null || true
  done
done
echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
node bench/hop_times.js summary "$work/results"
