#!/usr/bin/env bash
# What a journal holding many copies of one folder inode with a huge map costs a quick scan
# (`bcx-scan IMAGE`, the user's path): a 64 MiB ext3 (mke2fs -t ext3 -b 1024 -J size=4) with a
# live folder "big" (debugfs mkdir); its journal forged to hold one copy of big's block and COPIES
# copies (default 2,000) of the inode-table block holding big's inode, in which big's
# triple-indirect block leads through 59 double-indirect blocks to 15,104 distinct indirect blocks,
# each naming one data block in every word (3.87 million one-block runs; the size says 3.9 GB).
# Walking big reads the history of its inode: every copy has that map.
# Wall time, peak RSS and rows, median of 5 runs. Run as root from the worktree after building
# bcx-scan in build/release; BCX_SCAN picks another binary. Needs e2fsprogs, GNU time and python3.
# Not part of the test suite.
# Usage: bench/ext_folder_history_bench.sh WORKDIR
set -euo pipefail

WORK=${1:?usage: ext_folder_history_bench.sh WORKDIR}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCAN=${BCX_SCAN:-$ROOT/build/release/tools/bcx-scan}
COPIES=${COPIES:-2000}
mkdir -p "$WORK"
mnt=$WORK/mnt
loop=""
source "$(dirname "$0")/scan_timing.sh"

dfs() { debugfs -w "$1" -f - > /dev/null 2>&1; }

make_history_image() {  # IMAGE
    [[ -e $1 ]] && return
    local img=$1.tmp ino bb table offset
    truncate -s 64M "$img"
    mke2fs -q -F -t ext3 -b 1024 -J size=4 -E nodiscard,lazy_itable_init=0 "$img"
    echo "mkdir big" | dfs "$img"
    ino=$(debugfs -R "stat /big" "$img" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
    bb=$(debugfs -R "blocks /big" "$img" 2>/dev/null | awk '{print $1}')
    read -r table offset <<< "$(debugfs -R "imap <$ino>" "$img" 2>/dev/null |
        sed -n 's/.*located at block \([0-9]*\), offset \(0x[0-9a-f]*\).*/\1 \2/p')"
    debugfs -R "ffb 15200 20000" "$img" 2>/dev/null | sed -n 's/^Free blocks found: //p' > "$WORK/free.txt"
    python3 - "$img" "$bb" "$table" "$offset" "$COPIES" "$WORK/free.txt" \
        $(debugfs -R "blocks <8>" "$img" 2>/dev/null) <<'PY'
import struct, sys
img, bb, table, offset, copies = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4], 16), int(sys.argv[5])
free = [int(b) for b in open(sys.argv[6]).read().split()]
journal = [int(b) for b in sys.argv[7:]]
bs = 1024
per = bs // 4
f = open(img, "r+b")
def put(block, data):
    f.seek(block * bs); f.write(data + bytes(bs - len(data)))
def get(block):
    f.seek(block * bs); return f.read(bs)
# The map: TIND -> 59 DIND -> 256 IND each -> one data block in every word.
data, tind, dinds = free[0], free[1], free[2:61]
inds = free[61:61 + 59 * per]
assert len(inds) == 59 * per, "not enough free blocks"
put(data, b"x" * 16)
for i in inds:
    put(i, struct.pack("<%dI" % per, *([data] * per)))
for k, d in enumerate(dinds):
    put(d, struct.pack("<%dI" % per, *inds[k * per:(k + 1) * per]))
put(tind, struct.pack("<%dI" % per, *(dinds + [0] * (per - len(dinds)))))
# big's inode as the journal logged it: its own block first, then the triple-indirect tree.
inode_table = bytearray(get(table))
i_block = offset + 0x28
inode_table[offset + 0x04:offset + 0x08] = struct.pack("<I", 3_900_000_000)
inode_table[i_block + 14 * 4:i_block + 15 * 4] = struct.pack("<I", tind)
folder = get(bb)
MAGIC, DESCRIPTOR = 0xC03B3998, 1
sequence = struct.unpack(">I", get(journal[0])[24:28])[0]
tags = [(bb, folder)] + [(table, bytes(inode_table))] * copies
tags_per = 1 + (bs - 12 - 24) // 8
i, k = 1, 0
while tags:
    batch, tags = tags[:tags_per], tags[tags_per:]
    d = struct.pack(">III", MAGIC, DESCRIPTOR, sequence + k)
    for t, (block, _) in enumerate(batch):
        flags = (0 if t == 0 else 2) | (8 if t == len(batch) - 1 else 0)
        d += struct.pack(">IHH", block, 0, flags) + (bytes(16) if t == 0 else b"")
    put(journal[i], d)
    for t, (_, body) in enumerate(batch):
        put(journal[i + 1 + t], body)
    i += 1 + len(batch)
    k += 1
PY
    mv "$img" "$1"
}

make_history_image "$WORK/ext3-folder-history.img"
echo "bcx-scan: $SCAN"
echo "$COPIES logged copies of a folder inode whose map has 3.87 million runs: $(measure "$WORK/ext3-folder-history.img")"
