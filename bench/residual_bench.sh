#!/usr/bin/env bash
# Makes the image of the residual benchmark (residual_bench.cpp, BM_ResidualUnallocatedReformatted): the
# NTFS metadata benchmark image (ntfs_scan_bench.sh, made when missing) copied and formatted again by
# mkntfs -Q with the same cluster size, so its old FILE records lie in one free range past the new MFT.
# Then runs the benchmark on it and prints the machine's load.
#
# Run as root from the worktree after building residual_bench in build/release.
# Usage: residual_bench.sh [SOURCE_IMAGE]   (default /tmp/bcx-ntfs-bench/ntfs-520k.img)
set -euo pipefail
SOURCE=${1:-/tmp/bcx-ntfs-bench/ntfs-520k.img}
BENCH=build/release/bench/residual_bench
[[ -x $BENCH ]] || { echo "build residual_bench first (ninja -C build/release residual_bench)" >&2; exit 1; }
if [[ ! -e $SOURCE ]]; then
    mkdir -p "$(dirname "$SOURCE")"
    bash "$(dirname "$0")/ntfs_scan_bench.sh" "$SOURCE"
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/residual-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp --sparse=always "$SOURCE" "$WORK/reformatted.img"
mkntfs -F -Q -c 4096 -s 512 -L reformatted "$WORK/reformatted.img" >"$WORK/mkntfs.log" 2>&1 || { cat "$WORK/mkntfs.log" >&2; exit 1; }
# A first pass brings the image into the page cache, as the other figures here are taken.
cat "$WORK/reformatted.img" >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
BCX_REFORMATTED_BENCH_IMAGE=$WORK/reformatted.img "$BENCH" --benchmark_filter=Reformatted
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
