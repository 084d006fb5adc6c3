#!/usr/bin/env bash
# The main job: build the tracer and trace the bundled sample program (a tool
# launch with Perfetto output and annotation ranges), then say where the traces went.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

tracer=$PWD/build/WQH/qvTracer
sample=$PWD/build/platform/qv_sample_app
dst=${QV_SAMPLE_OUT:-$PWD/sample_traces}
if [[ ! -x $sample ]]; then
  "$tracer" --help
  exit 0
fi
mkdir -p "$dst"
# The driver log folder, where the tracer copies its own log at the end of a run;
# on a machine with the platform installed its driver has made it already.
mkdir -p "${HOME:?HOME must be set}/wqlog/umd"
# A folder of this run's own, so that only its traces are listed below, also
# beside earlier runs and another run started in the same second.
out=$(mktemp -d "$dst/tracer_out_$(date +%Y%m%d%H%M%S)_XXXXXX")
status=0
TLOG_CTRL=${TLOG_CTRL:-IWEF} "$tracer" --proto --qvtx --dst_path "$dst" --odname "${out##*/}" "$sample" || status=$?
echo "Traces written to:"
find "$out" -type f \( -name '*.json' -o -name '*.pftrace' \) | sort
rmdir "$out" 2>/dev/null || true
exit "$status"
