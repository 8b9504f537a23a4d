# Shared by the bcx-scan bench scripts (sourced): the median of numbers on standard input, a quick
# scan timed five times, how long a scan takes to end once interrupted, and the loop device and
# mount a script leaves behind when it ends early.
# The sourcing script sets WORK (its work folder) and SCAN (the bcx-scan to time); `mnt` and `loop`
# name its mount point and the loop device it holds ("" when none).

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

measure() {  # IMAGE: "seconds peak_kib rows"
    local i
    export XDG_CACHE_HOME=$WORK/cache
    for i in 1 2 3 4 5; do
        /usr/bin/time -f "%e %M" -o "$WORK/time.out" "$SCAN" "$1" > "$WORK/report.json" 2>/dev/null || true
        printf '%s %s\n' "$(cat "$WORK/time.out")" \
            "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["results"]))' "$WORK/report.json" 2>/dev/null || echo failed)"
    done > "$WORK/runs.txt"
    printf '%s s, peak %s KiB, rows %s\n' "$(cut -d' ' -f1 "$WORK/runs.txt" | median)" \
        "$(cut -d' ' -f2 "$WORK/runs.txt" | median)" "$(cut -d' ' -f3 "$WORK/runs.txt" | sort -u | tr '\n' ' ')"
}

stop_latency() {  # IMAGE: seconds from SIGINT to the scan's end
    local pid start end
    XDG_CACHE_HOME=$WORK/cache "$SCAN" "$1" > /dev/null 2>&1 &
    pid=$!
    sleep 0.3
    start=$(date +%s.%N)
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" || true
    end=$(date +%s.%N)
    python3 -c "print(f'{$end - $start:.2f} s')"
}

release_loop() {
    if mountpoint -q "$mnt"; then umount "$mnt"; fi
    if [ -n "$loop" ]; then losetup -d "$loop"; fi
}
