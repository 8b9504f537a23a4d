#!/usr/bin/env bash
# Fails when a library includes a header of a library at its own level or above it. The levels, low
# to high; a directory of recovery-core/ that is not listed is an error, so a new library is placed
# here when it is added. Test helpers (tests/support) may be included anywhere. program/ alone links
# the back end and the page hosts.
set -euo pipefail
cd "$(dirname "$0")/.."
levels=(
  "records"
  "disk"
  "images"
  "partitions lznt1"
  "platform ntfs fat ext"
  "content"
  "windows_sources"
  "scanner"
  "recover"
  "app"
  "ui"
  "program"
)
declare -A level_of
for i in "${!levels[@]}"; do
  for lib in ${levels[$i]}; do level_of[$lib]=$i; done
done

dirs=()
for d in recovery-core/*/; do dirs+=("${d%/}"); done
dirs+=(app ui program)
bad=0
for dir in "${dirs[@]}"; do
  lib=$(basename "$dir")
  if [ -z "${level_of[$lib]+x}" ]; then
    echo "include check: $dir has no level in scripts/check_includes.sh" >&2
    bad=1
    continue
  fi
  own=${level_of[$lib]}
  # Every quoted include whose first path part names a library.
  while IFS=: read -r file line target; do
    other=${target%%/*}
    [ "$other" = "$lib" ] && continue
    [ -z "${level_of[$other]+x}" ] && continue
    if [ "${level_of[$other]}" -ge "$own" ]; then
      echo "include check: $file:$line includes \"$target\": $lib may not use $other" >&2
      bad=1
    fi
  done < <(grep -rnoE --include='*.h' --include='*.cpp' '^#include "[A-Za-z0-9_]+/[^"]+"' "$dir" |
           sed -E 's/^([^:]+):([0-9]+):#include "([^"]+)"$/\1:\2:\3/')
done
if [ "$bad" -ne 0 ]; then
  echo "include check failed" >&2
  exit 1
fi
echo "include check: every library includes only the libraries below it"
