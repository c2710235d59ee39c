#!/usr/bin/env bash
# Writes one test program per report that has unit tests here: the report's
# helper classes (the lines between "* ---- pure helpers: begin ----" and
# "* ---- pure helpers: end ----") followed by the test classes of
# <report>.units.abap. A report itself cannot be loaded under Node (its
# selection screen has no runtime there), its helpers can.
# Usage: derive_units.sh <folder with <report>.prog.abap> <output folder> [<folder of the units>]
# The units are those of this folder (unit and bridge runs) unless another
# folder is given (sqlite/ for the SQLite run).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sources="$1"
out="$2"
units_dir="${3:-$here}"
mkdir -p "$out"
for units in "$units_dir"/*.units.abap; do
  report="$(basename "$units" .units.abap)"
  source="$sources/$report.prog.abap"
  if [ ! -f "$source" ]; then
    echo "derive_units: $source is missing" >&2
    exit 1
  fi
  begin="$(grep -c '^\* ---- pure helpers: begin ----$' "$source" || true)"
  end="$(grep -c '^\* ---- pure helpers: end ----$' "$source" || true)"
  if [ "$begin" != 1 ] || [ "$end" != 1 ]; then
    echo "derive_units: $source needs exactly one pure-helpers block" >&2
    exit 1
  fi
  program="${report}_u"
  {
    echo "REPORT $program."
    sed -n '/^\* ---- pure helpers: begin ----$/,/^\* ---- pure helpers: end ----$/p' "$source"
    cat "$units"
  } >"$out/$program.prog.abap"
  cat >"$out/$program.prog.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<abapGit version="v1.0.0" serializer="LCL_OBJECT_PROG" serializer_version="v1.0.0">
 <asx:abap xmlns:asx="http://www.sap.com/abapxml" version="1.0">
  <asx:values>
   <PROGDIR>
    <NAME>${program^^}</NAME>
    <SUBC>1</SUBC>
    <FIXPT>X</FIXPT>
    <UCCHECK>X</UCCHECK>
   </PROGDIR>
  </asx:values>
 </asx:abap>
</abapGit>
XML
done
