#!/usr/bin/env bash
# The tunnel of the desktop application with the history on disk and without
# it, side by side: the same load through a relay and one App (bench/history_client)
# to a local target, with the store off and on in turns (off, on, off, on by
# default), so that a machine busy with other work weighs on both alike.
# Loopback only.
#   bash bench/history.sh <build-dir>
# Env: HISTORY_SECONDS (length of each run, default 10), HISTORY_ORDER (the
# turns, default "off on off on").
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
client="$build/bench/history_client"
# shellcheck source=bench/lib.sh
source bench/lib.sh
programs_of "$build"
needs_built "history on and off" "$load" "$client" "$relay"

seconds=${HISTORY_SECONDS:-10}
ulimit -n 20000 2>/dev/null || true

"$load" serve --delay-ms 0 --max-seconds 900 >"$work/target.out" 2>"$work/target.err" &
pids+=($!)
target_port=$(wait_line "$work/target.out" '^port ' | awk '{ print $2 }')

start_relay 120

field() { sed -E "s/.*$1=([^ ]*).*/\1/" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
run() { "$load" "$@" | tail -1; }

# Sums over the turns of each kind: deliveries/s, p50 and p99 of both runs.
declare -A sum turns
n=0
for store in ${HISTORY_ORDER:-off on off on}; do
  n=$((n + 1))
  tag=$store-$n
  mkdir -p "$work/home-$tag"
  mkfifo "$work/in-$tag"
  HOME="$work/home-$tag" "$client" --server "$rurl" --email bench@example.com --password bench-pass \
    --port "$target_port" --store "$store" <"$work/in-$tag" >"$work/client-$tag.out" 2>"$work/client-$tag.err" &
  client_pid=$!
  pids+=("$client_pid")
  exec 8>"$work/in-$tag"
  wait_line "$work/client-$tag.out" '^connected' >/dev/null
  "$load" load --port "$relay_port" --path /in/bench/warm --connections 8 --seconds 1 >/dev/null
  closed=$(run load --port "$relay_port" --path /in/bench/hook --connections 64 --seconds "$seconds")
  rate=$(run rate --port "$relay_port" --path /in/bench/hook --rate 100 --seconds "$seconds")
  exec 8>&-
  wait "$client_pid" || true
  stored=$(grep -m1 '^stored ' "$work/client-$tag.out" || true)
  printf 'turn %d, history %-3s  64 senders: %s\n' "$n" "$store" "$closed"
  printf 'turn %d, history %-3s  100/s:      %s%s\n' "$n" "$store" "$rate" "${stored:+ (history holds ${stored#stored })}"
  turns[$store]=$(( ${turns[$store]:-0} + 1 ))
  for k in rate p50_ms p99_ms; do
    sum[$store-closed-$k]=$(awk -v a="${sum[$store-closed-$k]:-0}" -v b="$(field $k "$closed")" 'BEGIN { print a + b }')
    sum[$store-rate-$k]=$(awk -v a="${sum[$store-rate-$k]:-0}" -v b="$(field $k "$rate")" 'BEGIN { print a + b }')
  done
done
mean() { awk -v s="${sum[$1]}" -v n="${turns[${1%%-*}]}" 'BEGIN { printf "%.3f", s / n }'; }

echo "== the desktop tunnel with the history on disk off and on ($(nproc) cores)"
printf '%-34s %12s %10s %10s\n' "mean over the turns" "deliveries/s" "p50 ms" "p99 ms"
for kind in closed rate; do
  for store in off on; do
    label="$([ $kind = closed ] && echo "64 senders" || echo "100/s"), history $store"
    printf '%-34s %12s %10s %10s\n' "$label" "$(mean $store-$kind-rate)" "$(mean $store-$kind-p50_ms)" "$(mean $store-$kind-p99_ms)"
  done
done
echo "ratios on/off, 64 senders: rate $(ratio "$(mean on-closed-rate)" "$(mean off-closed-rate)"), p50 $(ratio "$(mean on-closed-p50_ms)" "$(mean off-closed-p50_ms)"), p99 $(ratio "$(mean on-closed-p99_ms)" "$(mean off-closed-p99_ms)")"
echo "ratios on/off, 100/s: p50 $(ratio "$(mean on-rate-p50_ms)" "$(mean off-rate-p50_ms)"), p99 $(ratio "$(mean on-rate-p99_ms)" "$(mean off-rate-p99_ms)")"
