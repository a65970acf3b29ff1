#!/bin/sh
# SPDX-License-Identifier: LGPL-3.0-or-later
# Runs the whole test suite in several copies at once, round after round, to
# find the tests that fail only on a busy machine.
#
# Usage: tests/reliability/parallel_suites.sh [-c COPIES] [-r ROUNDS]
#            [-p CPU_LIST] [-o OUT_DIR] [COMMIT]
#
# Each copy is its own clone of this checkout at COMMIT (default HEAD), so a
# commit landing meanwhile changes nothing, and runs ./run_tests.sh ROUNDS
# times in a row (under `taskset -c CPU_LIST` when given). A round's output
# is OUT_DIR/log_<copy>_<round>.txt; OUT_DIR/summary.txt gets a line a round.
# The environment goes to every copy (ORVANE_GUEST_DIR, ORVANE_CTEST_ARGS).
# Exits 0 when every round of every copy passed.
set -eu

copies=3
rounds=20
cpus=
out=
while getopts c:r:p:o: opt; do
  case $opt in
    c) copies=$OPTARG ;;
    r) rounds=$OPTARG ;;
    p) cpus=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '5,6p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
for n in "$copies" "$rounds"; do
  case $n in
    '' | *[!0-9]* | 0) echo "parallel_suites: counts must be positive numbers" >&2; exit 2 ;;
  esac
done

src=$(cd "$(dirname "$0")/../.." && pwd)
commit=$(git -C "$src" rev-parse --verify "${1:-HEAD}^{commit}")
short=$(git -C "$src" rev-parse --short "$commit")
[ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/parallel_suites.XXXXXX")
mkdir -p "$out"
out=$(cd "$out" && pwd)
summary=$out/summary.txt
: > "$summary"

run_suite() {
  if [ -n "$cpus" ]; then
    taskset -c "$cpus" "$1/run_tests.sh" build
  else
    "$1/run_tests.sh" build
  fi
}

run_copy() {
  dir=$out/copy_$1
  rm -rf "$dir"
  git clone -q --no-checkout "$src" "$dir"
  git -C "$dir" checkout -q --detach "$commit"
  i=1
  while [ "$i" -le "$rounds" ]; do
    log=$out/log_$1_$i.txt
    start=$(date +%s)
    if run_suite "$dir" > "$log" 2>&1; then
      verdict=PASS
    else
      verdict=FAIL
    fi
    counts=$(grep -E 'tests passed|tests failed' "$log" | tail -n 1 || true)
    # One write a line, so that lines of the copies do not mix.
    printf '%s\n' "copy $1 round $i $short $verdict $(($(date +%s) - start)) s $(date -u +%H:%M) $counts" >> "$summary"
    i=$((i + 1))
  done
}

echo "parallel_suites: $copies copies x $rounds rounds of $short in $out"
k=1
pids=
while [ "$k" -le "$copies" ]; do
  run_copy "$k" &
  pids="$pids $!"
  k=$((k + 1))
done
status=0
for p in $pids; do wait "$p" || status=1; done

cat "$summary"
passed=$(grep -c ' PASS ' "$summary" || true)
total=$((copies * rounds))
echo "parallel_suites: $passed of $total rounds passed"
[ "$status" -eq 0 ] && [ "$passed" -eq "$total" ]
