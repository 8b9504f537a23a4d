#!/usr/bin/env bash
# The carving benchmark on the user's path, with PhotoRec (package testdisk) in the same run.
# Makes (once) a 4 GiB NTFS volume (mkntfs -Q, 4 KiB clusters) whose free space is pseudo-random
# bytes holding about 2,000 planted files at 4 KiB-aligned offsets: real files of every signature
# row made by tests/fixtures/carving/make_planted_space.sh (MP3s of hundreds of frames, with and
# without ID3 tags; JPEGs with and without an EXIF thumbnail; PDFs ending in LF and CR LF; a .docx;
# ...), longer MP3s by lame, and files of other formats (WAV, text, HTML, CSV) that no row knows;
# writes a manifest. Then, 3 times in turn, with the image in the page cache:
#   - ours: bench/carving_user_path.mjs, a full scan with only signature scanning through the real
#     host (open_disk_image, list_image_partitions, start_scan_prepared, get_scan_progress until
#     Completed), then the report's rows against the manifest;
#   - PhotoRec: photorec /cmd IMAGE partition_none,options,paranoid,fileopt,everything,enable,
#     wholespace,search, into a temporary folder;
# and prints the medians, the speed ratio, the rows per planted file and the exact ends of both
# (ours: a row at the planted offset with the planted size; PhotoRec: a file named for the planted
# sector with the planted SHA-256).
#
# Usage: bench/carving_user_path.sh [WORKDIR]   (default /tmp/bcx-carve-path; build/release must hold
# program/brindlecrest). Needs ntfs-3g, testdisk, lame, ghostscript, libimage-exiftool-perl, netpbm, webp,
# zip, p7zip-full, sqlite3, python3 and node.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:-/tmp/bcx-carve-path}
img=$work/volume.img
mkdir -p "$work"

if [[ ! -e $img.json ]]; then
    echo "making $img (4 GiB) ..." >&2
    rm -rf "$work/pool" && mkdir -p "$work/pool"
    bash "$here/../tests/fixtures/carving/make_planted_space.sh" --files "$work/pool"
    (cd "$work/pool" &&
     lame --quiet -m m -b 128 --cbr --resample 44.1 a.wav long1.mp3 &&
     lame --quiet -m j -b 96 --cbr --add-id3v2 --tt 'Long song' --ti plain.jpg a.wav long2.mp3 &&
     rm -f long.wav && python3 -c '
import wave
r = wave.open("a.wav", "rb"); frames = r.readframes(r.getnframes()); p = r.getparams(); r.close()
w = wave.open("long.wav", "wb"); w.setparams(p); w.writeframes(frames * 3); w.close()' &&
     lame --quiet -m m -b 128 --cbr --resample 44.1 long.wav long3.mp3 && rm long.wav)
    truncate -s 4G "$img.tmp"
    mkntfs -Q -F -q -s 512 -c 4096 -L carve "$img.tmp" 2>/dev/null
    ntfscat "$img.tmp" '$Bitmap' > "$work/bitmap.bin"
    python3 - "$img.tmp" "$work/bitmap.bin" "$work/pool" "$img.json" <<'PY'
import hashlib, json, os, random, sys
img, bitmap_path, pool, manifest = sys.argv[1:5]
cluster = 4096
bits = open(bitmap_path, 'rb').read()
size = os.path.getsize(img)
clusters = size // cluster
def free(c): return not (bits[c // 8] >> (c % 8)) & 1
rng = random.Random(35)
known = {'jpg', 'png', 'pdf', 'zip', 'docx', 'gif', 'bmp', '7z', 'sqlite', 'webp', 'avi', 'mp4', 'mp3'}
files = []
for n in sorted(os.listdir(pool)):
    ext = n.rsplit('.', 1)[1]
    files.append((n, 'zip' if ext == 'docx' else ext, ext in known, open(os.path.join(pool, n), 'rb').read()))
# Formats no row knows.
words = b'the carved text of a deleted note, line after line, with numbers 0123456789 and words. '
files.append(('note.txt', 'txt', False, words * 60))
files.append(('page.html', 'html', False, b'<!DOCTYPE html><html><body>' + words * 40 + b'</body></html>\n'))
files.append(('table.csv', 'csv', False, b''.join(b'%d,%d,row %d\n' % (i, i * i, i) for i in range(800))))
weights = {'mp3': 2, 'jpg': 3, 'wav': 1, 'txt': 1, 'html': 1, 'csv': 1}
pool_list = [f for f in files for _ in range(weights.get(f[1], 1))]
# Random free space, allocated clusters kept as mkntfs wrote them.
block = 64 << 20
with open(img, 'r+b') as f:
    for start in range(0, size, block):
        f.seek(start)
        data = bytearray(f.read(block))
        noise = rng.randbytes(len(data))
        c0 = start // cluster
        for i in range(len(data) // cluster):
            if free(c0 + i):
                data[i * cluster:(i + 1) * cluster] = noise[i * cluster:(i + 1) * cluster]
        f.seek(start)
        f.write(data)
    entries = []
    target = 2000
    step = clusters // target
    for k in range(target):
        n, ext, exact, data = pool_list[rng.randrange(len(pool_list))]
        c = k * step + rng.randrange(step // 2)
        need = (len(data) + cluster - 1) // cluster + 1
        if not all(free(c + i) for i in range(need)):
            continue
        off = c * cluster
        f.seek(off)
        f.write(data)
        entries.append({'name': n, 'ext': ext, 'exact': exact, 'offset': off, 'size': len(data),
                        'sha256': hashlib.sha256(data).hexdigest()})
json.dump({'description': '4 GiB NTFS (mkntfs -Q), random free space, planted files', 'entries': entries},
          open(manifest, 'w'), indent=0)
print(len(entries), 'files planted,', sum(e['exact'] for e in entries), 'with a length rule', file=sys.stderr)
PY
    mv "$img.tmp" "$img"
fi

python3 - "$img.json" > "$work/exact.txt" <<'PY'
import json, sys
for e in json.load(open(sys.argv[1]))['entries']:
    if e['exact']: print(e['offset'] // 512, e['sha256'])
PY
ours=()
theirs=()
ours_cpu=()
theirs_cpu=()
uptime
for run in 1 2 3; do
    cat "$img" > /dev/null
    line=$(node "$here/carving_user_path.mjs" "$img" "$img.json")
    echo "ours $run: $line"
    ours+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["seconds"])' "$line")")
    ours_cpu+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["cpu_seconds"])' "$line")")

    out=$(mktemp -d "$work/photorec.XXXXXX")
    cat "$img" > /dev/null
    start=$(date +%s.%N)
    (cd "$out" && /usr/bin/time -f '%U %S' -o "$out/cpu.txt" photorec /log /d "$out/recup" /cmd "$img" \
        partition_none,options,paranoid,fileopt,everything,enable,wholespace,search > "$out/stdout.txt" 2>&1) || true
    end=$(date +%s.%N)
    cpu=$(awk '{printf "%.2f", $1 + $2}' "$out/cpu.txt")
    secs=$(python3 -c "print(f'{$end - $start:.2f}')")
    files=$(find "$out" -type f -path '*recup*' | wc -l)
    exact=$(python3 - "$out" "$work/exact.txt" <<'PY'
import hashlib, os, re, sys
want = dict(line.split() for line in open(sys.argv[2]))
hit = 0
for root, _, names in os.walk(sys.argv[1]):
    for n in names:
        m = re.match(r'f(\d+)', n)
        key = m and str(int(m.group(1)))
        if key in want and hashlib.sha256(open(os.path.join(root, n), 'rb').read()).hexdigest() == want[key]:
            hit += 1
print(hit)
PY
)
    echo "photorec $run: {\"seconds\": $secs, \"cpu_seconds\": $cpu, \"files\": $files, \"exact\": $exact, \"exact_of\": $(wc -l < "$work/exact.txt")}"
    theirs+=("$secs")
    theirs_cpu+=("$cpu")
    rm -rf "$out"
done
uptime
python3 - "${ours[@]}" "${theirs[@]}" "${ours_cpu[@]}" "${theirs_cpu[@]}" <<'PY'
import statistics, sys
v = [float(x) for x in sys.argv[1:]]
ours, theirs = statistics.median(v[0:3]), statistics.median(v[3:6])
ours_cpu, theirs_cpu = statistics.median(v[6:9]), statistics.median(v[9:12])
print(f"median wall: ours {ours:.2f} s, photorec {theirs:.2f} s, ours is {theirs / ours:.1f}x photorec's speed")
print(f"median processor time: ours {ours_cpu:.2f} s, photorec {theirs_cpu:.2f} s ({theirs_cpu / ours_cpu:.1f}x)")
PY
