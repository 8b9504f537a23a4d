#!/usr/bin/env bash
# Makes the image of the NTFS metadata scan benchmark (ntfs_scan_bench.cpp): a 4 GiB sparse NTFS
# volume made by mkntfs, filled through ntfs-3g with 520,000 empty files in 520 folders of 1,000, of
# which three folders in four are then removed with rm -rf: about 390,000 deleted file records and
# 130,000 in use, in an MFT of some 520,000 records. Takes about two minutes.
#
# With --usn-journal the volume also has a root file "$UsnJrnl" whose "$J" stream (a sparse head and
# a 40 MiB tail) holds one delete event per deleted file, written after the last unmount with each
# file's real record, sequence (as it was while the file lived) and parent numbers.
#
# Run as root (ntfs-3g mounts through FUSE). Needs ntfs-3g and python3.
# Usage: ntfs_scan_bench.sh IMAGE [--usn-journal]     (does nothing when IMAGE exists)
set -euo pipefail

IMAGE=${1:?usage: ntfs_scan_bench.sh IMAGE [--usn-journal]}
JOURNAL=false
[[ ${2:-} == --usn-journal ]] && JOURNAL=true
FOLDERS=520
FILES_PER_FOLDER=1000

[[ -e $IMAGE ]] && exit 0
source "$(dirname "$0")/ntfs3g_volume.sh"
ntfs3g_require mkntfs ntfs-3g python3
ntfs3g_workdir "$(dirname "$IMAGE")/.ntfs-bench.XXXXXX"

truncate -s 4G "$WORK/image"
mkntfs -F -q -f -c 4096 -s 512 -L bench "$WORK/image" >"$WORK/mkntfs.log" 2>&1 || { cat "$WORK/mkntfs.log" >&2; exit 1; }

ntfs3g_mount "$WORK/image" no_detach,noatime,streams_interface=windows

if $JOURNAL; then
    : >"$MNT/\$UsnJrnl"
    truncate -s 64M "$MNT/\$UsnJrnl:\$J"
    head -c $((40 << 20)) /dev/zero | dd of="$MNT/\$UsnJrnl:\$J" bs=1M seek=64 conv=notrunc status=none
fi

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

ntfs3g_unmount

if $JOURNAL; then
    # One V2 delete event per deleted file record, in record order, from the start of the tail.
    python3 - "$WORK/image" <<'EOF'
import struct, sys
path = sys.argv[1]
f = open(path, "r+b")
boot = f.read(512)
bps = struct.unpack_from("<H", boot, 0x0B)[0]
cluster = bps * boot[0x0D]
mft_lcn = struct.unpack_from("<Q", boot, 0x30)[0]
REC = 1024

def fixed_up(raw):
    raw = bytearray(raw)
    usa_off, usa_n = struct.unpack_from("<HH", raw, 4)
    for i in range(1, usa_n):
        raw[i * bps - 2:i * bps] = raw[usa_off + 2 * i:usa_off + 2 * i + 2]
    return raw

def attributes(raw):
    off = struct.unpack_from("<H", raw, 0x14)[0]
    while off + 8 <= len(raw):
        typ, length = struct.unpack_from("<II", raw, off)
        if typ == 0xFFFFFFFF or length == 0:
            return
        yield typ, off
        off += length

def runs(raw, off):
    p, vcn, lcn, out = off + struct.unpack_from("<H", raw, off + 0x20)[0], struct.unpack_from("<Q", raw, off + 0x10)[0], 0, []
    while raw[p]:
        ln, lo = raw[p] & 15, raw[p] >> 4
        count = int.from_bytes(raw[p + 1:p + 1 + ln], "little")
        if lo:
            lcn += int.from_bytes(raw[p + 1 + ln:p + 1 + ln + lo], "little", signed=True)
            out.append((vcn, lcn, count))
        vcn += count
        p += 1 + ln + lo
    return out

f.seek(mft_lcn * cluster)
rec0 = fixed_up(f.read(REC))
mft_runs = next(runs(rec0, off) for typ, off in attributes(rec0) if typ == 0x80 and rec0[off + 9] == 0)
mft = bytearray()
for vcn, lcn, count in mft_runs:
    f.seek(lcn * cluster)
    mft += f.read(count * cluster)

FILETIME = 116444736000000000 + 1710496800 * 10_000_000
events, tail = [], None
for n in range(len(mft) // REC):
    raw = mft[n * REC:(n + 1) * REC]
    if raw[:4] != b"FILE":
        continue
    raw = fixed_up(raw)
    flags, seq = struct.unpack_from("<H", raw, 0x16)[0], struct.unpack_from("<H", raw, 0x10)[0]
    name = None
    for typ, off in attributes(raw):
        if typ == 0x30 and name is None:
            v = off + struct.unpack_from("<H", raw, off + 0x14)[0]
            parent = struct.unpack_from("<Q", raw, v)[0] & 0xFFFFFFFFFFFF
            name = raw[v + 0x42:v + 0x42 + 2 * raw[v + 0x40]].decode("utf-16-le")
        if typ == 0x80 and raw[off + 9] == 2 and raw[off + 8] == 1 and name == "$UsnJrnl":
            tail = [r for r in runs(raw, off)]
    if flags & 3 or name is None or name.startswith("$"):
        continue
    alive = seq - 1 if seq > 1 else 0xFFFF
    encoded = name.encode("utf-16-le")
    body = bytearray((60 + len(encoded) + 7) & ~7)
    struct.pack_into("<IHHQQqQIIIIHH", body, 0, len(body), 2, 0, n | (alive << 48), parent | (1 << 48), 0,
                     FILETIME + len(events) * 10_000, 0x80000200, 0, 0, 0x20, len(encoded), 60)
    body[60:60 + len(encoded)] = encoded
    events.append(bytes(body))
journal = b"".join(events)
vcn, lcn, count = tail[-1]
if len(journal) > count * cluster:
    raise SystemExit("the journal's tail is too small")
f.seek(lcn * cluster)
f.write(journal)
f.close()
print(f"{len(events)} delete events, {len(journal)} bytes", file=sys.stderr)
EOF
fi
mv "$WORK/image" "$IMAGE"
