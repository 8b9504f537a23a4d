#!/usr/bin/env bash
# Makes the image of the user's-path benchmark (user_path_bench.cpp): a 6 GiB sparse NTFS volume made
# by mkntfs and filled through ntfs-3g with
#   - a tree of 2,400 folders, 3 to 8 levels deep;
#   - 520,000 small files with resident content (200-650 bytes of text each) spread over the folders;
#   - 24,000 files with non-resident content (2-48 KiB each);
#   - one 1 GiB file written first, so it lies in one run, and deleted at the end;
# then every second small and non-resident file is deleted (rm through the driver), leaving about
# 272,000 deleted files among some 547,000 MFT records. Writes IMAGE.manifest (the big file's MFT
# record number and size). Takes about five minutes.
#
# Run as root (ntfs-3g mounts through FUSE). Needs ntfs-3g and python3.
# Usage: user_path_bench.sh IMAGE      (does nothing when IMAGE exists)
set -euo pipefail

IMAGE=${1:?usage: user_path_bench.sh IMAGE}

[[ -e $IMAGE ]] && exit 0
source "$(dirname "$0")/ntfs3g_volume.sh"
ntfs3g_require mkntfs ntfs-3g python3
ntfs3g_workdir "$(dirname "$IMAGE")/.user-path-bench.XXXXXX"

truncate -s 6G "$WORK/image"
mkntfs -F -q -f -c 4096 -s 512 -L userpath "$WORK/image" >"$WORK/mkntfs.log" 2>&1 || { cat "$WORK/mkntfs.log" >&2; exit 1; }

ntfs3g_mount "$WORK/image"

python3 - "$MNT" "$WORK/manifest" <<'EOF'
import os, random, sys
root, manifest = sys.argv[1], sys.argv[2]
rng = random.Random(26)

# The big file first, in 4 MiB writes of a repeating pseudo-random block.
big = os.path.join(root, "Archive", "disk-backup.bin")
os.makedirs(os.path.dirname(big))
block = rng.randbytes(4 << 20)
with open(big, "wb") as f:
    for i in range(256):
        f.write(block[i:] + block[:i])
big_record = os.stat(big).st_ino
big_size = os.stat(big).st_size

# 2,400 folders: 8 top folders, each a chain of parents 3 to 8 levels deep.
words = ["Projects", "Photos", "Reports", "Music", "Invoices", "Drafts", "Backups", "Letters", "Notes",
         "Scans", "Budget", "Clients", "Travel", "Recipes", "Papers", "Misc"]
folders = []
for i in range(2400):
    depth = 3 + i % 6
    parts = [f"{words[i % 8]}"] + [f"{words[(i >> k) % 16]}{(i * 7 + k) % 97:02}" for k in range(1, depth - 1)]
    parts.append(f"set{i:04}")
    folders.append(os.path.join(root, *parts))
for d in folders:
    os.makedirs(d, exist_ok=True)

exts = ["txt", "md", "csv", "log", "json", "xml", "html", "c", "py", "ini"]
lorem = ("the quick brown fox jumps over the lazy dog while seven wizards quietly judge boxing "
         "matches near a frozen lake and a jolly yak packs vexing quiz boxes ").encode()
small = []
for i in range(520000):
    d = folders[i % len(folders)]
    path = os.path.join(d, f"Note {i:06} {words[i % 16].lower()}.{exts[i % len(exts)]}")
    size = 200 + (i * 37) % 451
    start = (i * 13) % 100
    data = (lorem * 5)[start:start + size]
    fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
    os.write(fd, data)
    os.close(fd)
    small.append(path)
large = []
for i in range(24000):
    d = folders[(i * 11) % len(folders)]
    path = os.path.join(d, f"Picture {i:05}.{['jpg', 'png', 'pdf', 'zip'][i % 4]}")
    size = (2 + (i * 29) % 47) * 1024
    with open(path, "wb") as f:
        f.write(block[(i * 4096) % (1 << 20):][:size])
    large.append(path)

for i, p in enumerate(small):
    if i % 2 == 1:
        os.unlink(p)
for i, p in enumerate(large):
    if i % 2 == 1:
        os.unlink(p)
os.unlink(big)
with open(manifest, "w") as m:
    m.write(f"big_file_record={big_record}\nbig_file_size={big_size}\n")
EOF

ntfs3g_unmount
mv "$WORK/manifest" "$IMAGE.manifest"
mv "$WORK/image" "$IMAGE"
