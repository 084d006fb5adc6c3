#!/usr/bin/env bash
# Builds everything and runs every test: a plain build, the fuzz targets (the
# JSON parser; the direct against the tree conversion) for a bounded time
# each, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero when anything fails, and when
# a pass finds no test at all (a build folder configured with the tests off).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

jobs=$(nproc)
fuzz_seconds=${QV_FUZZ_SECONDS:-60}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0

echo "== plain build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --timeout 300

if [[ -f tests/cjson/fuzz/CMakeLists.txt ]]; then
  echo "== fuzzing the JSON parser and printer for ${fuzz_seconds}s"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target cjson_fuzz direct_convert_fuzz
  corpus=$(mktemp -d)
  cp tests/cjson/fuzz/corpus/* "$corpus"/
  build-fuzz/tests/cjson/fuzz/cjson_fuzz -max_total_time="$fuzz_seconds" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -n 15
  rm -rf "$corpus"

  echo "== fuzzing the direct conversion against the tree conversion for ${fuzz_seconds}s"
  corpus=$(mktemp -d)
  cp tests/tracer/fuzz/corpus/* "$corpus"/
  build-fuzz/tests/tracer/fuzz/direct_convert_fuzz -max_total_time="$fuzz_seconds" \
    -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -n 15
  rm -rf "$corpus"
fi

echo "== sanitizer build and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_TESTS=ON >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" --timeout 600
