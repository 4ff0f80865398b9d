#!/usr/bin/env bash
# Where the client's resident memory goes: quillfen-daemon signed in to a
# quillfen-relay on loopback and forwarding to the tunnel_load target, read
# from /proc/PID/smaps idle, then after a closed-loop run with 64 senders
# and the 100/s run for 10 s (as bench/tunnel.sh does), then after it has
# been idle again. The closed-loop run sends a fixed number of webhooks
# rather than running for a fixed time: the client keeps each signed
# message's nonce for 65 s, so its peak follows the deliveries of the last
# minute, and a count keeps the figure independent of how fast a busy
# machine gets through them (110,000: a 10-s run on the quiet machine).
#   bash bench/memory.sh <build-dir>
# Env: MEMORY_DELIVERIES (webhooks of the 64-sender run, default 110000),
#      MEMORY_IDLE (seconds idle before each reading, default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
# shellcheck source=bench/lib.sh
source bench/lib.sh
programs_of "$build"
needs_built "client memory" "$load" "$relay" "$daemon"
deliveries=${MEMORY_DELIVERIES:-110000}
idle=${MEMORY_IDLE:-3}

# Resident kB of the process's mappings, grouped: the program, each shared
# library, the heap, other anonymous memory (thread stacks, malloc's arenas
# of other threads, large blocks), the rest.
breakdown() {
  awk -v prog="$(readlink -f "$daemon")" '
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = $6
      if (name == "") name = "[anonymous]"
      else if (name == prog) name = "the program"
      else if (name ~ /^\//) { n = split(name, p, "/"); name = p[n]; sub(/\.so.*/, "", name) }
      next
    }
    $1 == "Rss:" { rss[name] += $2; total += $2 }
    END {
      for (k in rss) if (rss[k] > 0) printf "  %-28s\t%8d kB\n", k, rss[k]
      printf "  %-28s\t%8d kB\n", "all", total
    }' "/proc/$1/smaps" | sort -t"$(printf "\t")" -k2,2nr
}
status_line() {
  awk '$1 ~ /^(VmRSS|VmHWM|RssAnon|RssFile|Threads):$/ { printf "%s %s  ", $1, $2 } END { print "" }' "/proc/$1/status"
}

"$load" serve --max-seconds 900 >"$work/target.out" 2>"$work/target.err" &
pids+=($!)
target_port=$(wait_line "$work/target.out" '^port ' | awk '{ print $2 }')
start_relay 120
start_daemon "$rurl" "$target_port"

sleep "$idle"
echo "== idle, connected ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
status_line "$daemon_pid"
breakdown "$daemon_pid"

"$load" load --port "$relay_port" --path /in/bench/warm --connections 8 --seconds 1 >/dev/null
fast=$("$load" load --port "$relay_port" --path /in/bench/hook --connections 64 --total "$deliveries" --seconds 60 | tail -1)
slow=$("$load" rate --port "$relay_port" --path /in/bench/hook --rate 100 --seconds 10 | tail -1)
echo "== after $deliveries webhooks from 64 senders and 100/s for 10 s"
echo "64 senders: $fast"
echo "100/s:      $slow"
status_line "$daemon_pid"
breakdown "$daemon_pid"

sleep "$idle"
echo "== idle again, ${idle} s later"
status_line "$daemon_pid"
breakdown "$daemon_pid"
