#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need. Run as root.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev libssl-dev zlib1g-dev libbrotli-dev libcpp-httplib-dev libudev-dev
  clang libclang-rt-14-dev nodejs
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev xvfb openbox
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
