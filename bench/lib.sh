# Shared by the tunnel benchmark scripts (sourced): a work folder that goes
# away at exit together with every process whose id is added to `pids`, and
# waiting for a line in a program's output file.

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (at most 20 s) until file $1 has a line matching $2; prints it.
wait_line() {
  for _ in $(seq 200); do
    if grep -m1 -- "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$(basename "$0"): no \"$2\" in $1:" >&2
  cat "$1" >&2
  return 1
}

# Exits the script quietly (status 0) when a program it needs is not built:
#   needs_built "<what is skipped>" PATH...
needs_built() {
  local what=$1
  shift
  for p in "$@"; do
    if [ ! -x "$p" ]; then
      echo "== $what: $p not built, skipped"
      exit 0
    fi
  done
}

# The programs the tunnel benchmarks start, in build folder $1: sets `load`
# (the sender and target), `relay` and `daemon`.
programs_of() {
  load="$1/bench/tunnel_load"
  relay="$1/tools/relay/quillfen-relay"
  daemon="$1/tools/daemon/quillfen-daemon"
}

rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }

# The address quillfen-relay announced in its output file $1.
relay_url() { wait_line "$1" '"listening"' | sed -E 's/.*"url":"([^"]*)".*/\1/'; }

# Starts quillfen-relay ($relay) on a free loopback port with the bench
# account and endpoint, answers waited for at most $1 seconds, its output in
# $work/relay$2.out (and .err); any further words are a command the relay is
# run under (a profiler, say). Sets relay_pid (also added to pids), rurl
# (its URL) and relay_port.
start_relay() {
  local timeout=$1 tag=${2:-}
  shift 2 || shift $#
  "$@" "$relay" --listen 127.0.0.1:0 --user bench@example.com:bench-pass --endpoint bench \
    --response-timeout "$timeout" >"$work/relay$tag.out" 2>"$work/relay$tag.err" &
  relay_pid=$!
  pids+=("$relay_pid")
  rurl=$(relay_url "$work/relay$tag.out")
  relay_port=${rurl##*:}
  relay_port=${relay_port%%/*}
}

# Signs quillfen-daemon ($daemon) in to relay $1 with a home of its own under
# $work and runs it towards 127.0.0.1:$2 until it is connected; its id goes to
# daemon_pid and pids. $3, when given, tells its files from another client's.
start_daemon() {
  local tag=${3:-}
  mkdir -p "$work/home$tag"
  echo bench-pass | HOME="$work/home$tag" "$daemon" login --email bench@example.com --server "$1" \
    >"$work/login$tag.out" 2>&1
  HOME="$work/home$tag" "$daemon" run --server "$1" --host 127.0.0.1 --port "$2" \
    >"$work/daemon$tag.out" 2>"$work/daemon$tag.err" &
  daemon_pid=$!
  pids+=("$daemon_pid")
  wait_line "$work/daemon$tag.out" '"connected"' >/dev/null
}
