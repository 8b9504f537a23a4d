#!/usr/bin/env bash
# The signature-scan benchmark with PhotoRec (package testdisk) measured in the same run.
# Makes (once) a 4 GiB image of random bytes with samples of every signature row planted at
# cluster-aligned offsets (24 of each, each unique) and its manifest, and a ZIP of 2,000 stored
# entries (about 50 MB); keeps the image in the page cache; then
#   - signature_scan_bench (Google Benchmark): our scan with 1 and with 4 workers, 3 runs each,
#     the bitmap marking every cluster free but one every 256 MiB; and the ZIP worst case;
#   - PhotoRec over the same image: one warm-up, then 3 timed runs;
# and prints medians and the exact recoveries of both (files whose format gives their end: size
# and SHA-256 equal to the planted file).
#
# Usage: bench/signature_scan_bench.sh [WORKDIR]   (default /tmp/bcx-sigbench; build/release must
# hold bench/signature_scan_bench). Needs testdisk, zip, p7zip-full, sqlite3, python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench=${BCX_BENCH_BIN:-$here/../build/release/bench/signature_scan_bench}
work=${1:-/tmp/bcx-sigbench}
img=$work/carve.img
mkdir -p "$work"

if [[ ! -e $img.json ]]; then
    echo "making $img (4 GiB) ..." >&2
    head -c 4G /dev/urandom > "$img.tmp"
    python3 - "$img.tmp" "$img.json" "$work" <<'PY'
import hashlib, json, os, random, struct, subprocess, sys, tempfile, zlib
img, manifest, work = sys.argv[1], sys.argv[2], sys.argv[3]
rng = random.Random(5)
def filler(n): return bytes(rng.choice(b'abcdefghij') for _ in range(n))
def body(n): return bytes(rng.getrandbits(8) % 0xEF + 0x10 for _ in range(n))  # 10 to FE: no FF, no 00
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
def tool_file(kind, tmp):
    a = os.path.join(tmp, 'a.bin'); open(a, 'wb').write(filler(20000))
    out = os.path.join(tmp, 'out.' + kind)
    if os.path.exists(out): os.remove(out)
    if kind == 'zip': subprocess.run(['zip', '-q', '-j', '-0', out, a], check=True)
    if kind == '7z': subprocess.run(['7z', 'a', '-bd', '-bso0', '-mx0', out, a], check=True, stdout=subprocess.DEVNULL)
    if kind == 'sqlite':
        subprocess.run(['sqlite3', out, 'PRAGMA page_size=65536; CREATE TABLE t(x); INSERT INTO t VALUES ("%s");' % filler(30000).decode()], check=True)
    return open(out, 'rb').read()
def samples(tmp):
    yield 'jpg', True, b'\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00' + body(30000) + b'\xff\xd9'
    raw = b''.join(b'\x00' + filler(300) for _ in range(100))
    yield 'png', True, (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 100, 100, 8, 2, 0, 0, 0)) +
                        chunk(b'IDAT', zlib.compress(raw, 0)) + chunk(b'IEND', b''))
    yield 'pdf', True, b'%PDF-1.4\n' + filler(30000) + b'\n%%EOF'
    yield 'zip', True, tool_file('zip', tmp)
    yield 'php', False, b'<?php echo 1;\n' + filler(20000)
    yield 'mp4', True, (struct.pack('>I', 24) + b'ftypisom' + struct.pack('>I', 512) + b'isomiso2' +
                        struct.pack('>I', 1008) + b'moov' + body(1000) + struct.pack('>I', 30008) + b'mdat' + body(30000))
    for v in (b'87a', b'89a'):
        g = b'GIF' + v + struct.pack('<HH', 40, 40) + bytes([0x81, 0, 0]) + bytes(range(12)) + bytes([0x2C, 0, 0, 0, 0, 40, 0, 40, 0, 0, 2])
        for _ in range(200): g += bytes([150]) + filler(150)
        yield 'gif', True, g + b'\x00\x3b'
    px = body(30000)
    yield 'bmp', True, b'BM' + struct.pack('<IIII', 54 + len(px), 0, 54, 40) + struct.pack('<iiHHIIiiII', 100, 100, 1, 24, 0, len(px), 0, 0, 0, 0) + px
    yield '7z', True, tool_file('7z', tmp)
    yield 'rar', False, b'Rar!\x1a\x07\x00' + body(20000)
    yield 'rar', False, b'Rar!\x1a\x07\x01\x00' + body(20000)
    yield 'sqlite', True, tool_file('sqlite', tmp)
    yield 'doc', False, b'\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1' + body(20000)
    yield 'mp3', False, b'ID3\x03\x00\x00\x00\x00\x02\x00' + filler(256) + b''.join(b'\xff\xfb\x90\x44' + body(413) for _ in range(40))
    yield 'mp3', False, b''.join(b'\xff\xfb\x90\x44' + body(413) for _ in range(40))
    yield 'mp3', False, b''.join(b'\xff\xf3\x90\x44' + body(257) for _ in range(40))
    yield 'webp', True, b'RIFF' + struct.pack('<I', 30004) + b'WEBP' + body(30000)
    yield 'avi', True, b'RIFF' + struct.pack('<I', 30004) + b'AVI ' + body(30000)
size = os.path.getsize(img)
entries = []
with tempfile.TemporaryDirectory() as tmp, open(img, 'r+b') as f:
    all_samples = []
    for round_ in range(24):
        all_samples += list(samples(tmp))
    step = (size // len(all_samples)) // 4096 * 4096
    for i, (ext, exact, data) in enumerate(all_samples):
        off = i * step + 4096
        f.seek(off); f.write(data)
        entries.append({'ext': ext, 'exact': exact, 'offset': off, 'size': len(data), 'sha256': hashlib.sha256(data).hexdigest()})
json.dump({'description': '4 GiB of random bytes with 24 unique samples of every signature row at cluster-aligned offsets', 'entries': entries}, open(manifest, 'w'), indent=0)
PY
    mv "$img.tmp" "$img"
fi
if [[ ! -e $work/big.zip ]]; then
    echo "making the 2,000-entry ZIP ..." >&2
    rm -rf "$work/zipsrc" && mkdir -p "$work/zipsrc"
    python3 -c 'import os,sys
for i in range(2000): open(os.path.join(sys.argv[1], "f%04d.bin" % i), "wb").write(os.urandom(25000))' "$work/zipsrc"
    (cd "$work/zipsrc" && zip -q -0 "$work/big.zip" ./*.bin)
    rm -rf "$work/zipsrc"
fi

cat "$img" > /dev/null  # into the page cache
uptime
echo "== Brindlecrest signature scan"
BCX_CARVE_IMAGE=$img BCX_CARVE_MANIFEST=$img.json BCX_CARVE_ZIP=$work/big.zip "$bench" \
    --benchmark_counters_tabular=true 2>&1 | tee "$work/ours.txt"

echo "== PhotoRec $(photorec /version 2>/dev/null | grep -m1 -o 'PhotoRec [0-9.]*' || true)"
python3 - "$img.json" > "$work/exact.sha" <<'PY'
import json, sys
for e in json.load(open(sys.argv[1]))['entries']:
    if e['exact']: print(e['sha256'])
PY
times=()
for run in warmup 1 2 3; do
    out=$work/photorec-$run
    rm -rf "$out" && mkdir -p "$out"
    cat "$img" > /dev/null
    start=$(date +%s.%N)
    # /log writes photorec.log into the current folder.
    (cd "$out" && photorec /log /d "$out/recup" /cmd "$img" partition_none,options,paranoid,fileopt,everything,enable,wholespace,search \
        > "$out/stdout.txt" 2>&1) || true
    end=$(date +%s.%N)
    secs=$(python3 -c "print(f'{$end - $start:.2f}')")
    exact=$(find "$out" -type f -path '*recup*' -exec sha256sum {} + 2>/dev/null | cut -d' ' -f1 | sort -u | grep -cFxf "$work/exact.sha" || true)
    files=$(find "$out" -type f -path '*recup*' | wc -l)
    echo "photorec $run: ${secs} s, $files files, $exact exact of $(wc -l < "$work/exact.sha")"
    [[ $run == warmup ]] || times+=("$secs")
    rm -rf "$out"
done
size=$(stat -c %s "$img")
python3 - "$size" "${times[@]}" <<'PY'
import statistics, sys
size = int(sys.argv[1]); t = sorted(float(x) for x in sys.argv[2:])
m = statistics.median(t)
print(f"photorec median {m:.2f} s = {size / m / 2**20:.1f} MiB/s over {size / 2**20:.0f} MiB (runs {t})")
PY
uptime
