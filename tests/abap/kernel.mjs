// Kernel shims for the transpiled ABAP: the two kernel classes the runtime
// asks for and does not bring along.
// - KERNEL_CREATE_DATA_HANDLE: CREATE DATA ... TYPE HANDLE for the
//   descriptions of the RTTI stubs (elementary types, also character,
//   numeric text and byte fields of a fixed length as described by
//   describe_by_name of a dictionary field; flat structures; standard
//   tables).
// - KERNEL_CALL_TRANSFORMATION: the identity transformation between one
//   internal table named DATA and binary sXML, in both directions, as the
//   ABAP stack does it: asXML texts per type, byte values as binary chunks,
//   the byte format of the server's codec (BXML magic, name table, tokens,
//   chunked texts). Like the ABAP stack it leaves out the trailing zero
//   bytes of a fixed-length byte field.

function instance(ref) {
  return typeof ref?.get === "function" ? ref.get() : ref;
}

function typeFromDescription(ref) {
  const d = instance(ref);
  const kind = d.type_kind.get();
  switch (kind) {
    case "I": case "b": case "s": return new abap.types.Integer();
    case "8": return new abap.types.Integer8();
    case "F": return new abap.types.Float();
    case "D": return new abap.types.Date();
    case "T": return new abap.types.Time();
    case "g": return new abap.types.String();
    case "y": return new abap.types.XString();
    case "P": return new abap.types.Packed({length: d.length.get(), decimals: d.decimals.get()});
    // Fixed lengths: characters for C and N, bytes for X.
    case "C": return new abap.types.Character(Math.max(1, d.length.get()), {});
    case "N": return new abap.types.Numc({length: Math.max(1, d.length.get())});
    case "X": return new abap.types.Hex({length: Math.max(1, d.length.get())});
    case "u": {
      const fields = {};
      for (const c of d.components.array()) {
        fields[c.get().name.get().toLowerCase()] = typeFromDescription(c.get().type);
      }
      return new abap.types.Structure(fields);
    }
    case "h":
      return new abap.types.Table(typeFromDescription(d.line), {
        withHeader: false, keyType: "DEFAULT",
        primaryKey: {name: "primary_key", type: "STANDARD", isUnique: false, keyFields: []},
        secondary: [],
      });
    default:
      throw new Error(`kernel shim: no type for kind ${kind}`);
  }
}

// ---- binary sXML -------------------------------------------------------

const PREAMBLE = Buffer.concat([
  Buffer.from("BXML"),
  Buffer.from([0x3F, 3]), Buffer.from("VER"), Buffer.from([3]), Buffer.from("0.7"),
  Buffer.from([0x3F, 3]), Buffer.from("ENC"), Buffer.from([5]), Buffer.from("utf-8"),
  Buffer.from([0x2B, 3]), Buffer.from("asx"),
  Buffer.from([0x2B, 26]), Buffer.from("http://www.sap.com/abapxml"),
  Buffer.from([0x3A, 2, 3]),
  Buffer.from([0x2B, 4]), Buffer.from("abap"), Buffer.from([0x3C, 4, 2]),
  Buffer.from([0x2B, 7]), Buffer.from("version"), Buffer.from([0x40, 5, 1, 0x41, 3]), Buffer.from("1.0"),
  Buffer.from([0x2B, 6]), Buffer.from("values"), Buffer.from([0x3C, 6, 2]),
  Buffer.from([0x2B, 4]), Buffer.from("DATA"), Buffer.from([0x3C, 7, 1]),
]);

function pushLength(out, v) {
  if (v < 0x80) { out.push(v); return; }
  const bytes = [];
  let lead;
  if (v < 0x800) lead = [0xC0, 1];
  else if (v <= 0xFFFF) lead = [0xE0, 2];
  else if (v <= 0x1FFFFF) lead = [0xF0, 3];
  else if (v <= 0x3FFFFFF) lead = [0xF8, 4];
  else lead = [0xFC, 5];
  for (let i = 0; i < lead[1]; i++) { bytes.unshift(0x80 | (v & 0x3F)); v = Math.floor(v / 64); }
  out.push(lead[0] | v, ...bytes);
}

function pushIndex(out, index) {
  if (index < 128) out.push(index);
  else out.push(0xC0 | (index >> 6), 0x80 | (index & 0x3F));
}

function pushChunks(out, bytes, token) {
  let at = 0;
  while (at < bytes.length) {
    let end = Math.min(bytes.length, at + 1024);
    while (token === 0x54 && end < bytes.length && (bytes[end] & 0xC0) === 0x80) end++;
    out.push(token);
    pushLength(out, end - at);
    for (let i = at; i < end; i++) out.push(bytes[i]);
    at = end;
  }
}

const pad = (n, w) => String(n).padStart(w, "0");

function isBytes(value) {
  const v = value instanceof abap.types.FieldSymbol ? value.getPointer() : value;
  return v instanceof abap.types.XString || v instanceof abap.types.Hex;
}

// The asXML text of one ABAP value; byte values go as binary chunks.
function asxml(value) {
  const v = value instanceof abap.types.FieldSymbol ? value.getPointer() : value;
  if (v instanceof abap.types.Date) {
    const s = v.get();
    return `${s.slice(0, 4)}-${s.slice(4, 6)}-${s.slice(6, 8)}`;
  }
  if (v instanceof abap.types.Time) {
    const s = v.get();
    return `${s.slice(0, 2)}:${s.slice(2, 4)}:${s.slice(4, 6)}`;
  }
  if (v instanceof abap.types.Character) return v.getTrimEnd();
  if (v instanceof abap.types.Packed) return v.toFixed(v.getDecimals());
  return String(v.get());
}

function writeTable(table) {
  const out = [...PREAMBLE];
  const rows = table.array();
  rows.forEach((row, r) => {
    const fields = Object.entries(row.get());
    if (r === 0) out.push(0x2B, 4, ...Buffer.from("item"));
    out.push(0x3C, 8, 1);
    fields.forEach(([name, value], i) => {
      if (r === 0) {
        const n = Buffer.from(name.toUpperCase());
        out.push(0x2B, n.length, ...n);
      }
      out.push(0x3C);
      pushIndex(out, 9 + i);
      out.push(1);
      if (isBytes(value)) {
        const v = value instanceof abap.types.FieldSymbol ? value.getPointer() : value;
        let bytes = Buffer.from(v.get(), "hex");
        // As the ABAP stack writes a fixed-length byte field: without its
        // trailing zero bytes (a byte string keeps them).
        if (v instanceof abap.types.Hex) {
          let end = bytes.length;
          while (end > 0 && bytes[end - 1] === 0) end--;
          bytes = bytes.subarray(0, end);
        }
        if (bytes.length > 0) pushChunks(out, bytes, 0x42);
      } else {
        const text = Buffer.from(asxml(value));
        if (text.length > 0) pushChunks(out, text, 0x54);
      }
      out.push(0x3E);
    });
    out.push(0x3E);
  });
  out.push(0x3E, 0x3E, 0x3E);
  return Buffer.from(out);
}

function readLength(buf, at) {
  const lead = buf[at++];
  if (lead < 0x80) return [lead, at];
  let count;
  let value;
  if ((lead & 0xE0) === 0xC0) { count = 1; value = lead & 0x1F; }
  else if ((lead & 0xF0) === 0xE0) { count = 2; value = lead & 0x0F; }
  else if ((lead & 0xF8) === 0xF0) { count = 3; value = lead & 0x07; }
  else if ((lead & 0xFC) === 0xF8) { count = 4; value = lead & 0x03; }
  else if ((lead & 0xFE) === 0xFC) { count = 5; value = lead & 0x01; }
  else throw new Error("sXML: bad chunk-length lead byte");
  for (let i = 0; i < count; i++) value = value * 64 + (buf[at++] & 0x3F);
  return [value, at];
}

// Rows of a binary sXML table document: arrays of [name, text or null].
function readRows(buf) {
  if (buf.length < 4 || buf.subarray(0, 4).toString() !== "BXML") throw new Error("sXML: missing BXML magic");
  const names = [];
  const stack = [];
  const rows = [];
  let pending = null;
  let row = [];
  let at = 4;
  while (at < buf.length) {
    const token = buf[at++];
    if (token === 0x2B) {
      const len = buf[at++];
      pending = buf.subarray(at, at + len).toString();
      at += len;
    } else if (token === 0x3C) {
      let index = buf[at++];
      if (index >= 0x80) index = ((index & 0x3F) << 6) | (buf[at++] & 0x3F);
      at++;
      if (pending !== null) { names[index] = pending; pending = null; }
      stack.push({name: names[index], text: null, binary: false});
      if (stack.length === 4) row = [];
    } else if (token === 0x3E) {
      if (stack.length === 5) row.push([stack[4].name, stack[4].text, stack[4].binary]);
      if (stack.length === 4) rows.push(row);
      stack.pop();
    } else if (token === 0x3F) {
      at += 1 + buf[at];
      at += 1 + buf[at];
    } else if (token === 0x40) {
      at += 4 + buf[at + 3];
      pending = null;
    } else if (token === 0x3A) {
      at += 2;
      pending = null;
    } else if (token === 0x54 || token === 0x42) {
      const parts = [];
      at--;
      while (at < buf.length && buf[at] === token) {
        let len;
        [len, at] = readLength(buf, at + 1);
        parts.push(buf.subarray(at, at + len));
        at += len;
      }
      if (stack.length > 0) {
        const top = stack[stack.length - 1];
        top.binary = token === 0x42;
        top.text = top.binary ? Buffer.concat(parts).toString("hex").toUpperCase() : Buffer.concat(parts).toString();
      }
    }
  }
  return rows;
}

// One asXML text (or the hex digits of a binary chunk) into an ABAP field.
function setFromAsxml(field, text, binary) {
  if (text === null) { field.clear(); return; }
  if (binary) { field.set(text); return; }
  if (field instanceof abap.types.Date) field.set(text.replace(/-/g, ""));
  else if (field instanceof abap.types.Time) field.set(text.replace(/:/g, ""));
  else if (field instanceof abap.types.XString || field instanceof abap.types.Hex) {
    field.set(Buffer.from(text, "base64").toString("hex").toUpperCase());
  } else field.set(text);
}

function fillTable(table, buf) {
  table.clear();
  for (const cells of readRows(buf)) {
    const row = table.getRowType().clone();
    const fields = row.get();
    for (const [name, text, binary] of cells) {
      const field = fields[name.toLowerCase()];
      if (field !== undefined) setFromAsxml(field, text, binary);
    }
    table.append(row);
  }
}

export function registerKernel() {
  abap.Classes["KERNEL_CREATE_DATA_HANDLE"] = {
    call: async ({handle, dref}) => { dref.assign(typeFromDescription(handle)); },
  };
  abap.Classes["KERNEL_CALL_TRANSFORMATION"] = {
    call: async (input) => {
      if (input.name.toLowerCase() !== "id") throw new Error(`kernel shim: transformation ${input.name}`);
      if (input.resultXML && input.source?.data) {
        const table = input.source.data instanceof abap.types.FieldSymbol
          ? input.source.data.getPointer() : input.source.data;
        instance(input.resultXML).output.set(writeTable(table).toString("hex").toUpperCase());
        return;
      }
      if (input.sourceXML && input.result?.data) {
        const table = input.result.data instanceof abap.types.FieldSymbol
          ? input.result.data.getPointer() : input.result.data;
        const bytes = Buffer.from(instance(input.sourceXML).if_sxml_reader$input.get(), "hex");
        fillTable(table, bytes);
        return;
      }
      throw new Error("kernel shim: only the identity transformation of DATA to or from sXML");
    },
  };
}

export const preambleLength = PREAMBLE.length;
