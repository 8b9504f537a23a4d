#!/usr/bin/env bash
# What removed ext files with forged maps cost a quick scan (`bcx-scan IMAGE`, the user's path):
#  a. a 64 GiB sparse ext4 (mke2fs -t ext4 -b 4096) whose removed 1 MiB file (written through a
#     kernel mount, synced, removed with debugfs rm) has a tree of depth 4 whose index nodes all
#     lead to one leaf of 16 blocks (4 x 340^3 paths to it), beside the same volume with the
#     file's map left as it was;
#  b. a 16 MiB ext2 of 1 KiB blocks whose removed 12 KiB file has a triple-indirect block naming
#     itself in every word and a size of 2^62, beside the same volume unforged;
#  c. a 512 MiB ext4 (4 KiB blocks) whose 2,000 (and 500) removed files (written through a kernel
#     mount, removed with debugfs rm) are each given one extent tree of 40,924 map blocks (the root
#     over 4 index nodes, 120 below them, 40,800 leaves) and a size of 1 TiB; leaf k is named for
#     file block k but holds one block at file block 0, so no leaf after the first adds a block;
#  d. a removed file whose double- and triple-indirect blocks lead to 15,000 single-indirect blocks
#     that each name one data block in every word: on a 16 MiB ext2 of 1 KiB blocks (size 4 GiB)
#     and on a 256 MiB ext2 of 4 KiB blocks (size 64 GiB);
#  e. a 128 MiB ext4 (4 KiB blocks) whose removed file has an extent tree of 14,000 leaves, each
#     full of one-block extents that each name one data block (4.76 million extents, size 32 GiB).
# (c) to (e) each hold beside the forged files a removed file as written and a live file, whose
# rows should be listed as on an unforged volume.
# Wall time, peak RSS and report size, median of RUNS runs (default 5), and the rows listed; then
# how long a Stop (SIGINT) 0.3 s into the scan of (a) takes to end it. Each walk should cost what
# the file's size and the volume let a file hold, whatever the map names.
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

# IMAGE N START: N free blocks from block START on, one a line.
free_list() { debugfs -R "ffb $2 $3" "$1" 2>/dev/null | sed -n 's/^Free blocks found: //p' | tr ' ' '\n' | grep -v '^$'; }

# IMAGE SIZE TYPE BLOCK_SIZE: a volume holding other.bin (removed with debugfs rm, its map kept)
# and kept.txt (live) beside FILES...; the FILES are written (3000 bytes each) and removed the same
# way. Prints nothing; `forged_inodes` holds the FILES' inode numbers, `other_blocks` other.bin's.
make_volume_with() {
    local img=$1 size=$2 type=$3 bs=$4
    shift 4
    truncate -s "$size" "$img"
    mke2fs -q -F -t "$type" -b "$bs" -E nodiscard,lazy_itable_init=1 "$img"
    mkdir -p "$mnt"
    loop=$(losetup -f --show "$img")
    mount "$loop" "$mnt"
    head -c 70000 /dev/urandom > "$mnt/other.bin"
    echo "a file that stays" > "$mnt/kept.txt"
    mkdir "$mnt/d"
    local f
    for f in "$@"; do head -c 3000 /dev/urandom > "$mnt/d/$f"; done
    sync
    umount "$mnt"
    losetup -d "$loop"
    loop=""
    other_blocks=$(debugfs -R 'blocks "/other.bin"' "$img" 2>/dev/null)
    declare -gA forged_inode=()
    while read -r n name; do forged_inode[$name]=$n; done < <(debugfs -R 'ls -l /d' "$img" 2>/dev/null |
        awk '$1 ~ /^[0-9]+$/ && $NF != "." && $NF != ".." {print $1, $NF}')
    {
        echo 'rm "/other.bin"'
        for f in "$@"; do echo "rm \"/d/$f\""; done
    } | dfs "$img"
}

# IMAGE N START: N free blocks from START on that other.bin did not hold, into $WORK/blocks.txt.
forge_blocks() {
    free_list "$1" $(($2 + 200)) "$3" | grep -vxF -f <(echo "$other_blocks" | tr ' ' '\n' | grep -v '^$') |
        head -n "$2" > "$WORK/blocks.txt"
    [ "$(wc -l < "$WORK/blocks.txt")" -eq "$2" ] || { echo "$1: fewer than $2 free blocks" >&2; exit 1; }
}

# NAME WORDS...: debugfs commands setting the inode's 15 block words.
set_block_words() {
    local n=$1 i=0 w
    shift
    for w in "$@"; do
        echo "sif <$n> block[$i] $w"
        i=$((i + 1))
    done
}

make_dead_leaves() {  # IMAGE INODES
    [[ -e $1 ]] && return
    local img=$1.tmp names=() i n data words
    for i in $(seq "$2"); do names+=("f$i"); done
    make_volume_with "$img" 512M ext4 4096 "${names[@]}"
    forge_blocks "$img" 40925 65536
    data=$(head -n 1 "$WORK/blocks.txt")
    sed -i 1d "$WORK/blocks.txt"
    words=$(python3 "$FORGE" extent-tree "$img" 4096 "$data" first "$WORK/blocks.txt" 40800 340 30)
    for n in "${forged_inode[@]}"; do
        # shellcheck disable=SC2086
        set_block_words "$n" $words
        echo "sif <$n> size 1099511627776"
    done | dfs "$img"
    mv "$img" "$1"
}

make_indirect_fan() {  # IMAGE SIZE BLOCK_SIZE FILE_SIZE
    [[ -e $1 ]] && return
    local img=$1.tmp n data dind tind per=$(($3 / 4))
    make_volume_with "$img" "$2" ext2 "$3" fan.bin
    n=${forged_inode[fan.bin]}
    # 15,000 single-indirect blocks, a double-indirect block for each `per` of them and the triple's.
    forge_blocks "$img" $((1 + 15000 + 15000 / per + 2 + 1)) 1
    data=$(head -n 1 "$WORK/blocks.txt")
    sed -i 1d "$WORK/blocks.txt"
    read -r dind tind <<< "$(python3 "$FORGE" indirect-fan "$img" "$3" "$data" "$WORK/blocks.txt" 15000)"
    printf 'sif <%s> block[DIND] %s\nsif <%s> block[TIND] %s\nsif <%s> size %s\n' \
        "$n" "$dind" "$n" "$tind" "$n" "$4" | dfs "$img"
    mv "$img" "$1"
}

make_full_leaves() {  # IMAGE
    [[ -e $1 ]] && return
    local img=$1.tmp n data words
    make_volume_with "$img" 128M ext4 4096 leaves.bin
    n=${forged_inode[leaves.bin]}
    forge_blocks "$img" $((1 + 14000 + 42 + 4)) 1
    data=$(head -n 1 "$WORK/blocks.txt")
    sed -i 1d "$WORK/blocks.txt"
    words=$(python3 "$FORGE" extent-tree "$img" 4096 "$data" full "$WORK/blocks.txt" 14000 340 11)
    {
        # shellcheck disable=SC2086
        set_block_words "$n" $words
        echo "sif <$n> size 34359738368"
    } | dfs "$img"
    mv "$img" "$1"
}

# IMAGE: "seconds peak_kib report_bytes", medians of RUNS scans.
measure_report() {
    local i
    export XDG_CACHE_HOME=$WORK/cache
    for i in $(seq "$RUNS"); do
        /usr/bin/time -f "%e %M" -o "$WORK/time.out" "$SCAN" "$1" > "$WORK/report.json" 2> /dev/null || true
        printf '%s %s\n' "$(cat "$WORK/time.out")" "$(stat -c %s "$WORK/report.json")"
    done > "$WORK/runs.txt"
    printf '%s s, peak %s KiB, report %s bytes, rows %s\n' "$(cut -d' ' -f1 "$WORK/runs.txt" | median)" \
        "$(cut -d' ' -f2 "$WORK/runs.txt" | median)" "$(cut -d' ' -f3 "$WORK/runs.txt" | median)" \
        "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["results"]))' "$WORK/report.json" \
            2>/dev/null || echo none)"
}


make_looping_index "$WORK/ext4-64g-plain.img" "$WORK/ext4-64g-looping-index.img"
make_self_listing "$WORK/ext2-16m-plain.img" "$WORK/ext2-16m-self-listing.img"
make_dead_leaves "$WORK/ext4-512m-dead-leaves-2000.img" 2000
make_dead_leaves "$WORK/ext4-512m-dead-leaves-500.img" 500
make_indirect_fan "$WORK/ext2-16m-indirect-fan.img" 16M 1024 4294967296
make_indirect_fan "$WORK/ext2-256m-indirect-fan.img" 256M 4096 68719476736
make_full_leaves "$WORK/ext4-128m-full-leaves.img"

echo "bcx-scan: $SCAN"
echo "a. 64 GiB ext4, removed 1 MiB file as written: $(measure_report "$WORK/ext4-64g-plain.img")"
echo "a. 64 GiB ext4, its index nodes all leading to one leaf: $(measure_report "$WORK/ext4-64g-looping-index.img")"
echo "b. 16 MiB ext2 (1 KiB blocks), removed 12 KiB file as written: $(measure_report "$WORK/ext2-16m-plain.img")"
echo "b. 16 MiB ext2, self-listing triple-indirect block, size 2^62: $(measure_report "$WORK/ext2-16m-self-listing.img")"
echo "c. 512 MiB ext4, 2,000 removed files over one tree of 40,924 map blocks: $(measure_report "$WORK/ext4-512m-dead-leaves-2000.img")"
echo "c. the same, 500 removed files: $(measure_report "$WORK/ext4-512m-dead-leaves-500.img")"
echo "d. 16 MiB ext2 (1 KiB blocks), 15,000 single-indirect blocks: $(measure_report "$WORK/ext2-16m-indirect-fan.img")"
echo "d. 256 MiB ext2 (4 KiB blocks), 15,000 single-indirect blocks: $(measure_report "$WORK/ext2-256m-indirect-fan.img")"
echo "e. 128 MiB ext4, 14,000 leaves of one-block extents: $(measure_report "$WORK/ext4-128m-full-leaves.img")"
echo "Stop 0.3 s into the scan of (a) ends it after: $(stop_latency "$WORK/ext4-64g-looping-index.img")"
