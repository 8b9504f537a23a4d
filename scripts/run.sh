#!/usr/bin/env bash
# Installs what is needed, builds the release configuration and starts Brindlecrest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The program and the scan tool only: the tests and benchmarks are for scripts/test.sh.
ninja -C build/release brindlecrest bcx-scan
exec build/release/program/brindlecrest "$@"
