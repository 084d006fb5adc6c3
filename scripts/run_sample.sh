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
TLOG_CTRL=${TLOG_CTRL:-IWEF} "$tracer" --proto --qvtx --dst_path "$dst" "$sample"
echo "Traces written to:"
find "$dst" -type f \( -name '*.json' -o -name '*.pftrace' \) -newer "$tracer" | sort
