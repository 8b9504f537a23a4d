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
cleanup() {
    if mountpoint -q "$mnt"; then umount "$mnt"; fi
    if [ -n "$loop" ]; then losetup -d "$loop"; fi
}
trap cleanup EXIT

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

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

measure() {  # IMAGE: "seconds peak_kib rows"
    local i out
    export XDG_CACHE_HOME=$WORK/cache
    for i in 1 2 3 4 5; do
        /usr/bin/time -f "%e %M" -o "$WORK/time.out" "$SCAN" "$1" > "$WORK/report.json" 2>/dev/null || true
        printf '%s %s\n' "$(cat "$WORK/time.out")" \
            "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["results"]))' "$WORK/report.json" 2>/dev/null || echo failed)"
    done > "$WORK/runs.txt"
    printf '%s s, peak %s KiB, rows %s\n' "$(cut -d' ' -f1 "$WORK/runs.txt" | median)" \
        "$(cut -d' ' -f2 "$WORK/runs.txt" | median)" "$(cut -d' ' -f3 "$WORK/runs.txt" | sort -u | tr '\n' ' ')"
}

stop_latency() {  # IMAGE: seconds from SIGINT to the scan's end
    local pid start end
    XDG_CACHE_HOME=$WORK/cache "$SCAN" "$1" > /dev/null 2>&1 &
    pid=$!
    sleep 0.3
    start=$(date +%s.%N)
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" || true
    end=$(date +%s.%N)
    python3 -c "print(f'{$end - $start:.2f} s')"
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
