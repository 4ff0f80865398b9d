#!/usr/bin/env bash
# Runs every fuzz target of a `make fuzz` build for a set time and prints a
# table of executions and findings. The committed seed corpus of each target
# (fuzz/corpus/<name>) is read but never written: new inputs go to a working
# corpus in the build folder, findings to <build>/fuzz-findings/.
#   bash scripts/fuzz.sh <build-dir> [seconds per target] [target names...]
# FUZZ_RUNS=N stops a target after N executions, when that comes before the
# time is up.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-fuzz}
seconds=${2:-60}
shift 2 || shift $# || true
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in fuzz/targets/*_fuzz.cpp; do
    n=$(basename "$src" _fuzz.cpp)
    names+=("$n")
  done
fi

findings="$build/fuzz-findings"
mkdir -p "$findings"
status=0
summary=()
for n in "${names[@]}"; do
  bin="$build/fuzz/fuzz_$n"
  if [ ! -x "$bin" ]; then
    echo "fuzz.sh: $bin not built" >&2
    exit 1
  fi
  work="$build/fuzz-corpus/$n"
  mkdir -p "$work"
  log="$build/fuzz-$n.log"
  echo "== fuzz_$n: ${seconds}s${FUZZ_RUNS:+ or $FUZZ_RUNS runs}"
  # Exit status of libFuzzer: 0 when the time ran out without a finding.
  set +e
  started=$SECONDS
  stamp="$build/.fuzz-$n.started"
  touch "$stamp"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -runs="${FUZZ_RUNS:--1}" -print_final_stats=1 -rss_limit_mb=4096 -max_len=65536 -timeout=20 \
    -artifact_prefix="$findings/$n-" "$work" "fuzz/corpus/$n" >"$log" 2>&1
  rc=$?
  took=$((SECONDS - started))
  set -e
  execs=$(awk -F: '/stat::number_of_executed_units/ { gsub(/ /, "", $NF); print $NF }' "$log" | tail -1)
  rate=$(awk -F: '/stat::average_exec_per_sec/ { gsub(/ /, "", $NF); print $NF }' "$log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | awk '{ print $2 }')
  # Only this run's findings: those of earlier runs stay for inspection.
  found=$(find "$findings" -name "$n-*" -newer "$stamp" | wc -l)
  result=ok
  if [ "$rc" -ne 0 ] || [ "$found" -gt 0 ]; then
    result="FINDING (exit $rc; see $log and $findings)"
    status=1
    tail -30 "$log"
  fi
  summary+=("$(printf '%-16s %12s %8s %10s %8s  %s' "$n" "${execs:-0}" "${took}s" "${rate:-0}" "${cov:-0}" "$result")")
done

echo
printf '%-16s %12s %8s %10s %8s  %s\n' "target" "executions" "time" "exec/s" "edges" "result"
printf '%s\n' "${summary[@]}"
exit $status
