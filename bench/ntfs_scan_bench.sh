#!/usr/bin/env bash
# Makes the image of the NTFS metadata scan benchmark (ntfs_scan_bench.cpp): a 4 GiB sparse NTFS
# volume made by mkntfs, filled through ntfs-3g with 520,000 empty files in 520 folders of 1,000, of
# which three folders in four are then removed with rm -rf: about 390,000 deleted file records and
# 130,000 in use, in an MFT of some 520,000 records. Takes about two minutes.
#
# Run as root (ntfs-3g mounts through FUSE). Needs ntfs-3g and python3.
# Usage: ntfs_scan_bench.sh IMAGE      (does nothing when IMAGE exists)
set -euo pipefail

IMAGE=${1:?usage: ntfs_scan_bench.sh IMAGE}
FOLDERS=520
FILES_PER_FOLDER=1000

[[ -e $IMAGE ]] && exit 0
if [[ $(id -u) -ne 0 ]]; then
    echo "run as root: ntfs-3g needs FUSE" >&2
    exit 1
fi
for tool in mkntfs ntfs-3g python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install -y ntfs-3g python3)" >&2; exit 1; }
done

WORK=$(mktemp -d "$(dirname "$IMAGE")/.ntfs-bench.XXXXXX")
MNT=$WORK/mnt
DRIVER_PID=""
cleanup() {
    if mountpoint -q "$MNT" 2>/dev/null; then umount "$MNT" || true; fi
    if [[ -n $DRIVER_PID ]]; then wait "$DRIVER_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$MNT"

truncate -s 4G "$WORK/image"
mkntfs -F -q -f -c 4096 -s 512 -L bench "$WORK/image" >"$WORK/mkntfs.log" 2>&1 || { cat "$WORK/mkntfs.log" >&2; exit 1; }

# The driver stays in the foreground of a background job, so unmounting can wait until it has
# written everything to the image.
ntfs-3g -o no_detach,noatime "$WORK/image" "$MNT" >"$WORK/driver.log" 2>&1 &
DRIVER_PID=$!
for _ in $(seq 100); do
    mountpoint -q "$MNT" && break
    sleep 0.1
done
mountpoint -q "$MNT" || { cat "$WORK/driver.log" >&2; exit 1; }

python3 - "$MNT" "$FOLDERS" "$FILES_PER_FOLDER" <<'EOF'
import os, sys
root, folders, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(folders):
    folder = os.path.join(root, "Projects", f"batch{d:04}")
    os.makedirs(folder)
    for i in range(files):
        os.close(os.open(os.path.join(folder, f"note{i:05}.txt"), os.O_CREAT | os.O_WRONLY, 0o644))
EOF
for ((d = 0; d < FOLDERS; ++d)); do
    (( d % 4 == 3 )) || rm -rf "$MNT/Projects/batch$(printf %04d "$d")"
done

umount "$MNT"
wait "$DRIVER_PID"
DRIVER_PID=""
mv "$WORK/image" "$IMAGE"
