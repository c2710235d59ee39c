#!/usr/bin/env bash
# Transpiles the embedded ABAP sources with the ABAP Unit test classes of
# unit/ (or sqlite/), the stubs of stubs/ and the dictionary of ddic/ to
# JavaScript, patches what the transpiler leaves out (patch_generated.mjs)
# and runs the tests under Node.
# Usage: run_abap_tests.sh unit|bridge|sqlite <dump_abap_sources executable> <work folder> <build folder>
#   unit:   the test classes of unit/ of RISK LEVEL HARMLESS
#   bridge: the test classes of unit/ of RISK LEVEL DANGEROUS, against a real
#           quib_rev_server behind build/gwsim
#   sqlite: the test classes of sqlite/, with their Open SQL served by an
#           in-memory SQLite filled from sqlite/data.sql (database.mjs), against
#           a real quib_rev_server behind build/gwsim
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

case "$mode" in
  unit|bridge) tests="$here/unit"; setup="" ;;
  sqlite) tests="$here/sqlite"
    setup=", \"setup\": {\"filename\": \"$here/database.mjs\", \"preFunction\": \"setup\"}" ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

rm -rf "$work"
mkdir -p "$work/src"
"$dump" "$work/src" >/dev/null
# The reports' helper classes with their tests (see reports/derive_units.sh);
# the SQLite run has tests of its own for them.
if [ "$mode" != sqlite ]; then "$here/reports/derive_units.sh" "$work/src" "$work/src"
else "$here/reports/derive_units.sh" "$work/src" "$work/src" "$here/reports/sqlite"; fi
ln -s "$here/node_modules" "$work/node_modules"
dictionary="$here/ddic:$here/../provisioning/abaplint/stubs"
cat >"$work/abap_transpile.json" <<JSON
{
  "input_folder": ["src", "$here/stubs", "$here/ddic", "$here/../provisioning/abaplint/stubs", "$tests"],
  "input_filter": [],
  "output_folder": "output",
  "write_unit_tests": true,
  "write_source_map": false,
  "options": {
    "ignoreSyntaxCheck": false,
    "addFilenames": true,
    "addCommonJS": true,
    "unknownTypes": "runtimeError"$setup
  }
}
JSON
cd "$work"
"$here/node_modules/.bin/abap_transpile" abap_transpile.json >transpile.log 2>&1 || { cat transpile.log; exit 1; }
node "$here/patch_generated.mjs" "$work/src" "$work/output/project" "$tests" >patch.log
export QUIB_ABAP_DDIC="$dictionary"
case "$mode" in
  unit) exec node "$here/runner.mjs" "$work/output" harmless ;;
  bridge) exec node "$here/runner.mjs" "$work/output" dangerous "$build" "$work/bridge" ;;
  sqlite) exec node "$here/runner.mjs" "$work/output" any "$build" "$work/bridge" ;;
esac
