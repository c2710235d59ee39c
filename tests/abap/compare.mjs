// Row-by-row comparison of a DuckDB target with its SQLite source, for the
// test classes of sqlite/ (through zcl_quib_rev_compare). Both sides are read
// independently of the code under test: the source straight from SQLite, the
// target with a COPY ... TO a JSON file through Z_DUCKDB_QUERY. The source
// rows are those Open SQL shows: of a client-dependent table only the rows
// of the logon client (database.mjs). Every value
// is brought into the text ABAP shows for the field's dictionary type, and
// the two sides are compared as multisets of rows (order does not matter,
// repeated rows count).
import fs from "node:fs";
import path from "node:path";
import {clientField} from "./database.mjs";
import {findTable} from "./dictionary.mjs";

let files = 0;

const CHARLIKE = new Set(["CHAR", "CLNT", "CUKY", "LANG", "UNIT", "SSTR", "STRG", "ACCP", "LCHR"]);
const INTEGER = new Set(["INT1", "INT2", "INT4", "INT8"]);
const PACKED = new Set(["DEC", "CURR", "QUAN"]);
const BYTES = new Set(["RAW", "LRAW", "RSTR"]);

// The SQLite and DuckDB select expressions of a field, and the text of a
// value read from either side.
function column(field) {
  const name = field.fieldname;
  const lower = name.toLowerCase();
  const quoted = `"${name}"`;
  const t = field.datatype;
  if (PACKED.has(t)) {
    return {sqlite: `printf('%.${field.decimals}f', "${lower}")`, duckdb: `CAST(${quoted} AS VARCHAR)`,
      source: (v) => v, target: (v) => v};
  }
  if (CHARLIKE.has(t)) {
    return {sqlite: `"${lower}"`, duckdb: quoted, source: (v) => (v === null ? "" : String(v).replace(/ +$/, "")),
      target: (v) => v};
  }
  if (t === "NUMC") {
    return {sqlite: `"${lower}"`, duckdb: quoted,
      source: (v) => (v === null ? "0".repeat(field.leng) : String(v).padStart(field.leng, "0")), target: (v) => v};
  }
  if (INTEGER.has(t)) {
    return {sqlite: `CAST("${lower}" AS TEXT)`, duckdb: `CAST(${quoted} AS VARCHAR)`,
      source: (v) => (v === null ? "0" : v), target: (v) => v};
  }
  if (t === "DATS") {
    return {sqlite: `"${lower}"`, duckdb: `strftime(${quoted}, '%Y%m%d')`,
      source: (v) => (v === null || v === "" ? "00000000" : v), target: (v) => (v === null ? "00000000" : v)};
  }
  if (t === "TIMS") {
    return {sqlite: `"${lower}"`, duckdb: `CAST(${quoted} AS VARCHAR)`,
      source: (v) => (v === null || v === "" ? "000000" : v), target: (v) => (v === null ? null : v.replace(/:/g, ""))};
  }
  if (BYTES.has(t)) {
    return {sqlite: `upper("${lower}")`, duckdb: `hex(${quoted})`,
      source: (v) => (v === null ? "" : String(v).padEnd(t === "RAW" ? field.leng * 2 : 0, "0")), target: (v) => v};
  }
  throw new Error(`compare: no comparable text for ${name} of type ${t}`);
}

async function duckdbRows(sql) {
  const dest = abap.context.RFCDestinations["QUIB_REV"];
  const file = path.join(dest.workDir, `compare-${process.pid}-${++files}.json`);
  const importing = {ev_rows: new abap.types.String(), ev_error: new abap.types.String()};
  const copy = `COPY (${sql}) TO '${file.replace(/'/g, "''")}' (FORMAT JSON)`;
  await dest.call("Z_DUCKDB_QUERY", {exporting: {iv_sql: new abap.types.String().set(copy)}, importing});
  if (importing.ev_error.get() !== "") throw new Error(`compare: ${importing.ev_error.get()}`);
  const text = fs.readFileSync(file, "utf8");
  fs.rmSync(file);
  return text.split("\n").filter((l) => l.trim() !== "").map((l) => JSON.parse(l));
}

const show = (names, row) => `{${names.map((n, i) => `${n}=${JSON.stringify(row[i])}`).join(", ")}}`;

// Differences between the target table and the source rows matching
// `where` (SQLite's SQL), in the given columns (all of the source's when
// empty): "" when both hold the same rows.
export async function compareTables({source, target, where = "", columns = ""}) {
  const table = findTable(source.toUpperCase());
  if (table === null) throw new Error(`compare: no dictionary table ${source}`);
  const wanted = columns.split(/[\s,]+/).filter((c) => c !== "").map((c) => c.toUpperCase());
  const fields = wanted.length === 0 ? table.fields : wanted.map((w) => {
    const f = table.fields.find((x) => x.fieldname === w);
    if (f === undefined) throw new Error(`compare: ${source} has no field ${w}`);
    return f;
  });
  const cols = fields.map(column);
  const names = fields.map((f) => f.fieldname);

  const db = abap.context.databaseConnections["DEFAULT"].sqlite;
  const client = clientField(table.name);
  const conditions = [];
  if (client !== null) conditions.push(`"${client}" = '${String(abap.builtin.sy.get().mandt.get()).replace(/'/g, "''")}'`);
  if (where !== "") conditions.push(`(${where})`);
  const res = db.exec(`SELECT ${cols.map((c) => c.sqlite).join(", ")} FROM ${table.name.toLowerCase()}`
    + (conditions.length === 0 ? "" : ` WHERE ${conditions.join(" AND ")}`));
  const sourceRows = (res[0]?.values || []).map((v) => v.map((x, i) => cols[i].source(x)));
  const targetTable = target.split(".").map((p) => `"${p.replace(/"/g, "\"\"")}"`).join(".");
  const targetRows = (await duckdbRows(`SELECT ${cols.map((c, i) => `${c.duckdb} AS c${i}`).join(", ")} FROM ${targetTable}`))
    .map((r) => cols.map((c, i) => c.target(r[`c${i}`] === undefined ? null : r[`c${i}`])));

  const counts = new Map();
  for (const r of sourceRows) { const k = JSON.stringify(r); counts.set(k, (counts.get(k) || 0) + 1); }
  const extra = [];
  for (const r of targetRows) {
    const k = JSON.stringify(r);
    if (counts.get(k) > 0) counts.set(k, counts.get(k) - 1); else extra.push(r);
  }
  const missing = [];
  for (const [k, n] of counts) for (let i = 0; i < n; i++) missing.push(JSON.parse(k));
  if (missing.length === 0 && extra.length === 0) return "";
  const lines = [`${target}: ${targetRows.length} rows, source ${source}: ${sourceRows.length} rows`];
  if (missing.length > 0) {
    lines.push(`${missing.length} source row(s) missing or different in the target, first: `
      + missing.slice(0, 3).map((r) => show(names, r)).join("; "));
  }
  if (extra.length > 0) {
    lines.push(`${extra.length} target row(s) not in the source, first: `
      + extra.slice(0, 3).map((r) => show(names, r)).join("; "));
  }
  return lines.join("\n");
}

export function registerCompare() {
  globalThis.quibCompare = compareTables;
}
