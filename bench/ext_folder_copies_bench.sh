#!/usr/bin/env bash
# What logged copies of one folder block cost a quick scan (`bcx-scan IMAGE`, the user's path): a
# 128 MiB ext4 (mke2fs -t ext4 -b 1024 -J size=16) with FOLDERS live folders (default 2,000, made
# with debugfs mkdir) whose inodes all map one block, and a journal forged to hold COPIES copies
# (default 10,000) of that block whose "." names another live folder. Each folder's walk meets
# every copy; each copy leads to the same one life of the other folder, so the scan should cost
# seconds and tens of MiB, not folders x copies.
# Wall time, peak RSS and rows, median of 5 runs. Run as root from the worktree after building
# bcx-scan in build/release; BCX_SCAN picks another binary (e.g. an older build, for the
# comparison). Needs e2fsprogs, GNU time and python3. Not part of the test suite.
# Usage: bench/ext_folder_copies_bench.sh WORKDIR
set -euo pipefail

WORK=${1:?usage: ext_folder_copies_bench.sh WORKDIR}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCAN=${BCX_SCAN:-$ROOT/build/release/tools/bcx-scan}
FOLDERS=${FOLDERS:-2000}
COPIES=${COPIES:-10000}
mkdir -p "$WORK"
mnt=$WORK/mnt
loop=""
source "$(dirname "$0")/scan_timing.sh"

dfs() { debugfs -w "$1" -f - > /dev/null 2>&1; }
inode_of() { debugfs -R "stat \"/$2\"" "$1" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p'; }
first_block() { debugfs -R "blocks \"/$2\"" "$1" 2>/dev/null | awk '{print $1}'; }

# IMAGE: the volume, made once.
make_copies_image() {
    [[ -e $1 ]] && return
    local img=$1.tmp i shared other journal_blocks
    truncate -s 128M "$img"
    mke2fs -q -F -t ext4 -b 1024 -J size=16 -N 8192 -E nodiscard,lazy_itable_init=0 "$img"
    {
        echo "mkdir other"
        for i in $(seq -f '%05g' 0 $((FOLDERS - 1))); do echo "mkdir d$i"; done
    } | dfs "$img"
    shared=$(first_block "$img" d00000)
    other=$(inode_of "$img" other)
    # Every folder's one extent (block[5]: its start) is pointed at d00000's block.
    for i in $(seq -f '%05g' 1 $((FOLDERS - 1))); do
        echo "sif <$(debugfs -R "stat /d$i" "$img" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')> block[5] $shared"
    done > "$WORK/sif.txt"
    dfs "$img" < "$WORK/sif.txt"
    journal_blocks=$(debugfs -R "blocks <8>" "$img" 2>/dev/null)
    python3 - "$img" "$shared" "$other" "$COPIES" $journal_blocks <<'PY'
import struct, sys
img, shared, other, copies = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
blocks = [int(b) for b in sys.argv[5:]]
bs = 1024
MAGIC, DESCRIPTOR = 0xC03B3998, 1
with open(img, "r+b") as f:
    f.seek(blocks[0] * bs)
    sequence = struct.unpack(">I", f.read(bs)[24:28])[0]
    # A folder block whose "." names the other folder and ".." the root.
    folder = struct.pack("<IHBB", other, 12, 1, 2) + b".\0\0\0" + struct.pack("<IHBB", 2, bs - 12, 2, 2) + b"..\0\0"
    folder += bytes(bs - len(folder))
    per = 1 + (bs - 12 - 24) // 8  # the first tag carries the journal's UUID
    i, left, k = 1, copies, 0
    while left:
        n = min(per, left)
        d = struct.pack(">III", MAGIC, DESCRIPTOR, sequence + k)
        for t in range(n):
            flags = (0 if t == 0 else 2) | (8 if t == n - 1 else 0)
            d += struct.pack(">IHH", shared, 0, flags) + (bytes(16) if t == 0 else b"")
        f.seek(blocks[i] * bs); f.write(d + bytes(bs - len(d)))
        for t in range(n):
            f.seek(blocks[i + 1 + t] * bs); f.write(folder)
        i += 1 + n
        left -= n
        k += 1
PY
    mv "$img" "$1"
}

make_copies_image "$WORK/ext4-folder-copies.img"
echo "bcx-scan: $SCAN"
echo "image: $(du -h --apparent-size "$WORK/ext4-folder-copies.img" | cut -f1), $(gzip -c "$WORK/ext4-folder-copies.img" | wc -c) bytes gzipped"
echo "$FOLDERS folders mapping one block, $COPIES logged copies of it naming another folder: $(measure "$WORK/ext4-folder-copies.img")"
