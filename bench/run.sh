#!/usr/bin/env bash
# Builds the tracer and the benchmarks in their own build folder and prints:
#  (a) conversion throughput of the consumer alone (ring buffer -> JSON trace,
#      and -> JSON + .pftrace), over QV_BENCH_RECORDS records of the sample mix;
#  (b) end-to-end throughput of qvTracer over the stand-in's RPC, fed by
#      qv_load_gen (independent launch, tracer pinned to one core);
#  (c) the tracer's peak resident memory for QV_BENCH_RECORDS and for
#      QV_BENCH_LARGE records, which must not grow with the capture.
# See bench/README.md for the figures of this machine and how to read them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

build=${QV_BENCH_BUILD:-$PWD/build-bench}
records=${QV_BENCH_RECORDS:-1000000}
large=${QV_BENCH_LARGE:-10000000}
tracer_cpu=${QV_BENCH_CPU:-1}      # the core the tracer (or the consumer) runs on
target_cpu=${QV_BENCH_TARGET_CPU:-2}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target consumer_bench qvTracer qv_load_gen >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/qv_bench.XXXXXX")
loadgen_pid=
cleanup() {
  if [[ -n $loadgen_pid ]]; then kill "$loadgen_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

pin() {  # pin CPU COMMAND...: run on one core when taskset is there
  local cpu=$1; shift
  if command -v taskset >/dev/null; then exec taskset -c "$cpu" "$@"; else exec "$@"; fi
}

echo "machine: $(nproc) cpus, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo
echo "(a) consumer alone, $records records (sample mix, --qvtx)"
for mode in "JSON" "JSON + pftrace"; do
  flags=(--qvtx)
  [[ $mode == "JSON" ]] || flags+=(--proto)
  out="$work/consumer"; rm -rf "$out"; mkdir -p "$out"
  printf '  %-15s ' "$mode:"
  (pin "$tracer_cpu" "$build/bench/consumer_bench" "$records" "$out" "${flags[@]}")
done

# One capture of an independent launch: qv_load_gen registers on an ephemeral
# port (read back from its port file), the tracer connects with --split_debug.
# Prints "records/s wall user sys peak_rss_kB output_MB".
capture() {
  local n=$1; shift
  local home="$work/home" dst="$work/dst"
  rm -rf "$home" "$dst"; mkdir -p "$home/wqlog/umd" "$dst"
  HOME=$home QVTX_TARGET_INIT=true QVPTI_START_WAIT_MS=20000 \
    pin "$target_cpu" /usr/bin/time -o "$work/gen_time" -f '%e' "$build/platform/qv_load_gen" "$n" &
  loadgen_pid=$!
  local port="" i
  for i in $(seq 200); do
    port=$(awk '{print $2; exit}' "$home/qvRpcPort.ini" 2>/dev/null || true)
    [[ -n $port ]] && break
    sleep 0.05
  done
  [[ -n $port ]] || { echo "qv_load_gen did not register" >&2; exit 1; }
  (HOME=$home TLOG_CTRL=N pin "$tracer_cpu" /usr/bin/time -o "$work/time" -f '%e %U %S %M' \
    "$build/WQH/qvTracer" --split_debug --port "$port" --diswlog \
    --dst_path "$dst" "$@" >/dev/null 2>&1)
  wait "$loadgen_pid"; loadgen_pid=
  local mb events gen
  mb=$(du -sm "$dst" | cut -f1)
  # Every record gives one timed event (with its "dur"); flows have none.
  events=$(find "$dst" -name '*.json' -exec grep -c -P '^\t"dur":' {} + | awk -F: '{s += $NF} END {print s}')
  gen=$(cat "$work/gen_time")
  read -r wall user sys rss <"$work/time"
  awk -v n="$n" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v mb="$mb" -v e="$events" -v g="$gen" 'BEGIN {
    printf "%9.0f records/s  wall %.2f s  tracer cpu %.2f s  output %d MB, %.1f MB/s  peak rss %d MB  events %d of %d  load generator %.2f s\n",
           n / w, w, u + s, mb, mb / w, r / 1024, e, n, g }'
}

echo
echo "(b) end to end over RPC, qv_load_gen $records records, tracer on cpu $tracer_cpu"
printf '  %-15s ' "JSON:";           capture "$records"
with_proto=$(capture "$records" --proto)
printf '  %-15s %s\n' "JSON + pftrace:" "$with_proto"

echo
echo "(c) tracer peak memory with --proto"
printf '  %-15s %s\n' "$records:" "$with_proto"
printf '  %-15s ' "$large:";   capture "$large" --proto
