#!/usr/bin/env bash
# What naming the live twins of deleted FAT entries costs when many keys meet one long chain: a
# quick scan (`bcx-scan IMAGE`, the user's path) of a 1 GiB FAT32 with 512-byte clusters whose folder
# holds 2,000 live entries and 2,000 deleted ones, each deleted entry with the first cluster, size
# and modification time of one live entry, every live entry's clusters a stretch of one single-run
# chain of 1,600,000 clusters. Wall time and peak RSS, median of five runs. The cost should follow
# the entries, not the clusters they claim.
# The image is made at run time (mkfs.vfat + mtools, then the chain and the entries' keys written by
# the python below) and never committed. Run from the worktree after building bcx-scan in
# build/release; BCX_SCAN picks another binary (e.g. main's, for the comparison). Needs dosfstools,
# mtools, python3 and GNU time. Not part of the test suite.
# Usage: bench/fat_twins_bench.sh WORKDIR
set -euo pipefail

WORK=${1:?usage: fat_twins_bench.sh WORKDIR}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCAN=${BCX_SCAN:-$ROOT/build/release/tools/bcx-scan}
PAIRS=2000
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 TZ=UTC
mkdir -p "$WORK"
IMAGE=$WORK/fat32-1g-twins.img
source "$(dirname "$0")/scan_timing.sh"

make_volume() {
    [[ -e $IMAGE ]] && return
    local files=$WORK/files i
    rm -rf "$files"
    mkdir -p "$files"
    truncate -s 1G "$IMAGE.tmp"
    mkfs.vfat -F 32 -s 1 -S 512 -n TWINS "$IMAGE.tmp" >/dev/null
    for i in $(seq -w 1 "$PAIRS"); do
        printf 'l' > "$files/L$i.BIN"
        printf 'd' > "$files/D$i.BIN"
    done
    local written=() removed=()
    for i in $(seq -w 1 "$PAIRS"); do
        # Live and deleted entries alternate in the folder, as files written one after another would.
        written+=("$files/L$i.BIN" "$files/D$i.BIN")
        removed+=("::/CLIPS/D$i.BIN")
    done
    mmd -i "$IMAGE.tmp" ::/CLIPS
    mcopy -i "$IMAGE.tmp" "${written[@]}" ::/CLIPS/
    mdel -i "$IMAGE.tmp" "${removed[@]}"
    local folder
    folder=$(mshowfat -i "$IMAGE.tmp" ::/CLIPS | grep -o '<[^>]*>' | tr -d '<>' | tr '\n' ' ')
    python3 - "$IMAGE.tmp" "$PAIRS" "$folder" <<'EOF'
import array, struct, sys
path, pairs, ranges = sys.argv[1], int(sys.argv[2]), sys.argv[3].split()
b = bytearray(open(path, "rb").read(1 << 20))  # the boot sector and the start of the FATs
sector, per_cluster, reserved, fats = struct.unpack_from("<HBHB", b, 11)
fat_sectors = struct.unpack_from("<I", b, 36)[0]
cluster = sector * per_cluster
data_start = (reserved + fats * fat_sectors) * sector
first, count = 20000, 1600000  # the long chain: clusters first .. first + count - 1, one run
step, claimed = 100, 1300000   # live entry i starts at first + i * step and claims this many clusters
stamp = 0x28210000             # 2000-01-01 00:00:00 (time low, date high)
with open(path, "r+b") as f:
    links = array.array("I", range(first + 1, first + count))
    links.append(0x0FFFFFFF)
    for k in range(fats):
        f.seek(reserved * sector + k * fat_sectors * sector + 4 * first)
        f.write(links.tobytes())
    keys = {}
    for r in ranges:
        lo, _, hi = r.partition("-")  # mshowfat writes a lone cluster without "-"
        for c in range(int(lo), int(hi or lo) + 1):
            at = data_start + (c - 2) * cluster
            f.seek(at)
            block = bytearray(f.read(cluster))
            for off in range(0, cluster, 32):
                name = bytes(block[off + 1:off + 11])
                if block[off] == 0 or block[off + 11] == 0x0F or not name.endswith(b"BIN"):
                    continue
                i = int(name[:4])
                start = first + i * step
                struct.pack_into("<H", block, off + 20, start >> 16)      # first cluster (high)
                struct.pack_into("<I", block, off + 22, stamp)            # modification time and date
                struct.pack_into("<H", block, off + 26, start & 0xFFFF)   # first cluster (low)
                struct.pack_into("<I", block, off + 28, claimed * cluster)  # file size
                keys[i] = keys.get(i, 0) + 1
            f.seek(at)
            f.write(block)
    assert len(keys) == pairs and all(v == 2 for v in keys.values()), "every key on one live and one deleted entry"
EOF
    mv "$IMAGE.tmp" "$IMAGE"
    rm -rf "$files"
}

make_volume
cat "$IMAGE" > /dev/null
echo "bcx-scan: $SCAN"
echo "1 GiB FAT32, 512-byte clusters, $PAIRS live/deleted pairs of one key each on one chain: $(measure "$IMAGE")"
