#!/usr/bin/env bash
# bcx-scan reads VHD and VHDX images as the program does: the same disk as a raw image, a fixed VHD,
# a dynamic VHD and a VHDX (tests/fixtures/images) gives the same results and warnings.
# Usage: bcx_scan_images_test.sh BCX_SCAN FIXTURES_DIR
set -euo pipefail
SCAN=$1
FIXTURES=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The FAT16 partition at 1 MiB, named from its boot sector; only what follows the volume (results
# and warnings) is compared, since the volume names its image.
results_of() {
    gunzip -c "$FIXTURES/$1.gz" >"$WORK/$1"
    "$SCAN" --offset 1048576 "$WORK/$1" 2>/dev/null >"$WORK/$1.json"
    grep -q '"fs_type":"FAT16"' "$WORK/$1.json" || { echo "$1: the partition was not read" >&2; exit 1; }
    sed 's/^.*"results":/"results":/' "$WORK/$1.json"
}
results_of raw.img >"$WORK/raw.out"
for image in fixed.vhd dynamic.vhd disk.vhdx; do
    results_of "$image" >"$WORK/$image.out"
    cmp -s "$WORK/raw.out" "$WORK/$image.out" || { echo "$image differs from the raw image" >&2; exit 1; }
done
echo "raw, fixed VHD, dynamic VHD and VHDX give the same results"
