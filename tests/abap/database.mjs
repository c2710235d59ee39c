// The database behind the transpiled Open SQL of the "sqlite" test run: an
// in-memory SQLite through @abaplint/database-sqlite. The transpiler calls
// setup() (its setup hook, see run_abap_tests.sh) with the CREATE TABLE
// statements it derived from the dictionary files; this fills the test
// tables from sqlite/data.sql.
//
// Five differences from the plain driver make it behave more like the
// database interface of an SAP system:
// - Client handling. A table whose first key field is of type CLNT is
//   client-dependent, and Open SQL works on the rows of the logon client
//   (sy-mandt) only: a SELECT (also a join, a subquery, a dynamic FROM, an
//   aggregate, OPEN CURSOR) reads each such table as the subquery of its
//   rows of that client, under the table's name or the statement's alias;
//   INSERT, MODIFY, UPDATE and DELETE with a work area or an internal table
//   write the logon client whatever the client field of the rows holds;
//   UPDATE ... SET and DELETE ... WHERE change only rows of that client. A
//   SELECT that says CLIENT SPECIFIED reads every client (patch_generated.mjs
//   marks it); a write that says it stops the run there.
// - The test tables that play database or CDS views (VIEWS) get no primary
//   key: a view's key fields are declared, not enforced, so its rows may
//   repeat them, or hold NULL in them (outer joins).
// - ABAP SQL accepts numeric literals only as whole numbers; a dynamic
//   condition that holds one with a decimal point outside quotes is refused
//   with CX_SY_DYNAMIC_OSQL_SYNTAX, as the SAP kernel refuses it.
// - Large numbers (a DEC(21,7) time stamp) reach packed fields exactly
//   (exactNumbers below).
// - A table buffer of this application server (table_buffer.mjs): a test
//   may buffer a table, and reads that do not say BYPASSING BUFFER see its
//   rows as they were then while another application server changes them.
import {SQLiteDatabaseClient} from "@abaplint/database-sqlite";
import fs from "node:fs";
import path from "node:path";
import {findTable} from "./dictionary.mjs";
import {bufferHandling} from "./table_buffer.mjs";

const HERE = path.dirname(new URL(import.meta.url).pathname);

// Test tables of ddic/ that stand for views whose declared keys repeat or
// are NULL.
const VIEWS = ["zqr_clientkey", "zqr_docview", "zqr_joinview"];

// The SQL text with its quoted texts blanked out, and its quoted
// identifiers too unless `keepIdentifiers`; every character keeps its place.
function blanked(sql, keepIdentifiers = false) {
  let plain = "";
  let quote = null;
  for (let i = 0; i < sql.length; i++) {
    const ch = sql[i];
    const keep = keepIdentifiers && (quote === "\"" || (quote === null && ch === "\""));
    if (quote !== null) {
      if (ch === quote) quote = null;
    } else if (ch === "'" || ch === "\"" || ch === "`") {
      quote = ch;
    } else {
      plain += ch;
      continue;
    }
    plain += keep ? ch : " ";
  }
  return plain;
}

// A number with a decimal point outside quoted texts and identifiers.
export function decimalLiteral(sql) {
  const m = /(?:^|[^\w.])(-?\d+\.\d+)/.exec(blanked(sql));
  return m ? m[1] : null;
}

// ---- client handling ----------------------------------------------------

const clientFields = new Map();

// The client field (lower case) of a client-dependent table, else null.
export function clientField(table) {
  const name = String(table).trim().replace(/^"|"$/g, "").toLowerCase();
  if (!clientFields.has(name)) {
    const first = findTable(name.toUpperCase())?.fields[0];
    clientFields.set(name, first !== undefined && first.keyflag === "X" && first.datatype === "CLNT"
      ? first.fieldname.toLowerCase() : null);
  }
  return clientFields.get(name);
}

const logonClient = () => String(abap.builtin.sy.get().mandt.get());
const quoted = (text) => `'${text.replace(/'/g, "''")}'`;

// A SELECT that reads every client-dependent table it names (after FROM or
// JOIN) only in the logon client.
export function inLogonClient(sql) {
  const plain = blanked(sql, true);
  let out = "";
  let last = 0;
  for (const m of plain.matchAll(/\b(FROM|JOIN)(\s+)("[^"]+")(\s+AS\s+(?:"[^"]+"|\w+))?/gi)) {
    const field = clientField(m[3]);
    if (field === null) continue;
    const at = m.index + m[1].length + m[2].length;
    const rows = `(SELECT * FROM ${m[3]} WHERE "${field}" = ${quoted(logonClient())})`;
    out += sql.slice(last, at) + rows + (m[4] === undefined ? ` AS ${m[3]}` : "");
    last = at + m[3].length;
  }
  return out + sql.slice(last);
}

// The condition of an UPDATE or DELETE of `table`, for the logon client.
// A condition on the client field (the runtime and the transpiler write
// UPDATE and DELETE with a work area as one, with the work area's client)
// names the logon client instead.
function whereInLogonClient(table, where) {
  const field = clientField(table);
  let own = inLogonClient(where || "");
  if (field === null) return own;
  const client = `"${field}" = ${quoted(logonClient())}`;
  const plain = blanked(own, true);
  const named = new RegExp(`(?:"${field}"|\\b${field}\\b)\\s*=\\s*'(?:[^']|'')*'`, "gi");
  own = own.replace(named, (match, at) => (plain[at] !== " " ? client : match));
  return own.trim() === "" ? client : `(${own}) AND ${client}`;
}

// The columns and values of an INSERT into `table`, in the logon client
// whatever the work area's client field holds (or when it has none).
function valuesInLogonClient(table, columns, values) {
  const field = clientField(table);
  if (field === null) return {columns, values};
  const at = columns.findIndex((c) => c.toLowerCase() === field);
  if (at < 0) return {columns: [...columns, field], values: [...values, quoted(logonClient())]};
  return {columns, values: values.map((v, i) => (i === at ? quoted(logonClient()) : v))};
}

function clientHandling(db) {
  const select = db.select.bind(db);
  db.select = (options) => (options.clientSpecified ? select(options)
    : select({...options, select: inLogonClient(options.select)}));
  const openCursor = db.openCursor.bind(db);
  db.openCursor = (options) => (options.clientSpecified ? openCursor(options)
    : openCursor({...options, select: inLogonClient(options.select)}));
  const insert = db.insert.bind(db);
  db.insert = (options) => insert({...options, ...valuesInLogonClient(options.table, options.columns, options.values)});
  const update = db.update.bind(db);
  db.update = (options) => update({...options, where: whereInLogonClient(options.table, options.where)});
  const remove = db.delete.bind(db);
  db.delete = (options) => remove({...options, where: whereInLogonClient(options.table, options.where)});
}

export async function setup(abap, schemas, insert) {
  const db = new SQLiteDatabaseClient();
  abap.context.databaseConnections["DEFAULT"] = db;
  await db.connect();
  const views = new Set(VIEWS);
  for (const statement of schemas.sqlite) {
    const name = /^CREATE TABLE '([^']+)'/.exec(statement)?.[1];
    db.sqlite.run(views.has(name) ? statement.replace(/, PRIMARY KEY\([^)]*\)\);$/, ");") : statement);
  }
  // Rows the transpiler derives from the objects (TADIR entries); they name
  // columns that the dictionary stubs leave out, so some cannot be stored.
  for (const statement of insert) {
    try { db.sqlite.run(statement); } catch { /* a column the stub lacks */ }
  }
  db.sqlite.exec(fs.readFileSync(path.join(HERE, "sqlite", "data.sql"), "utf8"));

  // The buffer under the client handling: a buffered client-dependent
  // table is read in the logon client too. Only this connection has it
  // (its copies are temporary tables of this connection): a background
  // job reads past it, as one on another application server would.
  bufferHandling(db);
  sapDatabaseInterface(db);
}

// The differences from the plain driver listed at the top.
function sapDatabaseInterface(db) {
  clientHandling(db);
  const select = db.select.bind(db);
  db.select = async (options) => {
    const literal = decimalLiteral(options.select);
    if (literal !== null) {
      const message = `numeric literal ${literal} with decimal places: ABAP SQL needs it as a character literal`;
      const cx = abap.Classes["CX_SY_DYNAMIC_OSQL_SYNTAX"];
      if (cx === undefined) throw new Error(message);
      throw await new cx().constructor_({sqlmsg: new abap.types.String().set(message)});
    }
    return exactNumbers(await select(options));
  };
}

// A connection of its own for background jobs (jobs.mjs), to the same
// database: a job runs in another work process, which sees the rows its
// starter has committed and none it has only written. SQLite keeps the two
// connections apart as any database does (a write of the job waits for
// nothing: it fails while the starter holds an open write). Made once and
// kept: closing a connection here would remove the database's file.
let jobClient = null;

export function jobDatabase() {
  const main = abap.context.databaseConnections["DEFAULT"];
  if (main?.sqlite === undefined) return null;
  if (jobClient === null) {
    jobClient = new SQLiteDatabaseClient();
    jobClient.sqlite = secondConnection(main.sqlite);
    sapDatabaseInterface(jobClient);
  }
  return jobClient;
}

// A second connection to the file of an open sql.js database: the driver
// names the file from Math.random, and opens an existing file as it is.
function secondConnection(sqlite) {
  const number = Number(sqlite.filename.slice("dbfile_".length));
  const random = Math.random;
  Math.random = () => (number + 0.5) / 0xffffffff;
  try {
    const second = new sqlite.constructor();
    if (second.filename !== sqlite.filename) throw new Error(`second connection opened ${second.filename}`);
    return second;
  } finally {
    Math.random = random;
  }
}

// The runtime scales a number read into a packed field as a double
// (value * 10^decimals), which loses digits beyond 2^53: a DEC(21,7) time
// stamp 20261217100000 would read as 20261217099999.9987712. SAP's database
// interface delivers packed values exactly, so such numbers are handed over
// as their shortest decimal text, which the runtime converts exactly.
export function exactNumbers(result) {
  for (const row of result.rows) {
    for (const [name, value] of Object.entries(row)) {
      if (typeof value === "number" && Math.abs(value) * 1e7 > Number.MAX_SAFE_INTEGER) row[name] = String(value);
    }
  }
  return result;
}
