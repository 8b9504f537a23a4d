#!/usr/bin/env bash
# The ext benchmarks, with the peers measured in the same run:
#  1. the ext pass on an ext4 image of 20,000 folders and 200,000 entries, half of them removed with
#     debugfs rm, beside `fls -r -d` (sleuthkit) on the same image (entries per second);
#  2. building the journal copy map over a 64 MiB journal (page-cached image);
#  3. files recovered exactly from the fixture images, beside `ext4magic -m` and `tsk_recover -e`.
# Run as root from the worktree after building bcx-scan and ext_journal_bench in build/release.
# Needs e2fsprogs, sleuthkit, ext4magic, GNU time and python3. Prints medians of five runs.
# Usage: bench/ext_scan_bench.sh WORKDIR
set -euo pipefail

WORK=${1:?usage: ext_scan_bench.sh WORKDIR}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
mkdir -p "$WORK"
FOLDERS=20000
PER_FOLDER=9  # 20,000 folders + 180,000 files = 200,000 entries

# --- 1. The image: made with mke2fs -d (no mount), half of the files then removed with debugfs rm.
IMG=$WORK/tree.img
if [[ ! -e $IMG ]]; then
    rm -rf "$WORK/tree"
    python3 - "$WORK/tree" "$FOLDERS" "$PER_FOLDER" <<'PY'
import os, sys
root, folders, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(folders):
    p = os.path.join(root, f"d{d // 100:03d}", f"f{d:05d}") if d >= 200 else os.path.join(root, f"d{d:03d}")
    os.makedirs(p, exist_ok=True)
    for f in range(per):
        with open(os.path.join(p, f"file-{f}.txt"), "w") as out:
            out.write(f"{d}-{f}\n")
PY
    truncate -s 2G "$IMG.tmp"
    mke2fs -q -F -t ext4 -b 4096 -N 262144 -d "$WORK/tree" "$IMG.tmp"
    # debugfs rm of every other file: about 100,000 removed entries.
    python3 - "$WORK/tree" > "$WORK/rm.cmd" <<'PY'
import os, sys
root = sys.argv[1]
n = 0
for dirpath, _, files in os.walk(root):
    for f in sorted(files):
        n += 1
        if n % 2 == 0:
            print(f'rm "/{os.path.relpath(os.path.join(dirpath, f), root)}"')
PY
    debugfs -w -f "$WORK/rm.cmd" "$IMG.tmp" >/dev/null 2>&1
    mv "$IMG.tmp" "$IMG"
    rm -rf "$WORK/tree"
fi
ENTRIES=$((FOLDERS + FOLDERS * PER_FOLDER))
cat "$IMG" > /dev/null  # page cache, for both tools alike

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
time_runs() {  # COMMAND...: five wall-clock seconds, median
    local i
    for i in 1 2 3 4 5; do
        /usr/bin/time -f %e "$@" >/dev/null 2>>"$WORK/time.err" || true
        tail -1 "$WORK/time.err"
    done | median
}
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)"
ours=$(time_runs "$BUILD/tools/bcx-scan" --fs ext4 "$IMG")
peer=$(time_runs fls -r -d -f ext4 "$IMG")
rows=$("$BUILD/tools/bcx-scan" --fs ext4 "$IMG" 2>/dev/null | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["results"]))')
peer_rows=$(fls -r -d -f ext4 "$IMG" | wc -l)
python3 - "$ENTRIES" "$ours" "$peer" "$rows" "$peer_rows" <<'PY'
import sys
n, ours, peer, rows, peer_rows = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
print(f"pass (bcx-scan, whole scan): median {ours:.2f} s, {n / ours:,.0f} entries/s, {rows} rows")
print(f"fls -r -d:                   median {peer:.2f} s, {n / peer:,.0f} entries/s, {peer_rows} lines")
PY

# --- 2. The journal copy map over a 64 MiB journal.
JIMG=$WORK/journal64.img
if [[ ! -e $JIMG ]]; then
    truncate -s 512M "$JIMG"
    mke2fs -q -F -t ext4 -b 4096 -J size=64 "$JIMG"
fi
cat "$JIMG" > /dev/null
"$BUILD/bench/ext_journal_bench" "$JIMG" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

# --- 3. Files recovered exactly: ours (the rows' runs read back), ext4magic -m and tsk_recover -e.
exact_ours() {  # IMAGE MANIFEST
    "$BUILD/tools/bcx-scan" --fs ext4 "$1" 2>/dev/null | python3 -c '
import hashlib, json, sys
image, manifest = sys.argv[1], json.load(open(sys.argv[2]))
want = {e["sha256"] for e in manifest["entries"] if e["sha256"]}
rows = json.load(sys.stdin)["results"]
exact = named = 0
with open(image, "rb") as f:
    for r in rows:
        h = hashlib.sha256()
        for run in r.get("data_runs", []):
            f.seek(run["byte_offset"]); h.update(f.read(run["byte_len"]))
        if r.get("data_runs") and h.hexdigest() in want:
            exact += 1
print(exact)' "$1" "$2"
}
exact_dir() {  # DIR MANIFEST: files under DIR whose hash is in the manifest (each hash once)
    python3 -c '
import hashlib, json, os, sys
want = {e["sha256"] for e in json.load(open(sys.argv[2]))["entries"] if e["sha256"]}
got = set()
for dp, _, fs in os.walk(sys.argv[1]):
    for f in fs:
        p = os.path.join(dp, f)
        if os.path.isfile(p):
            h = hashlib.sha256(open(p, "rb").read()).hexdigest()
            if h in want: got.add(h)
print(len(got))' "$1" "$2"
}
for name in ext3_4k ext3_kernel ext4_kernel; do
    img=$WORK/$name.img
    gzip -dc "$ROOT/tests/fixtures/ext/$name.img.gz" > "$img"
    manifest=$ROOT/tests/fixtures/ext/$name.json
    total=$(python3 -c 'import json,sys; print(sum(1 for e in json.load(open(sys.argv[1]))["entries"] if e["sha256"]))' "$manifest")
    rm -rf "$WORK/magic-$name" "$WORK/tsk-$name"
    ext4magic "$img" -m -d "$WORK/magic-$name" >/dev/null 2>&1 || true
    tsk_recover -e "$img" "$WORK/tsk-$name" >/dev/null 2>&1 || true
    echo "$name: $total deleted files; exact: ours $(exact_ours "$img" "$manifest"), ext4magic -m $(exact_dir "$WORK/magic-$name" "$manifest"), tsk_recover -e $(exact_dir "$WORK/tsk-$name" "$manifest")"
done
