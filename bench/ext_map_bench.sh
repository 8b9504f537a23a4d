#!/usr/bin/env bash
# What rating deleted rows against the block bitmaps costs as an ext4 volume grows: a quick scan
# (`bcx-scan IMAGE`, the user's path) of a 64 MiB ext4 and of a sparse 8 TiB ext4 made the same way
# (mke2fs -t ext4 -b 4096, one file written through a kernel mount, synced, removed, synced), wall
# time and peak RSS, median of five runs each; then how long a Stop (SIGINT) 0.3 s into the scan
# of the large one takes to end it. The cost should follow the rows, not the volume's size.
# Run as root from the worktree after building bcx-scan in build/release; BCX_SCAN picks another
# binary (e.g. main's, for the comparison). Needs e2fsprogs, GNU time and a file system that holds
# sparse files of 8 TiB under WORKDIR. Not part of the test suite.
# Usage: bench/ext_map_bench.sh WORKDIR
set -euo pipefail

WORK=${1:?usage: ext_map_bench.sh WORKDIR}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCAN=${BCX_SCAN:-$ROOT/build/release/tools/bcx-scan}
mkdir -p "$WORK"
mnt=$WORK/mnt
loop=""
source "$(dirname "$0")/scan_timing.sh"
trap release_loop EXIT

make_volume() {  # IMAGE SIZE
    [[ -e $1 ]] && return
    truncate -s "$2" "$1.tmp"
    mke2fs -q -F -t ext4 -b 4096 -E nodiscard,lazy_itable_init=1 "$1.tmp"
    mkdir -p "$mnt"
    loop=$(losetup -f --show "$1.tmp")
    mount "$loop" "$mnt"
    head -c 300000 /dev/urandom > "$mnt/report.pdf"
    sync
    rm "$mnt/report.pdf"
    sync
    umount "$mnt"
    losetup -d "$loop"
    loop=""
    mv "$1.tmp" "$1"
}


SMALL=$WORK/ext4-64m.img
LARGE=$WORK/ext4-8t.img
make_volume "$SMALL" 64M
make_volume "$LARGE" 8T
cat "$SMALL" > /dev/null

echo "bcx-scan: $SCAN"
echo "64 MiB ext4, one deleted file: $(measure "$SMALL")"
echo "8 TiB sparse ext4, one deleted file: $(measure "$LARGE")"
echo "Stop 0.3 s into the 8 TiB scan ends it after: $(stop_latency "$LARGE")"
