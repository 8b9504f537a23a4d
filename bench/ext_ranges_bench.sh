#!/usr/bin/env bash
# What a quick scan (`bcx-scan IMAGE`, the user's path) costs when the one removed file of an ext2
# lists its blocks as 513,036 one-block runs, high to low or low to high, and how soon a Stop
# (SIGINT) ends the high-to-low one. The images are made at run time in WORKDIR (never committed):
# a sparse 4 GiB ext2 (mke2fs -t ext2 -b 1024) holding a live 1,026,136 KiB file and a 513,036 KiB
# file, both written through a kernel mount; the second is removed through the kernel. The kernel
# clears a removed ext2 file's size, block pointers and its name's inode number, which a scan needs to
# list it, so they are put back afterwards; the file's pointer slots (direct, indirect, double and
# triple indirect blocks, where the kernel put them) are filled with every other data block of the
# live file, so that no two are adjacent: descending in one image, ascending in the other. Copies
# of both with s_blocks_per_group forged to BPG (default 1) make every block its own group. Each
# image: wall time and peak RSS, median of RUNS (default 3; a run over 300 s is not repeated); then
# SIGINT 0.3 s and 2 s (and, when STOP_LATE=1, 20 s) into the scan of the forged high-to-low image,
# and the time from the signal to the end of the process.
# BCX_SCAN is the build measured (default the worktree's build/release); BASE, when set, is a second
# build measured alike (e.g. one from before a change). Needs root, e2fsprogs, GNU time, python3 and
# ~3 GiB free under WORKDIR. Not part of the test suite.
# Usage: [BASE=OLD_BCX_SCAN] bench/ext_ranges_bench.sh WORKDIR
set -euo pipefail

WORK=${1:?usage: ext_ranges_bench.sh WORKDIR}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCAN=${BCX_SCAN:-$ROOT/build/release/tools/bcx-scan}
BASE=${BASE:-}
RUNS=${RUNS:-3}
BPG=${BPG:-1}
STOP_LATE=${STOP_LATE:-0}
N=513036
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
mnt=$WORK/mnt
loop=""
source "$(dirname "$0")/scan_timing.sh"
trap release_loop EXIT

mount_image() { mkdir -p "$mnt"; loop=$(losetup -f --show "$1"); mount -t ext2 "$loop" "$mnt"; }
unmount_image() { umount "$mnt"; losetup -d "$loop"; loop=""; }

# Reads, then puts back, what the kernel clears when it removes an ext2 file (its name's inode number,
# its size and block pointers), straight in the image; 1 KiB blocks only.
forge() {  # snapshot IMAGE INODE STATE | place IMAGE STATE ORDER | groups IMAGE VALUE
    python3 - "$@" <<'EOF'
import json, struct, sys

def inode_at(f, ino):
    f.seek(1024)
    sb = f.read(1024)
    ipg = struct.unpack_from('<I', sb, 0x28)[0]
    isz = struct.unpack_from('<H', sb, 0x58)[0] or 128
    group, index = divmod(ino - 1, ipg)
    f.seek(2048 + 32 * group + 8)
    table = struct.unpack('<I', f.read(4))[0]
    return table * 1024 + index * isz

def ptrs(f, block):
    f.seek(block * 1024)
    return list(struct.unpack('<256I', f.read(1024)))

def slots(f, iblock, count):
    """Where the first `count` data pointers live, in file order: (byte offset of slot)."""
    out = []
    def walk(block, depth):
        for k, p in enumerate(ptrs(f, block)):
            if len(out) >= count: return
            if depth == 0: out.append(block * 1024 + 4 * k)
            elif p: walk(p, depth - 1)
    for k in range(12):
        if len(out) < count: out.append(('i', k))
    for depth, k in ((0, 12), (1, 13), (2, 14)):
        if len(out) < count and iblock[k]: walk(iblock[k], depth)
    return out

def data_blocks(f, iblock, count):
    blocks = []
    for s in slots(f, iblock, count):
        if isinstance(s, tuple): blocks.append(iblock[s[1]])
        else:
            f.seek(s); blocks.append(struct.unpack('<I', f.read(4))[0])
    return blocks

cmd, image = sys.argv[1], sys.argv[2]
if cmd == 'snapshot':
    ino, state = int(sys.argv[3]), sys.argv[4]
    pool_ino = int(sys.argv[5])
    with open(image, 'rb') as f:
        at = inode_at(f, ino)
        f.seek(at); raw = f.read(128)
        size_lo, = struct.unpack_from('<I', raw, 4)
        sectors, = struct.unpack_from('<I', raw, 0x1C)
        iblock = list(struct.unpack_from('<15I', raw, 0x28))
        count = (size_lo + 1023) // 1024
        where = [s if isinstance(s, int) else -1 - s[1] for s in slots(f, iblock, count)]
        pat = inode_at(f, pool_ino)
        f.seek(pat); praw = f.read(128)
        psize, = struct.unpack_from('<I', praw, 4)
        pool = data_blocks(f, list(struct.unpack_from('<15I', praw, 0x28)), psize // 1024)
        f.seek(inode_at(f, 2) + 0x28)
        root = struct.unpack('<I', f.read(4))[0] * 1024
        f.seek(root); d = f.read(1024)
        pos = 0
        while struct.unpack_from('<I', d, pos)[0] != ino: pos += struct.unpack_from('<H', d, pos + 4)[0]
        entry = d[pos:pos + 8 + d[pos + 6]]
    json.dump({'at': at, 'size': size_lo, 'sectors': sectors, 'iblock': iblock,
               'slots': where, 'pool': pool, 'entry_at': root + pos, 'entry': entry.hex()},
              open(state, 'w'))
elif cmd == 'place':
    st = json.load(open(sys.argv[3]))
    order = sys.argv[4]
    n = len(st['slots'])
    picks = sorted(st['pool'])[0:2 * n:2]
    assert len(picks) == n and all(b - a >= 2 for a, b in zip(picks, picks[1:]))
    if order == 'desc': picks.reverse()
    iblock = list(st['iblock'])
    with open(image, 'r+b') as f:
        for s, b in zip(st['slots'], picks):
            if s < 0: iblock[-1 - s] = b
            else:
                f.seek(s); f.write(struct.pack('<I', b))
        f.seek(st['at'] + 4); f.write(struct.pack('<I', st['size']))
        f.seek(st['at'] + 0x1C); f.write(struct.pack('<I', st['sectors']))
        f.seek(st['at'] + 0x28); f.write(struct.pack('<15I', *iblock))
        f.seek(st['entry_at']); f.write(bytes.fromhex(st['entry']))
elif cmd == 'groups':
    with open(image, 'r+b') as f:
        f.seek(1024 + 0x20); f.write(struct.pack('<I', int(sys.argv[3])))
EOF
}

make_images() {
    local img=$WORK/ext2-4g.img ino pool
    [[ -e $WORK/ext2-desc-bpg$BPG.img && -e $WORK/ext2-asc-bpg$BPG.img ]] && return
    rm -f "$img"
    truncate -s 4G "$img"
    mke2fs -q -F -t ext2 -b 1024 -E nodiscard "$img"
    mount_image "$img"
    head -c $(( (2 * N + 64) * 1024 )) /dev/zero > "$mnt/live.bin"
    head -c $(( N * 1024 )) /dev/urandom > "$mnt/removed.bin"
    sync
    ino=$(stat -c %i "$mnt/removed.bin")
    pool=$(stat -c %i "$mnt/live.bin")
    unmount_image
    forge snapshot "$img" "$ino" "$WORK/removed.json" "$pool"
    mount_image "$img"
    rm "$mnt/removed.bin"
    sync
    unmount_image
    for order in desc asc; do
        cp --sparse=always "$img" "$WORK/ext2-$order.img"
        forge place "$WORK/ext2-$order.img" "$WORK/removed.json" "$order"
        cp --sparse=always "$WORK/ext2-$order.img" "$WORK/ext2-$order-bpg$BPG.img"
        forge groups "$WORK/ext2-$order-bpg$BPG.img" "$BPG"
    done
    rm "$img"
}

# The row count and the most runs any row lists, from a report.
report_shape() {
    python3 -c 'import json,sys
r=json.load(open(sys.argv[1]))["results"]
print(len(r), max((len(x.get("data_runs") or []) for x in r), default=0))' "$1" 2>/dev/null || echo "failed -"
}

measure() {  # BINARY IMAGE LABEL: one line per run into $WORK/runs-LABEL.txt, then a summary
    local i rc secs out=$WORK/runs-$3.txt
    : > "$out"
    export XDG_CACHE_HOME=$WORK/cache
    for ((i = 1; i <= RUNS; i++)); do
        rc=0
        /usr/bin/time -f "%e %M" -o "$WORK/time.out" "$1" "$2" > "$WORK/report.json" 2>/dev/null || rc=$?
        printf '%s %s %s\n' "$(tail -1 "$WORK/time.out")" "$(report_shape "$WORK/report.json")" "$rc" >> "$out"
        secs=$(tail -1 "$WORK/time.out" | cut -d' ' -f1)
        if python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 300 else 1)" "$secs"; then break; fi
    done
    printf '%8s s %9s KiB  rows %s  runs %s  exit %s  [all: %s]\n' \
        "$(cut -d' ' -f1 "$out" | median)" "$(cut -d' ' -f2 "$out" | median)" \
        "$(cut -d' ' -f3 "$out" | sort -u | tr '\n' ' ' | sed 's/ $//')" \
        "$(cut -d' ' -f4 "$out" | sort -u | tr '\n' ' ' | sed 's/ $//')" \
        "$(cut -d' ' -f5 "$out" | sort -u | tr '\n' ' ' | sed 's/ $//')" \
        "$(cut -d' ' -f1 "$out" | tr '\n' ' ' | sed 's/ $//')"
}

stop_latency() {  # BINARY IMAGE DELAY: seconds from SIGINT to the end of the process, and its exit
    local pid start end rc=0
    XDG_CACHE_HOME=$WORK/cache "$1" "$2" > /dev/null 2>&1 &
    pid=$!
    sleep "$3"
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" || true
        echo "scan ended before the signal"
        return
    fi
    start=$(date +%s.%N)
    kill -INT "$pid"
    wait "$pid" || rc=$?
    end=$(date +%s.%N)
    python3 -c "print(f'{$end - $start:.2f} s (exit $rc)')"
}

make_images
for img in "$WORK"/ext2-*.img; do cat "$img" > /dev/null; done

builds=(new)
declare -A bin=([new]=$SCAN)
if [ -n "$BASE" ]; then builds=(base new); bin[base]=$BASE; fi
for b in "${builds[@]}"; do echo "$b: ${bin[$b]}"; done
echo "ext2 4 GiB, 1 KiB blocks, one removed file of $N one-block runs; median of $RUNS, peak RSS"
for b in "${builds[@]}"; do
    for img in desc asc desc-bpg$BPG asc-bpg$BPG; do
        printf '%-4s %-13s %s\n' "$b" "$img" "$(measure "${bin[$b]}" "$WORK/ext2-$img.img" "$b-$img")"
    done
done
delays=(0.3 2)
if [ "$STOP_LATE" = 1 ]; then delays+=(20); fi
for b in "${builds[@]}"; do
    for d in "${delays[@]}"; do
        printf '%-4s Stop %s s into desc-bpg%s: %s\n' "$b" "$d" "$BPG" \
            "$(stop_latency "${bin[$b]}" "$WORK/ext2-desc-bpg$BPG.img" "$d")"
    done
done
