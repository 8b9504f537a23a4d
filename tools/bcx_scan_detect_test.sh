#!/usr/bin/env bash
# bcx-scan names the file system of an image without --fs as the program does: FAT, exFAT and NTFS
# from their boot sectors, ext from its superblock 1024 bytes in.
# Usage: bcx_scan_detect_test.sh BCX_SCAN FIXTURES_DIR
set -euo pipefail
SCAN=$1
FIXTURES=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export XDG_CACHE_HOME="$WORK/cache"

check() {
    local image=$1 want=$2 name
    name=$(basename "$image" .gz)
    gunzip -c "$FIXTURES/$image" >"$WORK/$name"
    "$SCAN" --no-metadata "$WORK/$name" 2>"$WORK/$name.err" >"$WORK/$name.json" ||
        { echo "$image: bcx-scan failed: $(cat "$WORK/$name.err")" >&2; exit 1; }
    grep -q "\"fs_type\":\"$want\"" "$WORK/$name.json" ||
        { echo "$image: not named $want: $(head -c 300 "$WORK/$name.json")" >&2; exit 1; }
}
check ext/ext4_4k.img.gz ext4
check ext/ext2_1k.img.gz ext2
check ext/ext3_4k.img.gz ext3
check fat/exfat.img.gz exFAT
check ntfs/ntfs-basic.img.gz NTFS
echo "ext, exFAT and NTFS images are named without --fs"
