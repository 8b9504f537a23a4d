#!/usr/bin/env bash
# Compares the bcx-scan reports of two builds over every NTFS fixture image, quick (metadata only),
# with the residual step and with everything (--raw-mft --signatures --full-usn); the scan id and its
# start and end times are left out. A speed or memory change to a scan step must leave them identical.
# Further images (a benchmark volume) are compared too, quick only unless BCX_COMPARE_ALL_MODES=1:
# their reports run to hundreds of megabytes, so every report goes through a file.
#
# Usage: compare_scan_reports.sh BASE_BCX_SCAN NEW_BCX_SCAN [IMAGE...]   (from the worktree)
set -uo pipefail
BASE=$1
NEW=$2
shift 2
WORK=$(mktemp -d "${TMPDIR:-/tmp}/compare-reports.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
for f in tests/fixtures/ntfs/*.img.gz; do gunzip -c "$f" >"$WORK/$(basename "$f" .gz)"; done
norm() { jq -S 'del(.id, .started_ms, .completed_ms)'; }
failed=0
count=0
compare() {
    local img=$1 mode=$2
    "$BASE" $mode "$img" 2>/dev/null | norm >"$WORK/a.json"
    "$NEW" $mode "$img" 2>/dev/null | norm >"$WORK/b.json"
    count=$((count + 1))
    if [[ ! -s $WORK/a.json ]] || ! cmp -s "$WORK/a.json" "$WORK/b.json"; then
        echo "differs: $(basename "$img") [${mode:-quick}]"
        failed=1
    fi
}
all_modes=("" "--raw-mft" "--raw-mft --signatures --full-usn")
for img in "$WORK"/*.img; do
    for mode in "${all_modes[@]}"; do compare "$img" "$mode"; done
done
for img in "$@"; do
    if [[ ${BCX_COMPARE_ALL_MODES:-0} == 1 ]]; then
        for mode in "${all_modes[@]}"; do compare "$img" "$mode"; done
    else
        compare "$img" ""
    fi
done
echo "$count reports compared"
exit $failed
