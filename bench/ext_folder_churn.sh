#!/usr/bin/env bash
# Everyday folder steps on a kernel-mounted small ext4, then a quick scan, scored: for each SEED a
# fresh 8 MiB ext4 (1 KiB blocks, mounted commit=1) takes STEPS random steps (default 60): make a
# folder (often under a name removed before), write files, remove a folder with rm -r, rename or
# move a folder, remove one file; each step synced, most followed by a wait past the commit
# interval. Every file's bytes are its own, and every path it had is remembered. Then
# `bcx-scan IMAGE` (the user's path) lists the removed files, and the script counts:
#   unlisted  removed files no row lists (under a path the file had, or under a marked fragment)
#   foreign   rows of removed files under a folder the file was never in (no fragment note)
#   live      rows that are a live file (its path and inode)
#   fragment  rows under a marked fragment (the name of their folder is in no block left)
# Run as root from the worktree after building bcx-scan in build/release; BCX_SCAN picks another
# binary. Needs e2fsprogs and python3. Not part of the test suite.
# SCORE_ONLY=1 scores the images and models a former run left in WORKDIR again (e.g. with another
# BCX_SCAN, for a comparison on the same volumes).
# Usage: bench/ext_folder_churn.sh WORKDIR [SEED...]   (default seeds 1-6)
set -euo pipefail

WORK=${1:?usage: ext_folder_churn.sh WORKDIR [SEED...]}
shift
SEEDS=("$@")
[ ${#SEEDS[@]} -gt 0 ] || SEEDS=(1 2 3 4 5 6)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCAN=${BCX_SCAN:-$ROOT/build/release/tools/bcx-scan}
STEPS=${STEPS:-60}
mkdir -p "$WORK"
mnt=$WORK/mnt
mkdir -p "$mnt"
loop=""
release() {
    if mountpoint -q "$mnt"; then umount "$mnt"; fi
    if [ -n "$loop" ]; then losetup -d "$loop"; fi
    loop=""
}
trap release EXIT

total=(0 0 0 0 0)
for seed in "${SEEDS[@]}"; do
    img=$WORK/churn-$seed.img
    if [ -z "${SCORE_ONLY:-}" ]; then
    rm -f "$img"
    truncate -s 8M "$img"
    mke2fs -q -F -t ext4 -b 1024 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 "$img"
    loop=$(losetup -f --show "$img")
    mount -o commit=1 "$loop" "$mnt"
    python3 - "$mnt" "$seed" "$STEPS" "$WORK/churn-$seed.model.json" <<'PY'
import hashlib, json, os, random, shutil, subprocess, sys, time
mnt, seed, steps, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(seed)
NAMES = ["old", "new", "docs", "work", "pics", "tmp", "a", "b"]
files = {}      # id -> {"path": current rel path or None, "paths": [...], "inode", "removed", "name"}
folders = {"": 0}  # live folders: rel path ("" is the root) -> an id of their own
removed_names = []  # (parent, name) of removed folders, for mkdir-again
counter = [0]
# A removed file's place: the live folder (by id) it lies under and its path below it. It moves
# with that folder: a file removed with its folder, whose parent was renamed since, was in that
# parent still.
anchors = {}  # file id -> (folder id, rel)

def commit(wait=True):
    subprocess.run(["sync"], check=True)
    if wait:
        time.sleep(1.1)

def join(a, b):
    return a + "/" + b if a else b

def live_in(folder):
    pre = folder + "/" if folder else ""
    return [i for i, f in files.items() if f["path"] and f["path"].startswith(pre)]

def write(folder, count):
    for _ in range(count):
        counter[0] += 1
        k = counter[0]
        name = f"n{rng.randrange(12)}.txt"
        rel = join(folder, name)
        if os.path.exists(os.path.join(mnt, rel)):
            continue
        size = 600 + rng.randrange(5000)
        data = b"".join(hashlib.sha256(f"{seed}-{k}-{i}".encode()).digest() for i in range(size // 32 + 1))[:size]
        with open(os.path.join(mnt, rel), "wb") as f:
            f.write(data)
        files[k] = {"path": rel, "paths": [rel], "inode": os.stat(os.path.join(mnt, rel)).st_ino,
                    "removed": False, "name": name}

def mkdir(parent, name):
    rel = join(parent, name)
    if rel in folders or os.path.exists(os.path.join(mnt, rel)):
        return None
    os.mkdir(os.path.join(mnt, rel))
    counter[0] += 1
    folders[rel] = counter[0]
    return rel

def subtree(folder):
    return [f for f in folders if f == folder or f.startswith(folder + "/")]

def rm_r(folder):
    parent = folder.rpartition("/")[0]
    pid = folders[parent]
    cut = len(parent) + 1 if parent else 0
    for i in live_in(folder):
        anchors[i] = (pid, files[i]["path"][cut:])
        files[i]["removed"] = True
        files[i]["path"] = None
    gone = {folders[f]: f for f in subtree(folder)}
    for i, (fid, rel) in list(anchors.items()):
        if fid in gone:
            anchors[i] = (pid, join(gone[fid][cut:], rel))
    shutil.rmtree(os.path.join(mnt, folder))
    for f in subtree(folder):
        del folders[f]
    removed_names.append((parent, folder.rpartition("/")[2]))

def mv(folder, parent, name):
    dest = join(parent, name)
    if dest in folders or os.path.exists(os.path.join(mnt, dest)) or dest.startswith(folder + "/"):
        return
    os.rename(os.path.join(mnt, folder), os.path.join(mnt, dest))
    pre = folder + "/"
    for i in live_in(folder):
        p = dest + "/" + files[i]["path"][len(pre):]
        files[i]["path"] = p
        files[i]["paths"].append(p)
    moved = {}
    for f in subtree(folder):
        fid = folders.pop(f)
        folders[dest + f[len(folder):]] = fid
        moved[fid] = dest + f[len(folder):]
    for i, (fid, rel) in anchors.items():
        if fid in moved:
            files[i]["paths"].append(join(moved[fid], rel))

def unlink(i):
    os.unlink(os.path.join(mnt, files[i]["path"]))
    d, _, name = files[i]["path"].rpartition("/")
    anchors[i] = (folders[d], name)
    files[i]["removed"] = True
    files[i]["path"] = None

for step in range(steps):
    subs = sorted(f for f in folders if f)
    r = rng.random()
    if r < 0.2 or not subs:
        parent = rng.choice(sorted(folders)) if rng.random() < 0.5 else ""
        if parent.count("/") >= 2:
            parent = ""
        made = mkdir(parent, rng.choice(NAMES))
        if made:
            write(made, rng.randrange(1, 8))
    elif r < 0.45:
        write(rng.choice(subs), rng.randrange(1, 6))
    elif r < 0.65:
        rm_r(rng.choice(subs))
        commit(wait=False)  # a removal's blocks are not yet free to take
    elif r < 0.75:
        if removed_names:
            parent, name = rng.choice(removed_names)
            if parent == "" or parent in folders:
                made = mkdir(parent, name)
                if made:
                    write(made, rng.randrange(1, 5))
    elif r < 0.87:
        f = rng.choice(subs)
        parent = rng.choice(sorted(folders))
        if parent != f and not parent.startswith(f + "/") and parent.count("/") < 2:
            mv(f, parent, rng.choice(NAMES))
    else:
        live = [i for i, f in files.items() if f["path"]]
        if live:
            unlink(rng.choice(live))
    commit()
json.dump({"files": files}, open(out, "w"))
PY
    release
    fi
    XDG_CACHE_HOME=$WORK/cache "$SCAN" "$img" > "$WORK/churn-$seed.report.json" 2>/dev/null || true
    read -r -a counts <<<"$(python3 - "$WORK/churn-$seed.model.json" "$WORK/churn-$seed.report.json" "$img" "$seed" <<'PY'
import hashlib, json, sys
model = json.load(open(sys.argv[1]))["files"]
image, seed = open(sys.argv[3], "rb"), sys.argv[4]
rows = [r for r in json.load(open(sys.argv[2])).get("results", []) if not r["id"].startswith("ext-dir-")]
FRAG = "Parent directory chain is incomplete; original path may be a fragment"
win = lambda p: "\\" + p.replace("/", "\\")
removed = [f for f in model.values() if f["removed"]]
live = {(win(f["path"]), f["inode"]): k for k, f in model.items() if f["path"]}
def bytes_of(r):
    out = b""
    for run in r.get("data_runs", []):
        if run.get("byte_offset") is None:
            return None
        image.seek(run["byte_offset"])
        out += image.read(run["byte_len"])
    return out if out else None
def made(k, size):  # as the churn wrote file k
    return b"".join(hashlib.sha256(f"{seed}-{k}-{i}".encode()).digest() for i in range(size // 32 + 1))[:size]
def is_live(r):
    # A removed file can have had the very path and inode a live file has now: its bytes tell.
    k = live.get((r["path"], r.get("record_number")))
    if k is None:
        return False
    got = bytes_of(r)
    return got is None or got == made(k, len(got))
def fragment(r):
    return any(FRAG in n for n in r.get("notes", []))
def owns(f, r):
    if r.get("record_number") != f["inode"] or r["name"] != f["name"]:
        return False
    return fragment(r) or r["path"] in {win(p) for p in f["paths"]}
unlisted = sum(1 for f in removed if not any(owns(f, r) for r in rows))
foreign = live_rows = frags = 0
for r in rows:
    if is_live(r):
        live_rows += 1
    elif fragment(r):
        frags += 1
    elif not any(owns(f, r) for f in removed):
        foreign += 1
        print(f"foreign: {r['path']} (inode {r.get('record_number')})", file=sys.stderr)
print(len(removed), unlisted, foreign, live_rows, frags)
PY
)"
    echo "seed $seed: ${counts[0]} removed files; unlisted ${counts[1]}, foreign ${counts[2]}, live ${counts[3]}, fragment ${counts[4]}"
    for k in 0 1 2 3 4; do total[$k]=$((total[k] + counts[k])); done
done
echo "all seeds: ${total[0]} removed files; unlisted ${total[1]}, foreign ${total[2]}, live ${total[3]}, fragment ${total[4]}"
