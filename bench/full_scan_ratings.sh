#!/usr/bin/env bash
# Quick against full scan on a big NTFS volume whose deleted files are real photos, PDFs, archives
# and databases: rows, Excellent rows and carved rows of each scan, for one or more bcx-scan builds.
# A full scan must rate the listed files as the quick scan does and carve none of them again.
#
# The volume is a copy of the user's-path benchmark image (bench/user_path_bench.sh, ~272,000
# deleted text files) with 1,200 more files written through ntfs-3g (JPEG, PNG and PDF pages drawn
# by Ghostscript, zip archives of them, SQLite databases), 900 of them then deleted. Made once.
#
# Run as root. Needs ntfs-3g, ghostscript, zip, sqlite3, jq.
# Usage: full_scan_ratings.sh BCX_SCAN [BCX_SCAN ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
DIR=/var/tmp/bcx-full-scan-ratings
BASE_IMAGE=${BCX_USER_PATH_IMAGE:-/var/tmp/bcx-user-path/userpath.img}
IMAGE=$DIR/ratings.img

make_image() {
    mkdir -p "$(dirname "$BASE_IMAGE")" "$DIR"
    bash "$here/user_path_bench.sh" "$BASE_IMAGE"
    source "$here/ntfs3g_volume.sh"
    ntfs3g_require ntfs-3g gs zip sqlite3
    ntfs3g_workdir "$DIR/.make.XXXXXX"
    mkdir -p "$WORK/files"
    cp --sparse=always "$BASE_IMAGE" "$WORK/image"
    # Pages drawn by Ghostscript, each with its own text, so no two files share their bytes.
    local i
    for i in $(seq 0 299); do
        printf '%%!PS\n/Helvetica findfont %d scalefont setfont 40 %d moveto (Holiday %04d) show\n' \
            $((20 + i % 30)) $((100 + i % 500)) "$i" >"$WORK/p.ps"
        printf '0.%d 0.3 0.%d setrgbcolor 10 10 %d %d rectfill showpage\n' $((i % 9)) $(((i * 7) % 9)) \
            $((50 + i % 200)) $((60 + i % 150)) >>"$WORK/p.ps"
        gs -q -dSAFER -dNOPAUSE -dBATCH -g$((300 + i % 400))x$((200 + i % 300)) -r72 -sDEVICE=jpeg \
            -o "$WORK/files/photo$i.jpg" "$WORK/p.ps"
        gs -q -dSAFER -dNOPAUSE -dBATCH -g$((200 + i % 100))x$((150 + i % 80)) -r72 -sDEVICE=png16m \
            -o "$WORK/files/chart$i.png" "$WORK/p.ps"
        gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o "$WORK/files/letter$i.pdf" "$WORK/p.ps"
    done
    (cd "$WORK/files" && for i in $(seq 0 149); do
        zip -q -X "album$i.zip" "photo$i.jpg" "chart$((i + 150)).png" "letter$((i * 2)).pdf"
        sqlite3 "app$i.sqlite" "CREATE TABLE t(n, v); INSERT INTO t VALUES ($i, 'row $i');"
    done)
    ntfs3g_mount "$WORK/image"
    mkdir -p "$MNT/Pictures/Holiday" "$MNT/Documents" "$MNT/Backup"
    cp "$WORK"/files/photo*.jpg "$WORK"/files/chart*.png "$MNT/Pictures/Holiday/"
    cp "$WORK"/files/letter*.pdf "$WORK"/files/app*.sqlite "$MNT/Documents/"
    cp "$WORK"/files/album*.zip "$MNT/Backup/"
    # Three of every four deleted: the rest stay in use.
    local n=0 f
    for f in "$MNT"/Pictures/Holiday/* "$MNT"/Documents/* "$MNT"/Backup/*; do
        if ((n % 4 != 0)); then rm "$f"; fi
        n=$((n + 1))
    done
    ntfs3g_unmount
    mv "$WORK/image" "$IMAGE"
}

[[ -e $IMAGE ]] || make_image
printf 'build\tscan\trows\tExcellent\tcarved\n'
for bin in "$@"; do
    for mode in quick full; do
        args=(--full-usn)
        [[ $mode == full ]] && args=(--raw-mft --signatures --full-usn)
        "$bin" "${args[@]}" "$IMAGE" 2>/dev/null | jq -r --arg b "$bin" --arg m "$mode" \
            '[$b, $m, (.results | length), ([.results[] | select(.quality == "Excellent")] | length),
              ([.results[] | select(.source == "Signature")] | length)] | @tsv'
    done
done
