#!/usr/bin/env bash
# Compares the bcx-scan reports of two builds over every NTFS fixture image, quick (metadata only),
# with the residual step and with everything (--raw-mft --signatures --full-usn); the scan id and its
# start and end times are left out. A speed or memory change to a scan step must leave them identical.
#
# Usage: compare_scan_reports.sh BASE_BCX_SCAN NEW_BCX_SCAN   (from the worktree)
set -uo pipefail
BASE=$1
NEW=$2
WORK=$(mktemp -d "${TMPDIR:-/tmp}/compare-reports.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
for f in tests/fixtures/ntfs/*.img.gz; do gunzip -c "$f" >"$WORK/$(basename "$f" .gz)"; done
norm() { jq -S 'del(.id, .started_ms, .completed_ms)'; }
failed=0
count=0
for img in "$WORK"/*.img; do
    for mode in "" "--raw-mft" "--raw-mft --signatures --full-usn"; do
        a=$("$BASE" $mode "$img" 2>/dev/null | norm)
        b=$("$NEW" $mode "$img" 2>/dev/null | norm)
        count=$((count + 1))
        if [[ -z $a || "$a" != "$b" ]]; then
            echo "differs: $(basename "$img") [${mode:-quick}]"
            failed=1
        fi
    done
done
echo "$count reports compared"
exit $failed
