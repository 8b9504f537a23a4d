# Sourced by the scripts that write a benchmark NTFS volume through ntfs-3g: the checks, a work
# folder beside the image that goes on exit (unmounting first), and the driver's mount and unmount.
# Sets WORK and MNT.

# Refuses to go on unless run as root with the named tools.
ntfs3g_require() {
    if [[ $(id -u) -ne 0 ]]; then
        echo "run as root: ntfs-3g needs FUSE" >&2
        exit 1
    fi
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install -y ntfs-3g python3)" >&2; exit 1; }
    done
}

# A work folder made from the mktemp template $1, with MNT inside it.
ntfs3g_workdir() {
    WORK=$(mktemp -d "$1")
    MNT=$WORK/mnt
    DRIVER_PID=""
    trap ntfs3g_cleanup EXIT
    mkdir -p "$MNT"
}

ntfs3g_cleanup() {
    if mountpoint -q "$MNT" 2>/dev/null; then umount "$MNT" || true; fi
    if [[ -n $DRIVER_PID ]]; then wait "$DRIVER_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}

# Mounts the volume file $1 at MNT, with the driver's options $2 if given. The driver stays in the foreground of a background job, so
# unmounting can wait until it has written everything to the image.
ntfs3g_mount() {
    ntfs-3g -o "${2:-no_detach,noatime,big_writes}" "$1" "$MNT" >"$WORK/driver.log" 2>&1 &
    DRIVER_PID=$!
    for _ in $(seq 100); do
        mountpoint -q "$MNT" && break
        sleep 0.1
    done
    mountpoint -q "$MNT" || { cat "$WORK/driver.log" >&2; exit 1; }
}

ntfs3g_unmount() {
    umount "$MNT"
    wait "$DRIVER_PID"
    DRIVER_PID=""
}
