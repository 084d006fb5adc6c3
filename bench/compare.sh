#!/usr/bin/env bash
# Paired runs of consumer_bench from two builds (before, after), in turn on
# one core, and the median records/s of each and the median of the per-pair
# ratios: the wall figures of a shared machine vary too much between runs
# for anything but paired comparisons.
#
#   bench/compare.sh BEFORE_BUILD AFTER_BUILD [RUNS] [RECORDS]
#
# Inputs: the sample mix with --qvtx and the load generator's records, each
# into a JSON trace and into JSON + .pftrace.
set -euo pipefail
before=$1 after=$2 runs=${3:-5} records=${4:-500000}
cpu=${QV_BENCH_CPU:-1}
work=$(mktemp -d "${TMPDIR:-/tmp}/qv_compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

rate() {  # rate BUILD FLAGS...: records/s of one run
  local build=$1; shift
  taskset -c "$cpu" "$build/bench/consumer_bench" "$records" "$work" "$@" |
    sed -E 's/.* ([0-9]+) records\/s.*/\1/'
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

printf '%-28s %12s %12s %8s\n' "input" "before rec/s" "after rec/s" "ratio"
for input in "--qvtx" "--qvtx --proto" "--loadgen" "--loadgen --proto"; do
  : >"$work/b"; : >"$work/a"; : >"$work/r"
  for _ in $(seq "$runs"); do
    # shellcheck disable=SC2086
    b=$(rate "$before" $input); a=$(rate "$after" $input)
    echo "$b" >>"$work/b"; echo "$a" >>"$work/a"
    awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f\n", a / b}' >>"$work/r"
  done
  printf '%-28s %12s %12s %8s\n' "$input" "$(median <"$work/b")" "$(median <"$work/a")" "$(median <"$work/r")"
done
