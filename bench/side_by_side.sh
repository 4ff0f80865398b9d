#!/usr/bin/env bash
# Side-by-side tunnel benchmark: the same webhook load sent straight to a
# local target, through quillfen-relay + quillfen-daemon, and through the
# reference tunnel `ssh -R` (OpenSSH: a private sshd on 127.0.0.1 with keys of
# its own, and `ssh -N -R`), in the same sitting, so that every figure can be
# given as a ratio to the straight run and to ssh. Node.js target and
# open-loop sender (bench/sidebyside/), wrk for throughput, a 1,024-byte JSON
# body. Loopback only; every step is bounded in time and in count, and every
# process started here is stopped by its id when the script ends.
#   bash bench/side_by_side.sh <build-dir>
# Env: SIDE_RUNS (runs, median taken; default 3), SIDE_IDLE (seconds idle
#      before and while the idle client is measured; default 30),
#      SIDE_SECONDS (wrk steps; default 10), SIDE_LATENCY_SECONDS (100/s
#      step; default 20), SIDE_SSH (0: leave the ssh column out).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
kit=bench/sidebyside
source bench/lib.sh
programs_of "$build"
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
# User + kernel ticks of the processes given, added up.
cpu_ticks() {
  local sum=0 p
  for p in "$@"; do sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$sum"
}
# A process and its descendants (sshd serves each connection in a child).
with_children() {
  local p
  for p in "$@"; do
    echo "$p"
    with_children $(ps -o pid= --ppid "$p" 2>/dev/null || true)
  done
}
free_port() { node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'; }

node "$kit/target.js" >"$work/target.out" 2>"$work/target.err" &
pids+=($!)
ports=$(wait_line "$work/target.out" '"control"')
tport=$(json_num target "$ports")
cport=$(json_num control "$ports")
ctl() { curl -s --max-time 5 "http://127.0.0.1:$cport/$1"; }

start_relay 60
start_daemon "$rurl" "$tport"

# The reference tunnel: a private sshd on 127.0.0.1 (its own host key and
# authorized key in the work folder), and `ssh -N -R` from a client holding
# that key, forwarding a port of the server side to the target.
sshd_bin=/usr/sbin/sshd
ssh_ok=1
if [ "${SIDE_SSH:-1}" = 0 ]; then
  ssh_ok=0
else
  for t in "$sshd_bin" ssh ssh-keygen; do
    if ! command -v "$t" >/dev/null; then echo "== side by side: $t not installed, the ssh column is left out"; ssh_ok=0; fi
  done
fi
if [ $ssh_ok = 1 ]; then
  s=$work/ssh
  mkdir -m 700 "$s"
  ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$s/host_key"
  ssh-keygen -q -t ed25519 -N '' -C bench-client -f "$s/client_key"
  cp "$s/client_key.pub" "$s/authorized_keys"
  sport=$(free_port)
  echo "[127.0.0.1]:$sport $(cut -d' ' -f1,2 "$s/host_key.pub")" >"$s/known_hosts"
  cat >"$s/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $sport
HostKey $s/host_key
PidFile $s/sshd.pid
AuthorizedKeysFile $s/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding remote
AllowAgentForwarding no
X11Forwarding no
GatewayPorts no
PrintMotd no
CONFIG
  # Run as root, sshd wants its privilege separation folder (the system's
  # service makes it at boot).
  if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then mkdir -p -m 755 /run/sshd; fi
  "$sshd_bin" -D -e -f "$s/sshd_config" 2>"$work/sshd.err" &
  sshd_pid=$!
  pids+=("$sshd_pid")
  if ! wait_line "$work/sshd.err" 'Server listening' >/dev/null; then
    echo "== side by side: sshd did not start, the ssh column is left out" >&2
    ssh_ok=0
  fi
fi
if [ $ssh_ok = 1 ]; then
  rport=$(free_port)
  ssh -N -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$s/known_hosts" \
    -o ExitOnForwardFailure=yes -o IdentitiesOnly=yes -i "$s/client_key" -p "$sport" \
    -R "127.0.0.1:$rport:127.0.0.1:$tport" "$(id -un)@127.0.0.1" 2>"$work/ssh.err" &
  ssh_pid=$!
  pids+=("$ssh_pid")
  ssh_url="http://127.0.0.1:$rport/hook"
  for _ in $(seq 100); do
    if curl -s --max-time 2 -o /dev/null "$ssh_url"; then break; fi
    if ! kill -0 "$ssh_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if ! curl -s --max-time 2 -o /dev/null "$ssh_url"; then
    echo "== side by side: ssh -R did not come up, the ssh column is left out" >&2
    cat "$work/ssh.err" "$work/sshd.err" >&2
    ssh_ok=0
  else
    # The server side's processes for this connection, stopped by id too.
    sshd_tree=$(with_children "$sshd_pid" | tr '\n' ' ')
    for p in $sshd_tree; do [ "$p" = "$sshd_pid" ] || pids+=("$p"); done
  fi
fi

echo "== side by side ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $runs runs, medians)"
sleep "$idle"
idle_rss=$(rss_kb "$daemon_pid")
c0=$(cpu_ticks "$daemon_pid")
[ $ssh_ok = 1 ] && { ssh_idle_rss=$(rss_kb "$ssh_pid"); s0=$(cpu_ticks "$ssh_pid"); }
sleep "$idle"
c1=$(cpu_ticks "$daemon_pid")
idle_cpu_ms=$(awk -v d=$((c1 - c0)) -v t="$tck" -v s="$idle" 'BEGIN { printf "%.1f", d * 1000 / t / s }')
if [ $ssh_ok = 1 ]; then
  s1=$(cpu_ticks "$ssh_pid")
  ssh_idle_cpu_ms=$(awk -v d=$((s1 - s0)) -v t="$tck" -v s="$idle" 'BEGIN { printf "%.1f", d * 1000 / t / s }')
fi

straight="http://127.0.0.1:$tport/hook"
tunnel="$rurl/in/bench/hook"

# Non-2xx answers plus socket errors in the last wrk output.
wrk_errors() {
  awk '/Non-2xx or 3xx responses:/ { n += $NF }
       /Socket errors:/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
       END { print n + 0 }' "$work/wrk.out"
}

# One forwarder's steps; appends "name metric value" lines to $work/results.
# $3 and $4: the ids of its client-side and server-side processes (none for
# the straight run).
measure() {
  local name=$1 url=$2 cpids=${3:-} spids=${4:-}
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
    d0=$(cpu_ticks $cpids); r0=$(cpu_ticks $spids)
    (cd "$kit" && wrk -t1 -c"$c" -d"${step}s" --timeout 10s -s post.lua "$url" >"$work/wrk.out" 2>&1)
    d1=$(cpu_ticks $cpids); r1=$(cpu_ticks $spids)
    stats=$(ctl stats)
    count=$(json_num count "$stats")
    {
      echo "$name rate_c$c $(json_num rate "$stats")"
      # Answers that were not 2xx, socket errors, and bodies that arrived short.
      echo "$name errors_c$c $(wrk_errors) $((count - $(json_num sized "$stats")))"
      [ -z "$cpids" ] || awk -v d=$((d1 - d0)) -v r=$((r1 - r0)) -v n="$count" -v t="$tck" -v who="$name" -v c="$c" \
        'BEGIN { if (n > 0) { printf "%s client_us_c%s %.1f\n%s relay_us_c%s %.1f\n", who, c, d * 1e6 / t / n, who, c, r * 1e6 / t / n } }'
    } >>"$work/results"
  done
}

forwarders=(straight tunnel)
[ $ssh_ok = 1 ] && forwarders+=(ssh)
measure_one() {
  case $1 in
    straight) measure straight "$straight" ;;
    tunnel) measure tunnel "$tunnel" "$daemon_pid" "$relay_pid" ;;
    ssh) measure ssh "$ssh_url" "$ssh_pid" "$sshd_tree" ;;
  esac
}
# The order of the forwarders turns by one every run.
n=${#forwarders[@]}
for i in $(seq "$runs"); do
  for j in $(seq 0 $((n - 1))); do measure_one "${forwarders[$(((i - 1 + j) % n))]}"; done
done
peak_kb=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$daemon_pid/status")

median() { { grep "^$1 $2 " "$work/results" || true; } | awk '{ print $3 }' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b != "-" && b > 0) printf "%.2fx", a / b; else print "-" }'; }
fmt() { awk -v v="$1" -v f="$2" 'BEGIN { if (v == "-" || v == "") print "-"; else printf f, v }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%+.3f ms", a - b }'; }

# One figure per row: each forwarder's median, then the tunnel's (and ssh's)
# ratio to the straight run and the tunnel's ratio to ssh.
printf '%-30s %12s %12s %12s %10s %10s %10s\n' "" straight tunnel ssh "tun/str" "ssh/str" "tun/ssh"
row() {
  local label=$1 metric=$2 f=$3 st tu sh
  st=$(median straight "$metric"); tu=$(median tunnel "$metric"); sh=$(median ssh "$metric")
  printf '%-30s %12s %12s %12s %10s %10s %10s\n' "$label" "$(fmt "$st" "$f")" "$(fmt "$tu" "$f")" "$(fmt "$sh" "$f")" \
    "$(ratio "$tu" "$st")" "$(ratio "$sh" "$st")" "$(ratio "$tu" "$sh")"
}
row "delivered/s, 1 sender" rate_c1 %.0f
row "delivered/s, 64 senders" rate_c64 %.0f
row "send>target p50 at 100/s, ms" lat_p50 %.3f
row "send>target p99 at 100/s, ms" lat_p99 %.3f
row "round trip p50 at 100/s, ms" rt_p50 %.3f
row "round trip p99 at 100/s, ms" rt_p99 %.3f
row "client us/delivery, 64 senders" client_us_c64 %.1f
row "server us/delivery, 64 senders" relay_us_c64 %.1f
row "client us/delivery, 1 sender" client_us_c1 %.1f
row "server us/delivery, 1 sender" relay_us_c1 %.1f
# The throughput steps run by run (in run order), to show the spread behind
# the medians.
runs_of() { { grep "^$1 $2 " "$work/results" || true; } | awk '{ printf "%s%.0f", (NR > 1 ? " " : ""), $3 }'; }
for c in 1 64; do
  echo "delivered/s, $c sender(s), each run: straight $(runs_of straight rate_c$c); tunnel $(runs_of tunnel rate_c$c); ssh $(runs_of ssh rate_c$c)"
done
echo "added send>target p50 at 100/s: tunnel $(minus "$(median tunnel lat_p50)" "$(median straight lat_p50)"), ssh $(minus "$(median ssh lat_p50)" "$(median straight lat_p50)"); p99: tunnel $(minus "$(median tunnel lat_p99)" "$(median straight lat_p99)"), ssh $(minus "$(median ssh lat_p99)" "$(median straight lat_p99)")"
ssh_idle="-"
[ $ssh_ok = 1 ] && ssh_idle="VmRSS $(awk -v k="$ssh_idle_rss" 'BEGIN { printf "%.1f", k / 1024 }') MiB, CPU $ssh_idle_cpu_ms ms/s"
echo "idle client: VmRSS $(awk -v k="$idle_rss" 'BEGIN { printf "%.1f", k / 1024 }') MiB, CPU $idle_cpu_ms ms/s; peak VmHWM $(awk -v k="$peak_kb" 'BEGIN { printf "%.1f", k / 1024 }') MiB; idle ssh client: $ssh_idle"
errs=$(grep -E ' (lat_errors|errors_c[0-9]+) ' "$work/results" | awk '{ for (i = 3; i <= NF; i++) s += $i } END { print s + 0 }')
echo "failed or short deliveries over all steps: $errs"
