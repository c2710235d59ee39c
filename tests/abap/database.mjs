// The database behind the transpiled Open SQL of the "sqlite" test run: an
// in-memory SQLite through @abaplint/database-sqlite. The transpiler calls
// setup() (its setup hook, see run_abap_tests.sh) with the CREATE TABLE
// statements it derived from the dictionary files; this fills the test
// tables from sqlite/data.sql.
//
// Three differences from the plain driver make it behave more like the
// database interface of an SAP system:
// - The test tables that play database or CDS views (VIEWS) get no primary
//   key: a view's key fields are declared, not enforced, so its rows may
//   repeat them, or hold NULL in them (outer joins).
// - ABAP SQL accepts numeric literals only as whole numbers; a dynamic
//   condition that holds one with a decimal point outside quotes is refused
//   with CX_SY_DYNAMIC_OSQL_SYNTAX, as the SAP kernel refuses it.
// - Large numbers (a DEC(21,7) time stamp) reach packed fields exactly
//   (exactNumbers below).
import {SQLiteDatabaseClient} from "@abaplint/database-sqlite";
import fs from "node:fs";
import path from "node:path";

const HERE = path.dirname(new URL(import.meta.url).pathname);

// Test tables of ddic/ that stand for views whose declared keys repeat or
// are NULL.
const VIEWS = ["zqr_clientkey", "zqr_docview", "zqr_joinview"];

// A number with a decimal point outside quoted texts and identifiers.
export function decimalLiteral(sql) {
  let plain = "";
  let quote = null;
  for (const ch of sql) {
    if (quote !== null) {
      if (ch === quote) quote = null;
      plain += " ";
    } else if (ch === "'" || ch === "\"" || ch === "`") {
      quote = ch;
      plain += " ";
    } else {
      plain += ch;
    }
  }
  const m = /(?:^|[^\w.])(-?\d+\.\d+)/.exec(plain);
  return m ? m[1] : null;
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
