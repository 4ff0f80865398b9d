#!/usr/bin/env bash
# Runs the project's benchmarks against a build folder made with
# -DQUILLFEN_BENCH=ON (`make bench` does that) and prints their tables.
#   bash bench/run.sh <build-dir> [extra Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
shift || true

bin="$build/bench/quillfen_bench"
if [ ! -x "$bin" ]; then
  echo "bench/run.sh: $bin not found; build with -DQUILLFEN_BENCH=ON (make bench)" >&2
  exit 1
fi

echo "== micro-benchmarks ($(nproc) cores)"
"$bin" --benchmark_min_time=0.2 "$@"

# Load benchmarks of the running tunnel: relay, client and local target as
# separate processes on loopback (bench/tunnel.sh), then the side-by-side
# comparison with a Node.js target, an open-loop sender and wrk, straight to
# the target and through the tunnel in the same sitting (bench/side_by_side.sh).
bash bench/tunnel.sh "$build"
bash bench/side_by_side.sh "$build"
# The desktop application's tunnel with the history on disk off and on.
bash bench/history.sh "$build"

# Bursts and the soak (bench/soak.sh; SOAK_SECONDS, BURSTS).
bash bench/soak.sh "$build"
