// The table buffer of the application server the tests run on, for the
// "sqlite" test run. In an SAP system, Open SQL reads a buffered table from
// the buffer of its own application server unless the statement says
// BYPASSING BUFFER; a change made on another application server reaches
// that buffer only at the next buffer synchronisation, so a read through
// the buffer may still see a row that was deleted there. Changes made
// through this server invalidate its buffer at once.
//
// `globalThis.tableBuffer`, for tests:
// - load(table): the table is buffered here from now on, holding its rows
//   as they are now;
// - elsewhere(sql): runs SQL on the database as another application server
//   would: the buffer here keeps what it holds.
// A SELECT or OPEN CURSOR that does not say BYPASSING BUFFER
// (patch_generated.mjs marks those that do) reads a buffered table from the
// buffer; an INSERT, UPDATE, MODIFY or DELETE of it through Open SQL ends
// its buffering. The runner empties the buffer after every test method.

// The SQLite table that holds the buffered rows of `table` (lower case).
const copyOf = (table) => `buffer$${table}`;

export const tableBuffer = {
  db: null,
  tables: new Set(),
  load(table) {
    const name = String(table).trim().toLowerCase();
    this.drop(name);
    this.db.sqlite.run(`CREATE TEMP TABLE "${copyOf(name)}" AS SELECT * FROM "${name}"`);
    this.tables.add(name);
  },
  elsewhere(sql) {
    this.db.sqlite.run(sql);
  },
  drop(name) {
    if (!this.tables.delete(name)) return;
    this.db.sqlite.run(`DROP TABLE IF EXISTS temp."${copyOf(name)}"`);
  },
  reset() {
    for (const name of [...this.tables]) this.drop(name);
  },
};

// A SELECT that reads every buffered table it names (after FROM or JOIN)
// from the buffer, under its own name or the statement's alias.
export function throughBuffer(sql) {
  if (tableBuffer.tables.size === 0) return sql;
  return sql.replace(/\b(FROM|JOIN)(\s+)"([^"]+)"(\s+AS\s+(?:"[^"]+"|\w+))?/gi, (all, word, space, table, alias) => {
    const name = table.toLowerCase();
    if (!tableBuffer.tables.has(name)) return all;
    return `${word}${space}"${copyOf(name)}"${alias ?? ` AS "${table}"`}`;
  });
}

// Installs the buffer under the database client's reads and writes.
export function bufferHandling(db) {
  tableBuffer.db = db;
  globalThis.tableBuffer = tableBuffer;
  for (const read of ["select", "openCursor"]) {
    const original = db[read].bind(db);
    db[read] = (options) => (options.bypassingBuffer ? original(options)
      : original({...options, select: throughBuffer(options.select)}));
  }
  for (const write of ["insert", "update", "delete", "modify"]) {
    if (typeof db[write] !== "function") continue;
    const original = db[write].bind(db);
    db[write] = (options) => {
      tableBuffer.drop(String(options.table ?? "").trim().replace(/^"|"$/g, "").toLowerCase());
      return original(options);
    };
  }
}
