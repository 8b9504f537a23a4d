#!/usr/bin/env bash
# Installs what is needed, builds twice (release, and address+undefined sanitizers) and runs every
# test in both; then builds the fuzz targets with clang and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_includes.sh
jobs=$(nproc)
passed=0
failed=0
# Runs ctest in one build directory and adds its counts to the totals.
run_ctest() {
  local log
  log=$(mktemp)
  local rc=0
  # Scans in tests keep their content snapshots in a cache folder that is never pruned: give them
  # one of their own instead of the user's.
  local cache
  cache=$(mktemp -d)
  XDG_CACHE_HOME="$cache" ctest --test-dir "$1" --output-on-failure -j "$jobs" 2>&1 | tee "$log" || rc=1
  rm -rf "$cache"
  local total bad
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  bad=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
  rm -f "$log"
  passed=$((passed + ${total:-0} - ${bad:-0}))
  failed=$((failed + ${bad:-0}))
  if [ "$rc" -ne 0 ] || [ "${bad:-0}" -ne 0 ]; then
    echo "tests: $passed passed, $failed failed"
    exit 1
  fi
}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release
run_ctest build/release

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBCX_SANITIZE=ON -DBCX_BENCH=OFF >/dev/null
ninja -C build/sanitize
run_ctest build/sanitize

if command -v clang++ >/dev/null; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DBCX_FUZZ=ON \
        -DBCX_BENCH=OFF >/dev/null
  ninja -C build/fuzz bcx_fuzz_all
  # One target per core at a time; each prints its lines once it ends, and a finding fails the run.
  fuzz_one() {
    local out rc=0 lines=2
    out=$("$1" -max_total_time="${BCX_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 2>&1) || rc=$?
    [ "$rc" -eq 0 ] || lines=60
    printf 'fuzzed %s for %s s\n%s\n' "$(basename "$1")" "${BCX_FUZZ_SECONDS:-20}" "$(printf '%s\n' "$out" | tail -n "$lines")"
    return "$rc"
  }
  export -f fuzz_one
  find build/fuzz/tests/fuzz -maxdepth 1 -name '*_fuzz' -type f -executable -print0 | sort -z |
    xargs -0 -n 1 -P "$jobs" bash -c 'fuzz_one "$0"'
fi

echo "tests: $passed passed, $failed failed"
