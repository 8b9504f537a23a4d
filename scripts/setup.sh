#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need. Run as root.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev libssl-dev zlib1g-dev libbrotli-dev libcpp-httplib-dev libudev-dev
  libgtk-3-dev adwaita-icon-theme hicolor-icon-theme
  ntfs-3g btrfs-progs bindfs fuse3 libfuse3-dev e2fsprogs dosfstools fdisk
  clang libclang-rt-14-dev nodejs
  libwebkit2gtk-4.1-dev libx11-dev xvfb openbox
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${missing[@]}"
fi

# The page look checks drive Debian's Chromium through playwright-core (pinned in ui/package-lock.json);
# DejaVu keeps their review screenshots steady.
page_missing=()
for p in chromium fonts-dejavu-core; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || page_missing+=("$p")
done
command -v npm >/dev/null || page_missing+=(npm)
if ((${#page_missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${page_missing[@]}"
fi
if [ ! -d "$(dirname "$0")/../ui/node_modules/playwright-core" ]; then
  (cd "$(dirname "$0")/../ui" && npm ci --no-audit --no-fund)
fi
