#!/usr/bin/env bash
# glibc malloc, mimalloc and jemalloc (Debian's libmimalloc2.0 and
# libjemalloc2, preloaded) side by side: consumer_bench of each given build,
# runs of all combinations in turn on one core, median records/s each.
#
#   bench/allocators.sh RUNS RECORDS BUILD...
set -euo pipefail
runs=$1 records=$2; shift 2
cpu=${QV_BENCH_CPU:-1}
work=$(mktemp -d "${TMPDIR:-/tmp}/qv_alloc.XXXXXX")
trap 'rm -rf "$work"' EXIT
lib=/usr/lib/x86_64-linux-gnu
declare -A preload=([glibc]="" [mimalloc]="$lib/libmimalloc.so.2" [jemalloc]="$lib/libjemalloc.so.2")

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

for input in "--loadgen --proto" "--qvtx --proto" "--loadgen"; do
  for _ in $(seq "$runs"); do
    for build in "$@"; do
      for alloc in glibc mimalloc jemalloc; do
        # shellcheck disable=SC2086
        LD_PRELOAD=${preload[$alloc]} taskset -c "$cpu" "$build/bench/consumer_bench" "$records" "$work" $input |
          sed -E 's/.* ([0-9]+) records\/s.* peak rss ([0-9]+) MB/\1 \2/' >>"$work/$(basename "$(dirname "$build")")-$alloc"
      done
    done
  done
  echo "input: $input ($records records, median of $runs; records/s, peak RSS MB)"
  for build in "$@"; do
    tag=$(basename "$(dirname "$build")")
    line="  $build:"
    for alloc in glibc mimalloc jemalloc; do
      line+=" $alloc $(cut -d' ' -f1 "$work/$tag-$alloc" | median) ($(cut -d' ' -f2 "$work/$tag-$alloc" | median) MB)"
    done
    echo "$line"
  done
  rm -f "$work"/*-*
done
