// Data clusters in database tables, which the runtime leaves out:
// EXPORT ... TO DATABASE tab(ar) ID id, IMPORT ... FROM DATABASE tab(ar) ID
// id and DELETE FROM DATABASE tab(ar) ID id (patch_generated.mjs turns the
// statements into calls of KERNEL_DATA_CLUSTER). A cluster is one row of the
// table (INDX layout: client, RELID = area, SRTFD = ID, SRTF2 = 0) whose
// CLUSTD holds the exported values (JSON, as hex), so tests see the entries
// with Open SQL. sy-subrc of IMPORT and DELETE: 0 found, 4 not found. EXPORT
// and DELETE write in the caller's transaction: a background job, which has
// a connection of its own, sees an export once it is committed.
function db() {
  return abap.context.databaseConnections["DEFAULT"].sqlite;
}

// A write is part of the caller's database transaction, as EXPORT and
// DELETE FROM DATABASE are: seen by others once committed.
async function writing() {
  await abap.context.databaseConnections["DEFAULT"].beginTransaction?.();
}

function key(table, area, id) {
  const srtfd = String(id.get()).trimEnd();
  // SRTFD holds 22 characters; a longer ID would be cut and could name
  // another cluster.
  if (srtfd.length > 22) throw new Error(`data cluster ID longer than 22 characters: ${srtfd}`);
  return {table: table.toLowerCase(), mandt: abap.builtin.sy.get().mandt.get(), relid: area.toUpperCase(), srtfd};
}

function plain(value) {
  const v = typeof value.getPointer === "function" ? value.getPointer() : value;
  const raw = v.get();
  return typeof raw === "bigint" ? raw.toString() : raw;
}

async function exportCluster({table, area, id, values}) {
  const k = key(table, area, id);
  const data = {};
  for (const [name, value] of Object.entries(values)) data[name.toLowerCase()] = plain(value);
  const hex = Buffer.from(JSON.stringify(data)).toString("hex").toUpperCase();
  await writing();
  db().run(`DELETE FROM ${k.table} WHERE mandt = ? AND relid = ? AND srtfd = ?`, [k.mandt, k.relid, k.srtfd]);
  db().run(`INSERT INTO ${k.table} (mandt, relid, srtfd, srtf2, clustr, clustd) VALUES (?, ?, ?, 0, ?, ?)`,
    [k.mandt, k.relid, k.srtfd, hex.length / 2, hex]);
  abap.builtin.sy.get().subrc.set(0);
}

async function importCluster({table, area, id, values}) {
  const k = key(table, area, id);
  const res = db().exec(`SELECT clustd FROM ${k.table} WHERE mandt = ? AND relid = ? AND srtfd = ?`,
    [k.mandt, k.relid, k.srtfd]);
  if (res.length === 0 || res[0].values.length === 0) {
    abap.builtin.sy.get().subrc.set(4);
    return;
  }
  const data = JSON.parse(Buffer.from(res[0].values[0][0], "hex").toString());
  for (const [name, target] of Object.entries(values)) {
    if (data[name.toLowerCase()] !== undefined) target.set(data[name.toLowerCase()]);
  }
  abap.builtin.sy.get().subrc.set(0);
}

async function deleteCluster({table, area, id}) {
  const k = key(table, area, id);
  await writing();
  db().run(`DELETE FROM ${k.table} WHERE mandt = ? AND relid = ? AND srtfd = ?`, [k.mandt, k.relid, k.srtfd]);
  const changed = db().exec("SELECT changes()")[0].values[0][0];
  abap.builtin.sy.get().subrc.set(changed > 0 ? 0 : 4);
}

export function registerDataCluster() {
  abap.Classes["KERNEL_DATA_CLUSTER"] = {exportCluster, importCluster, deleteCluster};
}
