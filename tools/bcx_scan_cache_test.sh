#!/usr/bin/env bash
# bcx-scan leaves no snapshot copies in the cache when it ends, whether the report is written or not:
# a scan of an ext4 image with small deleted files copies them while it runs (the cache folder is made
# only for a copy), and nothing of that scan is left afterwards.
# Usage: bcx_scan_cache_test.sh BCX_SCAN FIXTURES_DIR
set -euo pipefail
SCAN=$1
FIXTURES=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
gunzip -c "$FIXTURES/ext/ext4_4k.img.gz" >"$WORK/ext4.img"

# case: where the report goes, the exit status expected
for case in "report:0" "full:1"; do
    name=${case%%:*} want=${case##*:}
    export XDG_CACHE_HOME="$WORK/cache-$name"
    out="$WORK/$name.json"
    [ "$name" = full ] && out=/dev/full
    status=0
    "$SCAN" "$WORK/ext4.img" 2>"$WORK/$name.err" >"$out" || status=$?
    [ "$status" = "$want" ] || { echo "$name: exit $status, wanted $want: $(tail -n 3 "$WORK/$name.err")" >&2; exit 1; }
    snapshots="$XDG_CACHE_HOME/brindlecrest/snapshots"
    [ -d "$snapshots" ] || { echo "$name: the scan made no snapshot copies, so nothing is tested" >&2; exit 1; }
    if [ "$name" = report ]; then
        grep -q 'scan-time snapshot cached' "$out" || { echo "$name: no row was copied" >&2; exit 1; }
    fi
    left=$(find "$snapshots" -mindepth 1 -maxdepth 1 | head -n 5)
    [ -z "$left" ] || { echo "$name: left in the cache: $left ($(du -sh "$snapshots" | cut -f1))" >&2; exit 1; }
done
echo "bcx-scan removes its snapshot copies when it ends, with or without its report written"
