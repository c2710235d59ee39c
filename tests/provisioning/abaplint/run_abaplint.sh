#!/usr/bin/env bash
# Syntax-checks the embedded ABAP sources with the pinned abaplint.
# Usage: run_abaplint.sh <dump_abap_sources executable> <work folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dump="$1"
work="$2"

# Install the locked abaplint once per lock file.
stamp="$here/node_modules/.lock-stamp"
if [ ! -x "$here/node_modules/.bin/abaplint" ] || ! cmp -s "$here/package-lock.json" "$stamp"; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$stamp"
fi

rm -rf "$work"
mkdir -p "$work/src"
cp -r "$here/stubs" "$work/stubs"
cp "$here/abaplint.json" "$work/abaplint.json"
"$dump" "$work/src"
cd "$work"
"$here/node_modules/.bin/abaplint" abaplint.json
