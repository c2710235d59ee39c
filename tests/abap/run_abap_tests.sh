#!/usr/bin/env bash
# Transpiles the embedded ABAP sources with the ABAP Unit test classes of
# unit/ and the stubs of stubs/ to JavaScript and runs the tests under Node.
# Usage: run_abap_tests.sh unit|bridge <dump_abap_sources executable> <work folder> <build folder>
#   unit:   the test classes of RISK LEVEL HARMLESS
#   bridge: the test classes of RISK LEVEL DANGEROUS, against a real
#           quib_rev_server behind build/gwsim
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mode="$1"
dump="$2"
work="$3"
build="$4"

# Install the locked packages once per lock file; tests running at the same
# time wait for each other here.
(
  flock 9
  stamp="$here/node_modules/.lock-stamp"
  if [ ! -x "$here/node_modules/.bin/abap_transpile" ] || ! cmp -s "$here/package-lock.json" "$stamp"; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/package-lock.json" "$stamp"
  fi
) 9>"${TMPDIR:-/tmp}/quib-rev-abap-npm.lock"

rm -rf "$work"
mkdir -p "$work/src"
"$dump" "$work/src" >/dev/null
# The reports' helper classes with their tests (see reports/derive_units.sh).
"$here/reports/derive_units.sh" "$work/src" "$work/src"
ln -s "$here/node_modules" "$work/node_modules"
cat >"$work/abap_transpile.json" <<JSON
{
  "input_folder": ["src", "$here/stubs", "$here/../provisioning/abaplint/stubs", "$here/unit"],
  "input_filter": [],
  "output_folder": "output",
  "write_unit_tests": true,
  "write_source_map": false,
  "options": {
    "ignoreSyntaxCheck": false,
    "addFilenames": true,
    "addCommonJS": true,
    "unknownTypes": "runtimeError"
  }
}
JSON
cd "$work"
"$here/node_modules/.bin/abap_transpile" abap_transpile.json >transpile.log 2>&1 || { cat transpile.log; exit 1; }
case "$mode" in
  unit) exec node "$here/runner.mjs" "$work/output" harmless ;;
  bridge) exec node "$here/runner.mjs" "$work/output" dangerous "$build" "$work/bridge" ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
