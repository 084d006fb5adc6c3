#!/usr/bin/env bash
# What a long port file costs a tool launch: `qvTracer qv_attach_target 5`
# with an empty port file and with one holding QV_BENCH_STALE_LINES (default
# 300,000) lines of earlier processes, run in turn (empty, long, empty, ...)
# QV_BENCH_RUNS times (default 5). Prints each run's user CPU and peak RSS
# (`/usr/bin/time`, %U and %M of the tracer and the processes it waited for:
# the target and the RPC child are in both runs of a pair alike) and the
# medians of the paired differences. See bench/README.md.
#
# QV_BENCH_BUILD names a build folder that already holds qvTracer and
# qv_attach_target (e.g. build/); without it they are built in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${QV_BENCH_RUNS:-5}
stale=${QV_BENCH_STALE_LINES:-300000}
if [[ -n ${QV_BENCH_BUILD:-} ]]; then
  build=$QV_BENCH_BUILD
else
  scripts/bootstrap.sh
  build=$PWD/build-bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target qvTracer qv_attach_target >/dev/null
fi
tracer=$(realpath "$build/WQH/qvTracer")
target=$(realpath "$build/platform/qv_attach_target")

work=$(mktemp -d "${TMPDIR:-/tmp}/qv_port_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/wqlog/umd" "$work/cwd"

# Lines as the runtime writes them, of processes long gone.
awk -v n="$stale" 'BEGIN { srand(7); for (i = 0; i < n; ++i)
  printf "%d %d\n", 4000000 + int(rand() * 100000), 30000 + int(rand() * 30000) }' >"$work/stale.ini"
echo "port file of $(wc -l <"$work/stale.ini") lines, $(stat -c %s "$work/stale.ini") bytes"

one_run() {  # one_run empty|long: prints "user_seconds peak_kB"
  if [[ $1 == long ]]; then cp "$work/stale.ini" "$work/home/qvRpcPort.ini"; else rm -f "$work/home/qvRpcPort.ini"; fi
  rm -rf "$work/cwd/out"
  (cd "$work/cwd" && HOME="$work/home" QUVA_ETC_PATH="$work/home" TLOG_CTRL=N \
    /usr/bin/time -o "$work/time" -f "%U %M" "$tracer" --diswlog --odname out "$target" 5 >/dev/null 2>&1)
  if [[ ! -s $work/cwd/out/tracer_out-$(awk 'END { print $1 }' "$work/home/qvRpcPort.ini").json ]]; then
    echo "run with the $1 port file wrote no trace" >&2
    exit 1
  fi
  tail -n 1 "$work/time"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-4s %14s %14s %14s %14s\n' run "empty user s" "long user s" "empty peak kB" "long peak kB"
: >"$work/pairs"
for ((i = 1; i <= runs; ++i)); do
  read -r eu em < <(one_run empty)
  read -r lu lm < <(one_run long)
  printf '%-4s %14s %14s %14s %14s\n' "$i" "$eu" "$lu" "$em" "$lm"
  echo "$eu $lu $em $lm" >>"$work/pairs"
done
du=$(awk '{ print $2 - $1 }' "$work/pairs" | median)
dm=$(awk '{ print $4 - $3 }' "$work/pairs" | median)
echo "median of the paired differences (long - empty): user CPU $du s, peak RSS $dm kB"
echo "medians: empty $(awk '{ print $1 }' "$work/pairs" | median) s / $(awk '{ print $3 }' "$work/pairs" | median) kB," \
  "long $(awk '{ print $2 }' "$work/pairs" | median) s / $(awk '{ print $4 }' "$work/pairs" | median) kB"
