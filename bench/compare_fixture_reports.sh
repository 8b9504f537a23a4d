#!/usr/bin/env bash
# Compares the bcx-scan reports of two builds over every fixture volume in tests/fixtures, quick and
# full (--raw-mft --signatures --full-usn), at offset 0 and at each partition of a raw disk image.
# Prints each row that one build lists and the other does not, and each row whose rating, notes,
# size or runs differ; the scan id and times are left out. A change to rows must list only the rows
# it means to change.
#
# Usage: compare_fixture_reports.sh BASE_BCX_SCAN NEW_BCX_SCAN   (from the worktree; needs jq, sfdisk)
set -uo pipefail
BASE=$1
NEW=$2
WORK=$(mktemp -d "${TMPDIR:-/tmp}/compare-fixtures.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/img"
for f in $(find tests/fixtures -name '*.img.gz' -o -name '*.vhd.gz' -o -name '*.vhdx.gz' | sort); do
    name=$(echo "${f#tests/fixtures/}" | tr / _)
    gunzip -c "$f" >"$WORK/img/${name%.gz}"
done
# One line per row: identity, then what a change may alter.
rows() {
    jq -r '((.warnings // [])[] | ["warning", .] | @tsv), ((.results // [])[] |
        [.id, .path, .quality, (.size|tostring), (.notes|join(" | ")),
         ([.data_runs[]? | "\(.byte_offset):\(.byte_len)"] | join(","))] | @tsv)' 2>/dev/null | sort
}
offsets() {
    echo 0
    sfdisk -J "$1" 2>/dev/null | jq -r '.partitiontable as $t | $t.partitions[]? |
        (.start * ($t.sectorsize // 512))' 2>/dev/null
}
runs=0
empty=0
differs=0
for img in "$WORK"/img/*; do
    for off in $(offsets "$img" | sort -un); do
        for mode in "" "--raw-mft --signatures --full-usn"; do
            "$BASE" --offset "$off" $mode "$img" 2>/dev/null | rows >"$WORK/a"
            "$NEW" --offset "$off" $mode "$img" 2>/dev/null | rows >"$WORK/b"
            runs=$((runs + 1))
            [[ -s $WORK/a || -s $WORK/b ]] || empty=$((empty + 1))
            if ! cmp -s "$WORK/a" "$WORK/b"; then
                differs=$((differs + 1))
                echo "== $(basename "$img") @$off [${mode:-quick}]: $(wc -l <"$WORK/a") -> $(wc -l <"$WORK/b") rows"
                diff "$WORK/a" "$WORK/b" | grep '^[<>]' | cut -c1-400
            fi
        done
    done
done
echo "$runs scans compared ($empty with no report on either side), $differs differ"
