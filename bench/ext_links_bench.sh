#!/usr/bin/env bash
# The ext pass on one inode with many removed names: a kernel-made ext4 where one folder holds N
# hard links to one file, all removed through the kernel in BATCHES steps with a sync after each,
# so the journal logs the folder's blocks in that many transactions and every name is listed in
# the copies of each transaction before its removal. Times the whole bcx-scan process (CPU and
# wall seconds, median of three) for each N, for this build and, when BASE is set, for another
# build's bcx-scan beside it, and says whether their rows agree.
# Run as root from the worktree after building bcx-scan in build/release. Needs e2fsprogs,
# python3 and GNU time. Images are kept in WORKDIR for later runs (some 300 MiB for N = 64,000).
# Usage: [BASE=/path/to/bcx-scan] [BATCHES=40] bench/ext_links_bench.sh WORKDIR [N...]
set -euo pipefail

WORK=${1:?usage: ext_links_bench.sh WORKDIR [N...]}
shift
SIZES=("$@")
[ $# -gt 0 ] || SIZES=(8000 16000 32000 64000)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OURS=${OURS:-$ROOT/build/release/tools/bcx-scan}
BASE=${BASE:-}
BATCHES=${BATCHES:-40}
mkdir -p "$WORK"
# Snapshot copies the scans make go to a cache of their own, removed at the end.
export XDG_CACHE_HOME=$WORK/cache
mnt=$(mktemp -d)
loop=""
cleanup() {
    if mountpoint -q "$mnt"; then umount "$mnt"; fi
    if [ -n "$loop" ]; then losetup -d "$loop"; fi
    rmdir "$mnt"
    rm -rf "$XDG_CACHE_HOME"
}
trap cleanup EXIT

make_image() {  # IMAGE N
    local img=$1 n=$2
    truncate -s 512M "$img.tmp"
    # ext4 allows 65,000 links to one inode; the journal holds every batch's copies of the folder.
    mke2fs -q -F -t ext4 -b 4096 -J size=128 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 "$img.tmp"
    loop=$(losetup -f --show "$img.tmp")
    mount "$loop" "$mnt"
    mkdir "$mnt/links"
    python3 -c 'import sys; open(sys.argv[1], "wb").write(b"one file, many names\n" * 500)' "$mnt/links/link-000000.txt"
    python3 "$ROOT/tests/fixtures/ext/link_and_remove.py" "$mnt/links" "link-%06d.txt" "$n" "$BATCHES"
    umount "$mnt"
    losetup -d "$loop"
    loop=""
    mv "$img.tmp" "$img"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
cpu_and_wall() {  # BCX_SCAN IMAGE: "cpu wall", medians of three runs
    local i
    for i in 1 2 3; do
        /usr/bin/time -f '%U %S %e' -o "$WORK/time.out" "$1" --fs ext4 "$2" >/dev/null 2>&1
        awk '{print $1 + $2, $3}' "$WORK/time.out"
    done > "$WORK/runs"
    echo "$(cut -d' ' -f1 "$WORK/runs" | median) $(cut -d' ' -f2 "$WORK/runs" | median)"
}
rows_of() {  # BCX_SCAN IMAGE: the rows, one a line
    "$1" --fs ext4 "$2" 2>/dev/null | python3 -c '
import json, sys
for r in json.load(sys.stdin)["results"]:
    print(json.dumps(r, sort_keys=True))'
}

echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg); $BATCHES batches"
for n in "${SIZES[@]}"; do
    img=$WORK/links-$n-$BATCHES.img
    [ -e "$img" ] || make_image "$img" "$n"
    cat "$img" > /dev/null
    read -r cpu wall <<< "$(cpu_and_wall "$OURS" "$img")"
    rows=$(rows_of "$OURS" "$img" | tee "$WORK/rows-ours" | wc -l)
    line=$(printf 'N = %6d: this build %7.2f s CPU, %7.2f s wall, %d rows' "$n" "$cpu" "$wall" "$rows")
    if [ -n "$BASE" ]; then
        read -r bcpu bwall <<< "$(cpu_and_wall "$BASE" "$img")"
        rows_of "$BASE" "$img" > "$WORK/rows-base"
        same=$(cmp -s "$WORK/rows-ours" "$WORK/rows-base" && echo "same rows" || echo "ROWS DIFFER")
        line+=$(printf '; base %7.2f s CPU, %7.2f s wall; %s' "$bcpu" "$bwall" "$same")
    fi
    echo "$line"
done
