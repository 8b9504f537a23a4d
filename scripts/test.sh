#!/usr/bin/env bash
# Installs what is needed, builds twice (release, and address+undefined sanitizers) and runs every
# test in both; then builds the fuzz targets with clang and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBCX_SANITIZE=ON -DBCX_BENCH=OFF >/dev/null
ninja -C build/sanitize
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

if command -v clang++ >/dev/null; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DBCX_FUZZ=ON \
        -DBCX_BENCH=OFF >/dev/null
  ninja -C build/fuzz bcx_fuzz_all
  for target in build/fuzz/tests/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    echo "fuzzing $(basename "$target") for ${BCX_FUZZ_SECONDS:-20} s"
    "$target" -max_total_time="${BCX_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 2>&1 | tail -n 2
  done
fi
