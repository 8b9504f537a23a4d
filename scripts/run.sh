#!/usr/bin/env bash
# Installs what is needed, builds the release configuration and starts Brindlecrest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release
if [ -x build/release/app/brindlecrest ]; then
  exec build/release/app/brindlecrest "$@"
elif [ -x build/release/tools/bcx-scan ]; then
  echo "The window program is not built yet; starting the developer scanner instead." >&2
  exec build/release/tools/bcx-scan "$@"
else
  echo "Built. The program itself is still being assembled: today the build holds the recovery library and its tests."
fi
