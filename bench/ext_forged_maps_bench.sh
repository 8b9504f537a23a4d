#!/usr/bin/env bash
# What removed ext files with forged maps cost a quick scan (`bcx-scan IMAGE`, the user's path):
#  a. a 64 GiB sparse ext4 (mke2fs -t ext4 -b 4096) whose removed 1 MiB file (written through a
#     kernel mount, synced, removed with debugfs rm) has a tree of depth 4 whose index nodes all
#     lead to one leaf of 16 blocks (4 x 340^3 paths to it), beside the same volume with the
#     file's map left as it was;
#  b. a 16 MiB ext2 of 1 KiB blocks whose removed 12 KiB file has a triple-indirect block naming
#     itself in every word and a size of 2^62, beside the same volume unforged.
# Wall time, peak RSS and report size, median of RUNS runs (default 5); then how long a Stop
# (SIGINT) 0.3 s into the scan of (a) takes to end it. Each walk should cost what an unforged one
# does, whatever the volume's size.
# Run as root from the worktree after building bcx-scan in build/release; BCX_SCAN picks another
# binary (e.g. main's, for the comparison; RUNS=1 there, its scans take minutes). Needs e2fsprogs,
# GNU time, python3 and a file system that holds a sparse file of 64 GiB under WORKDIR. Not part of
# the test suite.
# Usage: bench/ext_forged_maps_bench.sh WORKDIR
set -euo pipefail

WORK=${1:?usage: ext_forged_maps_bench.sh WORKDIR}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCAN=${BCX_SCAN:-$ROOT/build/release/tools/bcx-scan}
RUNS=${RUNS:-5}
FORGE=$ROOT/tests/fixtures/ext/forge_maps.py
mkdir -p "$WORK"
mnt=$WORK/mnt
loop=""
source "$(dirname "$0")/scan_timing.sh"
trap release_loop EXIT

dfs() { debugfs -w "$1" -f - > /dev/null 2>&1; }
inode_of() { debugfs -R "stat \"/$2\"" "$1" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p'; }
first_block() { debugfs -R "blocks \"/$2\"" "$1" 2>/dev/null | awk '{print $1}'; }
free_blocks() { debugfs -R "ffb $2 $3" "$1" 2>/dev/null | sed -n 's/^Free blocks found: //p'; }

# IMAGE SIZE TYPE BLOCK_SIZE FILE BYTES: a volume holding FILE, written, synced and removed with
# debugfs rm (its map kept); prints the file's inode and first block.
make_removed() {
    truncate -s "$2" "$1"
    mke2fs -q -F -t "$3" -b "$4" -E nodiscard,lazy_itable_init=1 "$1"
    mkdir -p "$mnt"
    loop=$(losetup -f --show "$1")
    mount "$loop" "$mnt"
    head -c "$6" /dev/urandom > "$mnt/$5"
    sync
    umount "$mnt"
    losetup -d "$loop"
    loop=""
    local n first
    n=$(inode_of "$1" "$5")
    first=$(first_block "$1" "$5")
    echo "rm \"/$5\"" | dfs "$1"
    echo "$n $first"
}

make_looping_index() {  # PLAIN FORGED
    [[ -e $2 ]] && return
    local n first x y z leaf i
    read -r n first <<< "$(make_removed "$1.tmp" 64G ext4 4096 loop.bin 1048576)"
    cp --sparse=always "$1.tmp" "$1"
    read -r x y z leaf <<< "$(free_blocks "$1.tmp" 4 100000)"
    python3 "$FORGE" loop-index "$1.tmp" 4096 "$leaf" "$first" 16 "$x" "$y" "$z"
    {
        echo "sif <$n> block[0] $((0xF30A | 4 << 16))"
        echo "sif <$n> block[1] $((4 | 4 << 16))"
        for i in 0 1 2 3; do
            echo "sif <$n> block[$((3 + 3 * i))] $i"
            echo "sif <$n> block[$((4 + 3 * i))] $x"
            echo "sif <$n> block[$((5 + 3 * i))] 0"
        done
    } | dfs "$1.tmp"
    mv "$1.tmp" "$2"
}

make_self_listing() {  # PLAIN FORGED
    [[ -e $2 ]] && return
    local n first b
    read -r n first <<< "$(make_removed "$1.tmp" 16M ext2 1024 self.bin 12288)"
    cp "$1.tmp" "$1"
    b=$(free_blocks "$1.tmp" 1 5000)
    python3 "$FORGE" self-listing "$1.tmp" 1024 "$b"
    printf 'sif <%s> block[TIND] %s\nsif <%s> size 4611686018427387904\n' "$n" "$b" "$n" | dfs "$1.tmp"
    mv "$1.tmp" "$2"
}

# IMAGE: "seconds peak_kib report_bytes", medians of RUNS scans.
measure_report() {
    local i
    export XDG_CACHE_HOME=$WORK/cache
    for i in $(seq "$RUNS"); do
        /usr/bin/time -f "%e %M" -o "$WORK/time.out" "$SCAN" "$1" > "$WORK/report.json" 2> /dev/null || true
        printf '%s %s\n' "$(cat "$WORK/time.out")" "$(stat -c %s "$WORK/report.json")"
    done > "$WORK/runs.txt"
    printf '%s s, peak %s KiB, report %s bytes\n' "$(cut -d' ' -f1 "$WORK/runs.txt" | median)" \
        "$(cut -d' ' -f2 "$WORK/runs.txt" | median)" "$(cut -d' ' -f3 "$WORK/runs.txt" | median)"
}


make_looping_index "$WORK/ext4-64g-plain.img" "$WORK/ext4-64g-looping-index.img"
make_self_listing "$WORK/ext2-16m-plain.img" "$WORK/ext2-16m-self-listing.img"

echo "bcx-scan: $SCAN"
echo "a. 64 GiB ext4, removed 1 MiB file as written: $(measure_report "$WORK/ext4-64g-plain.img")"
echo "a. 64 GiB ext4, its index nodes all leading to one leaf: $(measure_report "$WORK/ext4-64g-looping-index.img")"
echo "b. 16 MiB ext2 (1 KiB blocks), removed 12 KiB file as written: $(measure_report "$WORK/ext2-16m-plain.img")"
echo "b. 16 MiB ext2, self-listing triple-indirect block, size 2^62: $(measure_report "$WORK/ext2-16m-self-listing.img")"
echo "Stop 0.3 s into the scan of (a) ends it after: $(stop_latency "$WORK/ext4-64g-looping-index.img")"
