#!/usr/bin/env bash
# Side-by-side tunnel benchmark: the same webhook load sent once straight to a
# local target and once through quillfen-relay + quillfen-daemon, in the same
# sitting, so the two can be compared as ratios. Node.js target and open-loop
# sender (bench/sidebyside/), wrk for throughput, a 1,024-byte JSON body.
# Loopback only; every step is bounded in time and in count.
#   bash bench/side_by_side.sh <build-dir>
# Env: SIDE_RUNS (runs, median taken; default 3), SIDE_IDLE (seconds idle
#      before and while the idle client is measured; default 30),
#      SIDE_SECONDS (wrk steps; default 10), SIDE_LATENCY_SECONDS (100/s
#      step; default 20).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
relay="$build/tools/relay/quillfen-relay"
daemon="$build/tools/daemon/quillfen-daemon"
kit=bench/sidebyside
source bench/lib.sh
needs_built "side by side" "$relay" "$daemon"
for t in node wrk curl; do
  if ! command -v "$t" >/dev/null; then echo "== side by side: $t not installed, skipped"; exit 0; fi
done

runs=${SIDE_RUNS:-3}
idle=${SIDE_IDLE:-30}
step=${SIDE_SECONDS:-10}
latency_s=${SIDE_LATENCY_SECONDS:-20}
tck=$(getconf CLK_TCK)

json_num() { sed -E "s/.*\"$1\":([^,}]*).*/\1/" <<<"$2"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

node "$kit/target.js" >"$work/target.out" 2>"$work/target.err" &
pids+=($!)
ports=$(wait_line "$work/target.out" '"control"')
tport=$(json_num target "$ports")
cport=$(json_num control "$ports")
ctl() { curl -s --max-time 5 "http://127.0.0.1:$cport/$1"; }

"$relay" --listen 127.0.0.1:0 --user bench@example.com:bench-pass --endpoint bench \
  --response-timeout 60 >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
pids+=("$relay_pid")
rurl=$(relay_url "$work/relay.out")
start_daemon "$rurl" "$tport"

echo "== side by side ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $runs runs, medians)"
sleep "$idle"
idle_rss=$(rss_kb "$daemon_pid")
c0=$(cpu_ticks "$daemon_pid")
sleep "$idle"
c1=$(cpu_ticks "$daemon_pid")
idle_cpu_ms=$(awk -v d=$((c1 - c0)) -v t="$tck" -v s="$idle" 'BEGIN { printf "%.1f", d * 1000 / t / s }')

straight="http://127.0.0.1:$tport/hook"
tunnel="$rurl/in/bench/hook"

# Non-2xx answers plus socket errors in the last wrk output.
wrk_errors() {
  awk '/Non-2xx or 3xx responses:/ { n += $NF }
       /Socket errors:/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
       END { print n + 0 }' "$work/wrk.out"
}

# One forwarder's steps; appends "name metric value" lines to $work/results.
measure() {
  local name=$1 url=$2
  RATE=200 SECONDS=1 URL="$url" node "$kit/sender.js" >/dev/null
  ctl reset >/dev/null
  local sender stats
  sender=$(RATE=100 SECONDS="$latency_s" URL="$url" node "$kit/sender.js")
  stats=$(ctl stats)
  {
    echo "$name lat_p50 $(json_num p50 "$stats")"
    echo "$name lat_p99 $(json_num p99 "$stats")"
    echo "$name rt_p50 $(json_num p50 "$sender")"
    echo "$name rt_p99 $(json_num p99 "$sender")"
    echo "$name lat_errors $(( $(json_num errors "$sender") + $(json_num non2xx "$sender") ))"
  } >>"$work/results"
  for c in 1 64; do
    ctl reset >/dev/null
    local d0 r0 d1 r1 count
    d0=$(cpu_ticks "$daemon_pid"); r0=$(cpu_ticks "$relay_pid")
    (cd "$kit" && wrk -t1 -c"$c" -d"${step}s" --timeout 10s -s post.lua "$url" >"$work/wrk.out" 2>&1)
    d1=$(cpu_ticks "$daemon_pid"); r1=$(cpu_ticks "$relay_pid")
    stats=$(ctl stats)
    count=$(json_num count "$stats")
    {
      echo "$name rate_c$c $(json_num rate "$stats")"
      # Answers that were not 2xx, socket errors, and bodies that arrived short.
      echo "$name errors_c$c $(wrk_errors) $((count - $(json_num sized "$stats")))"
      awk -v d=$((d1 - d0)) -v r=$((r1 - r0)) -v n="$count" -v t="$tck" -v who="$name" -v c="$c" \
        'BEGIN { if (n > 0) { printf "%s client_us_c%s %.1f\n%s relay_us_c%s %.1f\n", who, c, d * 1e6 / t / n, who, c, r * 1e6 / t / n } }'
    } >>"$work/results"
  done
}

for i in $(seq "$runs"); do
  if [ $((i % 2)) -eq 1 ]; then
    measure straight "$straight"; measure tunnel "$tunnel"
  else
    measure tunnel "$tunnel"; measure straight "$straight"
  fi
done
peak_kb=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$daemon_pid/status")

median() { grep "^$1 $2 " "$work/results" | awk '{ print $3 }' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
fmt() { awk -v v="$1" -v f="$2" 'BEGIN { if (v == "-" || v == "") print "-"; else printf f, v }'; }

printf '%-10s %14s %14s %16s %16s %14s %13s\n' "" "delivered/s c1" "delivered/s c64" "send>target p50" "send>target p99" "client us/dlv" "relay us/dlv"
for n in straight tunnel; do
  printf '%-10s %14s %14s %16s %16s %14s %13s\n' "$n" \
    "$(fmt "$(median $n rate_c1)" %.0f)" "$(fmt "$(median $n rate_c64)" %.0f)" \
    "$(fmt "$(median $n lat_p50)" '%.3f ms')" "$(fmt "$(median $n lat_p99)" '%.3f ms')" \
    "$(if [ $n = tunnel ]; then fmt "$(median $n client_us_c64)" %.1f; else echo -; fi)" \
    "$(if [ $n = tunnel ]; then fmt "$(median $n relay_us_c64)" %.1f; else echo -; fi)"
done
echo "ratios tunnel/straight: 1 sender $(ratio "$(median tunnel rate_c1)" "$(median straight rate_c1)"), 64 senders $(ratio "$(median tunnel rate_c64)" "$(median straight rate_c64)"); added send>target p50 $(awk -v a="$(median tunnel lat_p50)" -v b="$(median straight lat_p50)" 'BEGIN { printf "%.3f", a - b }') ms, p99 $(awk -v a="$(median tunnel lat_p99)" -v b="$(median straight lat_p99)" 'BEGIN { printf "%.3f", a - b }') ms"
echo "round trip at 100/s, p50/p99: straight $(fmt "$(median straight rt_p50)" %.3f)/$(fmt "$(median straight rt_p99)" %.3f) ms, tunnel $(fmt "$(median tunnel rt_p50)" %.3f)/$(fmt "$(median tunnel rt_p99)" %.3f) ms"
echo "client CPU per delivery, 1 sender: $(fmt "$(median tunnel client_us_c1)" %.1f) us (relay $(fmt "$(median tunnel relay_us_c1)" %.1f) us)"
echo "idle client: VmRSS $(awk -v k="$idle_rss" 'BEGIN { printf "%.1f", k / 1024 }') MiB, CPU $idle_cpu_ms ms/s; peak VmHWM $(awk -v k="$peak_kb" 'BEGIN { printf "%.1f", k / 1024 }') MiB"
errs=$(grep -E ' (lat_errors|errors_c[0-9]+) ' "$work/results" | awk '{ for (i = 3; i <= NF; i++) s += $i } END { print s + 0 }')
echo "failed or short deliveries over all steps: $errs"
