#!/usr/bin/env bash
# bcx-scan stopped by SIGTERM or SIGINT while it scans leaves no snapshot copies in the cache, and
# one that starts after a scan was ended by SIGKILL removes the copies that scan left, but never a
# folder whose owner still runs. The scanned image is an ext4 image with small deleted files grown
# to 4 GiB of free space (sparse), so that its signature pass is still running when the signal lands.
# Usage: bcx_scan_signals_test.sh BCX_SCAN FIXTURES_DIR
set -euo pipefail
SCAN=$1
FIXTURES=$2
command -v resize2fs >/dev/null || { echo "resize2fs is not installed" >&2; exit 77; }
WORK=$(mktemp -d)
KEEPER=
trap '[ -z "$KEEPER" ] || kill "$KEEPER" 2>/dev/null; rm -rf "$WORK"' EXIT
gunzip -c "$FIXTURES/ext/ext4_4k.img.gz" >"$WORK/ext4.img"
cp "$WORK/ext4.img" "$WORK/large.img"
resize2fs -f "$WORK/large.img" 4G >/dev/null 2>&1

# The first copy the running scan of pid $1 made under cache $2; fails once that scan has ended.
wait_for_copy() {
    local pid=$1 snapshots=$2/brindlecrest/snapshots copy
    for _ in $(seq 1200); do
        copy=$(find "$snapshots" -mindepth 2 -type f ! -name .owner 2>/dev/null | head -n 1)
        [ -n "$copy" ] && { echo "$copy"; return 0; }
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# Starts a scan of the large image with cache $1 and returns once it has copied a file.
start_scan() {
    export XDG_CACHE_HOME=$1
    "$SCAN" --signatures "$WORK/large.img" >"$1.json" 2>"$1.err" &
    PID=$!
    COPY=$(wait_for_copy "$PID" "$1") || { echo "$1: the scan made no copy while running: $(tail -n 3 "$1.err")" >&2; exit 1; }
}

for sig in TERM INT; do
    start_scan "$WORK/cache-$sig"
    kill -s "$sig" "$PID"
    status=0
    wait "$PID" || status=$?
    grep -qi 'stopped' "$WORK/cache-$sig.err" ||
        { echo "SIG$sig: the scan was not stopped (exit $status): $(tail -n 2 "$WORK/cache-$sig.err")" >&2; exit 1; }
    left=$(find "$XDG_CACHE_HOME/brindlecrest/snapshots" -mindepth 1 -maxdepth 1 | head -n 5)
    [ -z "$left" ] || { echo "SIG$sig: left in the cache: $left" >&2; exit 1; }
done

# A scan ended by SIGKILL leaves its folder; a folder owned by a running process stands beside it.
start_scan "$WORK/cache-KILL"
kill -s KILL "$PID"
wait "$PID" 2>/dev/null || true
orphan=$(dirname "$COPY")
[ -d "$orphan" ] || { echo "KILL: the killed scan left nothing, so nothing is tested" >&2; exit 1; }
sleep 600 &
KEEPER=$!
stat=$(</proc/$KEEPER/stat)
fields=(${stat##*) })  # field 22, the start time, is the 20th after the command name
kept="$XDG_CACHE_HOME/brindlecrest/snapshots/scan-1"
mkdir "$kept"
echo "$KEEPER ${fields[19]}" >"$kept/.owner"
"$SCAN" "$WORK/ext4.img" >/dev/null 2>"$WORK/after.err" || { echo "the next scan failed: $(tail -n 3 "$WORK/after.err")" >&2; exit 1; }
[ ! -e "$orphan" ] || { echo "KILL: the next scan kept the killed scan's copies in $orphan" >&2; exit 1; }
[ -f "$kept/.owner" ] || { echo "KILL: the next scan removed a running process's folder" >&2; exit 1; }
echo "bcx-scan stopped by SIGTERM or SIGINT leaves no copies; the next scan removes what a killed one left"
