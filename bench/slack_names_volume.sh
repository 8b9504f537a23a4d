#!/usr/bin/env bash
# Makes the second volume of the user's-path benchmark (user_path_bench.cpp with
# BCX_USER_PATH_VOLUME=slack-names): a 16 GiB sparse NTFS volume made by mkntfs -Q and filled through
# ntfs-3g with
#   - 2,000 folders, 40 top folders of 50 each;
#   - 600,000 small files with resident content (100-600 bytes each), 300 per folder, written in a
#     random order over the folders;
#   - 250 larger files (1-8 MiB each);
# then half of the small files of every folder are deleted (rm through the driver) in one random order
# over the whole volume, so the directories' records and index nodes keep many removed names. About
# 602,000 MFT records and 300,000 deleted files. Writes IMAGE.manifest (counts of what was written and
# deleted). Takes about ten minutes.
#
# Run as root (ntfs-3g mounts through FUSE). Needs ntfs-3g and python3.
# Usage: slack_names_volume.sh IMAGE      (does nothing when IMAGE exists)
set -euo pipefail

IMAGE=${1:?usage: slack_names_volume.sh IMAGE}

[[ -e $IMAGE ]] && exit 0
source "$(dirname "$0")/ntfs3g_volume.sh"
ntfs3g_require mkntfs ntfs-3g python3
ntfs3g_workdir "$(dirname "$IMAGE")/.slack-names.XXXXXX"

truncate -s 16G "$WORK/image"
mkntfs -Q -F -q -c 4096 -s 512 -L slacknames "$WORK/image" >"$WORK/mkntfs.log" 2>&1 || { cat "$WORK/mkntfs.log" >&2; exit 1; }

ntfs3g_mount "$WORK/image"

python3 - "$MNT" "$WORK/manifest" <<'EOF'
import os, random, sys
root, manifest = sys.argv[1], sys.argv[2]
rng = random.Random(48)

tops = ["Documents", "Projects", "Photos", "Mail", "Accounts", "Research", "Archive", "Shared"]
folders = []
for t in range(40):
    top = os.path.join(root, f"{tops[t % len(tops)]} {t:02}")
    for s in range(50):
        folders.append(os.path.join(top, f"folder {s:02}"))
for d in folders:
    os.makedirs(d)

words = ["invoice", "notes", "draft", "summary", "letter", "minutes", "budget", "report", "todo", "list",
         "contacts", "recipe", "agenda", "memo", "plan", "review"]
exts = ["txt", "md", "csv", "log", "json", "xml", "html", "ini", "cfg", "py"]
text = ("the quick brown fox jumps over the lazy dog while seven wizards quietly judge boxing "
        "matches near a frozen lake and a jolly yak packs vexing quiz boxes ").encode() * 8
per_folder = 300
small = [(f, i) for f in range(len(folders)) for i in range(per_folder)]
rng.shuffle(small)
paths = {}
for f, i in small:
    n = f * per_folder + i
    path = os.path.join(folders[f], f"{words[rng.randrange(len(words))]} {n:06}.{exts[n % len(exts)]}")
    size = rng.randint(100, 600)
    start = rng.randrange(200)
    fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
    os.write(fd, text[start:start + size])
    os.close(fd)
    paths[(f, i)] = path

block = rng.randbytes(1 << 20)
for i in range(250):
    d = folders[rng.randrange(len(folders))]
    with open(os.path.join(d, f"media {i:03}.{['jpg', 'mp4', 'pdf', 'zip'][i % 4]}"), "wb") as out:
        for k in range(rng.randint(1, 8)):
            out.write(block[k:] + block[:k])

# Half of every folder's small files, removed in one random order over the whole volume.
doomed = []
for f in range(len(folders)):
    doomed += [(f, i) for i in rng.sample(range(per_folder), per_folder // 2)]
rng.shuffle(doomed)
for key in doomed:
    os.unlink(paths[key])
with open(manifest, "w") as m:
    m.write(f"folders={len(folders)}\nsmall_files={len(small)}\nlarge_files=250\ndeleted_files={len(doomed)}\n")
EOF

ntfs3g_unmount
mv "$WORK/manifest" "$IMAGE.manifest"
mv "$WORK/image" "$IMAGE"
