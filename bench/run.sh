#!/usr/bin/env bash
# Builds the tracer and the benchmarks in their own build folder and prints:
#  (a) conversion throughput of the consumer alone (ring buffer -> JSON trace,
#      and -> JSON + .pftrace), over QV_BENCH_RECORDS records of the sample mix;
#  (b) end-to-end throughput of qvTracer over the stand-in's RPC, fed by
#      qv_load_gen (independent launch, tracer pinned to one core);
#  (c) the tracer's peak resident memory for QV_BENCH_RECORDS and for
#      QV_BENCH_LARGE records, which must not grow with the capture;
#  (d) the floor of (b) on this machine, measured in the same run: the JSON
#      trace's events written with one write(2) each, plus the CPU time of
#      receiving the batches alone; and the tracer's rate as a share of it;
#  (e) (b) again with the tracer on two cores (the producer beside the
#      consumer).
# See bench/README.md for the figures of this machine and how to read them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

build=${QV_BENCH_BUILD:-$PWD/build-bench}
records=${QV_BENCH_RECORDS:-1000000}
large=${QV_BENCH_LARGE:-10000000}
tracer_cpu=${QV_BENCH_CPU:-1}      # the core the tracer (or the consumer) runs on
target_cpu=${QV_BENCH_TARGET_CPU:-2}
second_cpu=${QV_BENCH_SECOND_CPU:-3}  # the tracer's second core in (e)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target consumer_bench floor_bench qvTracer qv_load_gen >/dev/null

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

# Starts qv_load_gen N on its core; sets loadgen_pid and port (read back from
# its port file).
start_load_gen() {
  local n=$1 home=$2
  rm -rf "$home"; mkdir -p "$home/wqlog/umd"
  HOME=$home QVTX_TARGET_INIT=true QVPTI_START_WAIT_MS=20000 \
    pin "$target_cpu" /usr/bin/time -o "$work/gen_time" -f '%e' "$build/platform/qv_load_gen" "$n" &
  loadgen_pid=$!
  local i; port=""
  for i in $(seq 200); do
    port=$(awk '{print $2; exit}' "$home/qvRpcPort.ini" 2>/dev/null || true)
    [[ -n $port ]] && break
    sleep 0.05
  done
  [[ -n $port ]] || { echo "qv_load_gen did not register" >&2; exit 1; }
}

# One capture of an independent launch: the tracer connects with --split_debug
# on the cores of $cpus. Prints records/s, times, output, peak memory, page
# faults, the events written and the load generator's own run time.
cpus=$tracer_cpu
capture() {
  local n=$1; shift
  local home="$work/home" dst="$work/dst"
  rm -rf "$dst"; mkdir -p "$dst"
  start_load_gen "$n" "$home"
  (HOME=$home TLOG_CTRL=N pin "$cpus" /usr/bin/time -o "$work/time" -f '%e %U %S %M %R' \
    "$build/WQH/qvTracer" --split_debug --port "$port" --diswlog \
    --dst_path "$dst" "$@" >/dev/null 2>&1)
  wait "$loadgen_pid"; loadgen_pid=
  local mb events gen
  mb=$(du -sm "$dst" | cut -f1)
  # Every record gives one timed event (with its "dur"); flows have none.
  events=$(find "$dst" -name '*.json' -exec grep -c -P '^\t"dur":' {} + | awk -F: '{s += $NF} END {print s}')
  gen=$(cat "$work/gen_time")
  read -r wall user sys rss faults <"$work/time"
  awk -v n="$n" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v f="$faults" -v mb="$mb" -v e="$events" -v g="$gen" 'BEGIN {
    printf "%9.0f records/s  wall %.2f s  tracer cpu %.2f s  output %d MB, %.1f MB/s  peak rss %d MB  page faults %d (%.1f per 1000 records)  events %d of %d  load generator %.2f s\n",
           n / w, w, u + s, mb, mb / w, r / 1024, f, f * 1000 / n, e, n, g }'
}

# The floor of a capture of N records: the JSON trace of the last capture
# written again one event per write(2), and a capture of N records received
# by floor_bench alone (its CPU time). Prints the floor's records/s and the
# given tracer rate as a share of it.
floor() {
  local n=$1 rate=$2 written received
  written=$(pin "$tracer_cpu" "$build/bench/floor_bench" write "$(find "$work/dst" -name '*.json' | head -1)" "$work/floor.json")
  rm -f "$work/floor.json"
  start_load_gen "$n" "$work/home"
  received=$(pin "$tracer_cpu" "$build/bench/floor_bench" receive "$port")
  wait "$loadgen_pid"; loadgen_pid=
  awk -v n="$n" -v rate="$rate" -v w="$written" -v r="$received" 'BEGIN {
    split(w, a, " "); split(r, b, " ")
    floor = n / (a[4] + b[6])
    printf "%9.0f records/s  (%d events written in %.2f s, %.2f us each; %d records received in %.2f s cpu, %.2f us each)  tracer at %.2f of it\n",
           floor, a[2], a[4], a[4] * 1e6 / a[2], b[4], b[6], b[6] * 1e6 / b[4], rate / floor }'
}

rate_of() { sed -E 's/^ *([0-9]+) records.*/\1/' <<<"$1"; }

echo
echo "(b) end to end over RPC, qv_load_gen $records records, tracer on cpu $tracer_cpu"
json=$(capture "$records")
printf '  %-15s %s\n' "JSON:" "$json"
json_floor=$(floor "$records" "$(rate_of "$json")")
with_proto=$(capture "$records" --proto)
printf '  %-15s %s\n' "JSON + pftrace:" "$with_proto"

echo
echo "(c) tracer peak memory with --proto"
printf '  %-15s %s\n' "$records:" "$with_proto"
printf '  %-15s ' "$large:";   capture "$large" --proto

echo
echo "(d) the floor on cpu $tracer_cpu: one write(2) per event of (b)'s JSON trace, and receiving alone"
printf '  %-15s %s\n' "JSON:" "$json_floor"
awk -v rate="$(rate_of "$with_proto")" -v f="$(rate_of "$json_floor")" 'BEGIN {
  printf "  %-15s tracer at %.2f of it\n", "JSON + pftrace:", rate / f }'

echo
cpus="$tracer_cpu,$second_cpu"
echo "(e) end to end, tracer on cpus $cpus"
printf '  %-15s %s\n' "JSON:" "$(capture "$records")"
printf '  %-15s %s\n' "JSON + pftrace:" "$(capture "$records" --proto)"
