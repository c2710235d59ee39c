// The ABAP Dictionary as far as the transpiled sources ask it, served from
// the abapGit files of the tables (tests/abap/ddic and the abaplint stubs):
// - DDIF_FIELDINFO_GET: the field list (DFIES) of a table or view, with the
//   dictionary's data types, lengths, decimals and key flags. As in SAP the
//   name must be given in upper case; an unknown name raises NOT_FOUND.
// - KERNEL_DESCRIBE_BY_NAME: the kernel side of cl_abap_typedescr=>
//   describe_by_name (tests/abap/stubs) for a field "TAB-FIELD": its ABAP
//   type kind, length (characters for C and N, bytes for X and P) and
//   decimals, taken from the types the transpiler built for the table.
import fs from "node:fs";
import path from "node:path";

const HERE = path.dirname(new URL(import.meta.url).pathname);

// The folders that hold dictionary files: QUIB_ABAP_DDIC (separated by
// ":"), else the two folders of the project.
export function dictionaryFolders() {
  const given = process.env.QUIB_ABAP_DDIC;
  if (given) return given.split(":").filter((f) => f !== "");
  return [path.join(HERE, "ddic"), path.join(HERE, "..", "provisioning", "abaplint", "stubs")];
}

const tag = (xml, name) => (new RegExp(`<${name}>([^<]*)</${name}>`).exec(xml) || [])[1] || "";

// One TABL file: name, table class and the fields in dictionary order.
export function readTable(file) {
  const xml = fs.readFileSync(file, "utf8");
  const head = /<DD02V>([\s\S]*?)<\/DD02V>/.exec(xml)?.[1] || "";
  const fields = [];
  for (const m of xml.matchAll(/<DD03P>([\s\S]*?)<\/DD03P>/g)) {
    fields.push({
      fieldname: tag(m[1], "FIELDNAME"), keyflag: tag(m[1], "KEYFLAG"), datatype: tag(m[1], "DATATYPE"),
      leng: Number(tag(m[1], "LENG") || 0), decimals: Number(tag(m[1], "DECIMALS") || 0),
      inttype: tag(m[1], "INTTYPE"), intlen: Number(tag(m[1], "INTLEN") || 0), ddtext: tag(m[1], "DDTEXT"),
    });
  }
  return {name: tag(head, "TABNAME"), tabclass: tag(head, "TABCLASS"), fields};
}

// The definition of a table by its name, or null.
export function findTable(name) {
  for (const folder of dictionaryFolders()) {
    const file = path.join(folder, name.toLowerCase() + ".tabl.xml");
    if (fs.existsSync(file)) return readTable(file);
  }
  return null;
}

function classic(name) {
  const e = new Error(name);
  e.classic = name;
  return e;
}

// ABAP type kind, length and decimals of a runtime type.
function kindOf(t) {
  const T = abap.types;
  if (t instanceof T.Character) return {kind: "C", length: t.getLength(), decimals: 0};
  if (t instanceof T.Numc) return {kind: "N", length: t.getLength(), decimals: 0};
  if (t instanceof T.Integer8) return {kind: "8", length: 8, decimals: 0};
  if (t instanceof T.Integer) return {kind: "I", length: 4, decimals: 0};
  if (t instanceof T.Packed) return {kind: "P", length: t.getLength(), decimals: t.getDecimals()};
  if (t instanceof T.Date) return {kind: "D", length: 8, decimals: 0};
  if (t instanceof T.Time) return {kind: "T", length: 6, decimals: 0};
  if (t instanceof T.Hex) return {kind: "X", length: t.getLength(), decimals: 0};
  if (t instanceof T.Float) return {kind: "F", length: 8, decimals: 0};
  if (t instanceof T.XString) return {kind: "y", length: 0, decimals: 0};
  if (t instanceof T.String) return {kind: "g", length: 0, decimals: 0};
  return null;
}

function describeField(name) {
  const [tab, field, rest] = name.trim().toUpperCase().split("-");
  if (!tab || !field || rest !== undefined) return null;
  const entry = abap.DDIC[tab];
  if (entry === undefined || entry.objectType !== "TABL") return null;
  const type = entry.type().get()[field.toLowerCase()];
  return type === undefined ? null : kindOf(type);
}

export function registerDictionary() {
  abap.FunctionModules["DDIF_FIELDINFO_GET"] = async ({exporting, tables}) => {
    const tab = exporting.tabname.get().trimEnd();
    const table = tab === tab.toUpperCase() ? findTable(tab) : null;
    if (table === null || table.fields.length === 0) throw classic("NOT_FOUND");
    const target = tables.dfies_tab;
    target.clear();
    table.fields.forEach((f, i) => {
      const row = target.getRowType().clone();
      const r = row.get();
      r.tabname.set(tab);
      r.fieldname.set(f.fieldname);
      r.langu.set(exporting.langu ? exporting.langu.get() : "E");
      r.position.set(String(i + 1).padStart(4, "0"));
      r.leng.set(f.leng);
      r.intlen.set(f.intlen);
      r.decimals.set(f.decimals);
      r.datatype.set(f.datatype);
      r.inttype.set(f.inttype);
      r.keyflag.set(f.keyflag);
      r.fieldtext.set(f.ddtext);
      target.append(row);
    });
  };
  abap.Classes["KERNEL_DESCRIBE_BY_NAME"] = {describeField};
}
