// Puts back, in the JavaScript that @abaplint/transpiler-cli generated, the
// ABAP statements it drops or cannot translate, as calls of the kernel shims
// (async_rfc.mjs, jobs.mjs, data_cluster.mjs). Every patch is matched to its
// ABAP statement in the source; a statement that cannot be matched or
// translated stops the run, so nothing is silently left out.
//
// 1. CALL FUNCTION ... STARTING NEW TASK t DESTINATION d CALLING m ON END OF
//    TASK: the transpiler emits a plain synchronous destination call without
//    the task and the callback. The patch adds `task`, `calling` (the method
//    m of the caller) and `receiving` (the names that m takes with RECEIVE
//    RESULTS), found through the call's source line.
//    RECEIVE RESULTS: the transpiler drops its EXCEPTIONS clause; the patch
//    hands it over (`exceptions`: name -> number, `messages`: name -> the
//    MESSAGE field), matched to the statements in source order.
// 2. SUBMIT prog WITH p = v ... VIA JOB j NUMBER n AND RETURN ("Submit,
//    transpiler todo"): a call of KERNEL_SUBMIT with the program and the
//    parameter values.
// 3. EXPORT ... TO DATABASE, IMPORT ... FROM DATABASE, DELETE FROM DATABASE
//    ("transpiler todo" / "not supported"): calls of KERNEL_DATA_CLUSTER.
// 4. SELECT ... CLIENT SPECIFIED and SELECT ... BYPASSING BUFFER: the
//    transpiler drops the additions; the patch marks the statement
//    (`clientSpecified`, `bypassingBuffer`), so the database shim reads
//    every client (database.mjs) or reads past the table buffer
//    (table_buffer.mjs). The SELECT statements of a file are matched to the
//    generated selects in source order. Another statement that says either
//    stops the run: the shim writes the logon client only, and writes never
//    read the buffer.
// 5. PARAMETERS p TYPE c LENGTH n ... of a report ("Parameter, not
//    supported"): declared as character fields, and the report exports
//    $selectionScreen(values), which resets every parameter to its default
//    and sets the given values, so that a job can run the report.
//
// Usage: node patch_generated.mjs <folder of the ABAP sources> <output/project folder> [<folder of test classes>...]
import fs from "node:fs";
import path from "node:path";

// ---- ABAP source: statements with their first line ---------------------

export function statements(source) {
  const out = [];
  let text = "";
  let line = 1;
  let start = 0;
  let quote = null;
  const lines = source.split("\n");
  for (let n = 0; n < lines.length; n++) {
    const l = lines[n];
    if (quote === null && l.startsWith("*")) continue;
    for (let i = 0; i < l.length; i++) {
      const ch = l[i];
      if (quote !== null) {
        text += ch;
        if (ch === quote) {
          if (l[i + 1] === quote && quote !== "|") { text += ch; i++; } else quote = null;
        } else if (ch === "\\" && quote === "|") { text += l[i + 1] ?? ""; i++; }
        continue;
      }
      if (ch === "\"") break;
      if (ch === "'" || ch === "`" || ch === "|") quote = ch;
      if (ch === "." && (i + 1 === l.length || /[\s"]/.test(l[i + 1]))) {
        if (text.trim() !== "") out.push({line: start, text: text.replace(/\s+/g, " ").trim()});
        text = "";
        continue;
      }
      if (text.trim() === "" && !/\s/.test(ch)) start = n + 1;
      text += ch;
    }
    text += " ";
  }
  return out;
}

// ---- ABAP operands as JavaScript ---------------------------------------

function operand(token, js, at, where) {
  if (/^`.*`$/.test(token)) return `new abap.types.String().set(${JSON.stringify(token.slice(1, -1).replace(/``/g, "`"))})`;
  if (/^'.*'$/.test(token)) {
    const value = token.slice(1, -1).replace(/''/g, "'");
    return `new abap.types.Character(${Math.max(1, value.length)}).set(${JSON.stringify(value)})`;
  }
  if (/^-?\d+$/.test(token)) return `new abap.types.Integer().set(${token})`;
  if (/^\w+$/.test(token)) {
    const name = token.toLowerCase();
    const body = js.slice(methodStart(js, at), at);
    if (!new RegExp(`\\blet ${name}\\b`).test(body)) {
      throw new Error(`${where}: ${token} is not a local variable or parameter of the method`);
    }
    return name;
  }
  throw new Error(`${where}: cannot translate the operand ${token}`);
}

function methodStart(js, at) {
  const re = /^\s*(?:static )?async (?:function )?[#\w$]+\(INPUT\) \{|^\s*async (?:function )?[#\w$]+\(\) \{/gm;
  let start = 0;
  for (const m of js.matchAll(re)) {
    if (m.index >= at) break;
    start = m.index;
  }
  return start;
}

// name = value pairs of EXPORT (also "name FROM value") and IMPORT ("TO").
function pairs(text, word, js, at, where) {
  const result = [];
  const re = new RegExp(`(\\w+)\\s*(?:=|${word})\\s*(\`[^\`]*\`|'[^']*'|-?\\w+)`, "gi");
  for (const m of text.matchAll(re)) result.push(`${m[1].toLowerCase()}: ${operand(m[2], js, at, where)}`);
  if (result.length === 0) throw new Error(`${where}: no values in ${text}`);
  return `{${result.join(", ")}}`;
}

// ---- the patches ---------------------------------------------------------

function replaceEach(js, marker, stmts, translate, where) {
  const found = js.split(marker).length - 1;
  if (found !== stmts.length) {
    throw new Error(`${where}: ${found} places of ${JSON.stringify(marker)}, ${stmts.length} ABAP statements`);
  }
  let out = js;
  let from = 0;
  for (const stmt of stmts) {
    const at = out.indexOf(marker, from);
    const replacement = translate(stmt, out, at);
    out = out.slice(0, at) + replacement + out.slice(at + marker.length);
    from = at + replacement.length;
  }
  return out;
}

function patchAsyncCalls(js, stmts, file) {
  const byLine = new Map(stmts.map((s) => [s.line, s]));
  const re = /abap\.statements\.callFunction\(\{name:'[^']*',extra:\{"INTERNAL_FILENAME": "([^"]*)","INTERNAL_LINE": (\d+)\},destination:/g;
  let out = "";
  let last = 0;
  let count = 0;
  for (const m of js.matchAll(re)) {
    const stmt = byLine.get(Number(m[2]));
    if (!stmt || !/STARTING NEW TASK/i.test(stmt.text)) continue;
    const where = `${file}:${stmt.line}`;
    const task = /STARTING NEW TASK (\S+)/i.exec(stmt.text)?.[1];
    const method = /CALLING (?:me->)?(\w+) ON END OF TASK/i.exec(stmt.text)?.[1];
    if (!task || !method) throw new Error(`${where}: only STARTING NEW TASK ... CALLING m ON END OF TASK`);
    const receiving = receivedNames(stmts, method, where);
    const insert = `task: ${operand(task, js, m.index, where)}, calling: async (p) => this.${method.toLowerCase()}(p), `
      + `receiving: ${JSON.stringify(receiving)}, `;
    const at = m.index + "abap.statements.callFunction({".length;
    out += js.slice(last, at) + insert;
    last = at;
    count++;
  }
  return {js: out + js.slice(last), count};
}

// The names the end-of-task method takes with RECEIVE RESULTS.
function receivedNames(stmts, method, where) {
  const begin = stmts.findIndex((s) => new RegExp(`^METHOD ${method}$`, "i").test(s.text));
  if (begin < 0) throw new Error(`${where}: no METHOD ${method}`);
  const names = [];
  for (let i = begin + 1; i < stmts.length && !/^ENDMETHOD$/i.test(stmts[i].text); i++) {
    const m = /^RECEIVE RESULTS FROM FUNCTION \S+ IMPORTING (.*?)(?: EXCEPTIONS .*| TABLES .*| CHANGING .*)?$/i.exec(stmts[i].text);
    if (m) for (const p of m[1].matchAll(/(\w+)\s*=/g)) names.push(p[1].toLowerCase());
  }
  return names;
}

function patchReceive(js, stmts, file) {
  const receives = stmts.filter((s) => /^RECEIVE RESULTS /i.test(s.text));
  return replaceEach(js, "abap.statements.receive({", receives, (stmt, code, at) => {
    const where = `${file}:${stmt.line}`;
    const clause = / EXCEPTIONS (.*)$/i.exec(stmt.text)?.[1] ?? "";
    const exceptions = [];
    const messages = [];
    const rest = clause.replace(/(\w+) = (\d+)(?: MESSAGE (\w+))?/gi, (all, name, number, message) => {
      exceptions.push(`${JSON.stringify(name.toUpperCase())}: ${number}`);
      if (message) messages.push(`${JSON.stringify(name.toUpperCase())}: ${operand(message, code, at, where)}`);
      return "";
    });
    if (rest.trim() !== "") throw new Error(`${where}: cannot translate the EXCEPTIONS clause ${clause}`);
    return `abap.statements.receive({exceptions: {${exceptions.join(", ")}}, messages: {${messages.join(", ")}}, `;
  }, file);
}

// The additions of a SELECT that the transpiler drops, with the option
// that tells the database shim about each.
const SELECT_ADDITIONS = [
  {addition: /\bCLIENT SPECIFIED\b/i, option: "clientSpecified"},
  {addition: /\bBYPASSING BUFFER\b/i, option: "bypassingBuffer"},
];

function patchSelectAdditions(js, stmts, file) {
  const marked = stmts.filter((s) => SELECT_ADDITIONS.some((a) => a.addition.test(s.text)));
  if (marked.length === 0) return js;
  for (const s of marked) {
    if (!/^SELECT\s/i.test(s.text)) throw new Error(`${file}:${s.line}: CLIENT SPECIFIED and BYPASSING BUFFER only in a SELECT`);
  }
  const selects = stmts.filter((s) => /^SELECT\s/i.test(s.text));
  const marker = "abap.statements.select(";
  const found = js.split(marker).length - 1;
  if (found !== selects.length) {
    throw new Error(`${file}: ${found} generated selects, ${selects.length} SELECT statements`);
  }
  let out = js;
  let from = 0;
  for (const stmt of selects) {
    const at = out.indexOf(marker, from);
    from = at + marker.length;
    const options = SELECT_ADDITIONS.filter((a) => a.addition.test(stmt.text)).map((a) => `${a.option}: true, `);
    if (options.length === 0) continue;
    const place = out.indexOf("{select: ", from);
    const next = out.indexOf(marker, from);
    if (place < 0 || (next >= 0 && place > next)) throw new Error(`${file}:${stmt.line}: no select options`);
    out = out.slice(0, place) + "{" + options.join("") + "select: " + out.slice(place + "{select: ".length);
  }
  return out;
}

function patchSubmit(js, stmts, file) {
  const submits = stmts.filter((s) => /^SUBMIT /i.test(s.text));
  return replaceEach(js, "throw new Error(\"Submit, transpiler todo\");", submits, (stmt, code, at) => {
    const where = `${file}:${stmt.line}`;
    const m = /^SUBMIT (\(\w+\)|\w+) (.*?) ?VIA JOB (\S+) NUMBER (\S+) AND RETURN$/i.exec(stmt.text);
    if (!m) throw new Error(`${where}: only SUBMIT ... VIA JOB ... NUMBER ... AND RETURN`);
    const program = m[1].startsWith("(")
      ? operand(m[1].slice(1, -1), code, at, where)
      : `new abap.types.Character(40).set(${JSON.stringify(m[1].toUpperCase())})`;
    const params = [];
    for (const p of m[2].matchAll(/WITH (\w+) = (`[^`]*`|'[^']*'|-?\w+)/gi)) {
      params.push(`${p[1].toLowerCase()}: ${operand(p[2], code, at, where)}`);
    }
    return `await abap.Classes["KERNEL_SUBMIT"].call({program: ${program}, parameters: {${params.join(", ")}}, `
      + `jobname: ${operand(m[3], code, at, where)}, jobcount: ${operand(m[4], code, at, where)}});`;
  }, file);
}

function patchClusters(js, stmts, file) {
  const cluster = (re) => stmts.filter((s) => re.test(s.text));
  let out = replaceEach(js, "throw new Error(\"Export, transpiler todo\");", cluster(/^EXPORT /i), (stmt, code, at) => {
    const where = `${file}:${stmt.line}`;
    const m = /^EXPORT (.*) TO DATABASE (\w+)\((\w+)\) ID (\S+)$/i.exec(stmt.text);
    if (!m) throw new Error(`${where}: only EXPORT ... TO DATABASE tab(ar) ID id`);
    return `await abap.Classes["KERNEL_DATA_CLUSTER"].exportCluster({table: "${m[2]}", area: "${m[3]}", `
      + `id: ${operand(m[4], code, at, where)}, values: ${pairs(m[1], "FROM", code, at, where)}});`;
  }, file);
  out = replaceEach(out, "throw new Error(\"Import, transpiler todo\");", cluster(/^IMPORT /i), (stmt, code, at) => {
    const where = `${file}:${stmt.line}`;
    const m = /^IMPORT (.*) FROM DATABASE (\w+)\((\w+)\) ID (\S+)$/i.exec(stmt.text);
    if (!m) throw new Error(`${where}: only IMPORT ... FROM DATABASE tab(ar) ID id`);
    return `await abap.Classes["KERNEL_DATA_CLUSTER"].importCluster({table: "${m[2]}", area: "${m[3]}", `
      + `id: ${operand(m[4], code, at, where)}, values: ${pairs(m[1], "TO", code, at, where)}});`;
  }, file);
  out = replaceEach(out, "throw new Error(\"DELETE CLUSTER, not supported, transpiler\");",
    cluster(/^DELETE FROM DATABASE /i), (stmt, code, at) => {
      const where = `${file}:${stmt.line}`;
      const m = /^DELETE FROM DATABASE (\w+)\((\w+)\) ID (\S+)$/i.exec(stmt.text);
      if (!m) throw new Error(`${where}: only DELETE FROM DATABASE tab(ar) ID id`);
      return `await abap.Classes["KERNEL_DATA_CLUSTER"].deleteCluster({table: "${m[1]}", area: "${m[2]}", `
        + `id: ${operand(m[3], code, at, where)}});`;
    }, file);
  return out;
}

// PARAMETERS of a report: name, the JavaScript of its type and default.
function parameter(stmt, where) {
  const m = /^PARAMETERS (\w+) TYPE (c LENGTH (\d+)|i)\b(.*)$/i.exec(stmt.text);
  if (!m) return null;
  const rest = m[4].replace(/\b(VISIBLE LENGTH \d+|LOWER CASE|OBLIGATORY|MODIF ID \w+)\b/gi, "").trim();
  const dflt = /^DEFAULT (\S+)$/i.exec(rest)?.[1];
  if (rest !== "" && dflt === undefined) throw new Error(`${where}: cannot translate ${stmt.text}`);
  const name = m[1].toLowerCase();
  const type = m[3] ? `new abap.types.Character(${m[3]}, {})` : "new abap.types.Integer()";
  let value = null;
  if (dflt !== undefined) value = /^'.*'$/.test(dflt) ? JSON.stringify(dflt.slice(1, -1).replace(/''/g, "'")) : dflt;
  return {name, type, value};
}

function patchReport(js, stmts, file) {
  const marker = "throw new Error(\"Parameter, not supported, transpiler\");";
  if (!js.includes(marker)) return js;
  // Only a report whose every untranslated statement is a plain parameter.
  if (/throw new Error\("(?!Parameter, not supported)[^"]*(transpiler|not supported)[^"]*"\);/.test(js)) return js;
  if (stmts.some((s) => /^(SELECT-OPTIONS|SELECTION-SCREEN) /i.test(s.text))) return js;
  const params = [];
  for (const s of stmts.filter((x) => /^PARAMETERS /i.test(x.text))) {
    const p = parameter(s, `${file}:${s.line}`);
    if (p === null) return js;
    params.push(p);
  }
  let out = js;
  for (const p of params) {
    if (new RegExp(`^let ${p.name} = `, "m").test(out)) continue;
    const at = out.indexOf(marker);
    if (at < 0) throw new Error(`${file}: more parameters than untranslated places`);
    const init = p.value === null ? "" : `\n${p.name}.set(${p.value});`;
    out = out.slice(0, at) + `let ${p.name} = ${p.type};${init}` + out.slice(at + marker.length);
  }
  if (out.includes(marker)) throw new Error(`${file}: untranslated parameters remain`);
  const resets = params.map((p) => (p.value === null ? `  ${p.name}.clear();` : `  ${p.name}.set(${p.value});`));
  out += `\nexport function $selectionScreen(values) {\n${resets.join("\n")}\n`
    + `  const fields = {${params.map((p) => p.name).join(", ")}};\n`
    + "  for (const [k, v] of Object.entries(values)) {\n"
    + "    if (fields[k] === undefined) throw new Error(`no parameter ${k}`);\n"
    + "    fields[k].set(v);\n  }\n}\n";
  return out;
}

// ---- main ----------------------------------------------------------------

export function patchFolder(sourceDir, projectDir) {
  const report = [];
  for (const file of fs.readdirSync(sourceDir).filter((f) => f.endsWith(".abap")).sort()) {
    const target = path.join(projectDir, file.replace(/\.abap$/, ".mjs"));
    if (!fs.existsSync(target)) continue;
    const stmts = statements(fs.readFileSync(path.join(sourceDir, file), "utf8"));
    const before = fs.readFileSync(target, "utf8");
    const async = patchAsyncCalls(before, stmts, file);
    let js = patchReceive(async.js, stmts, file);
    js = patchSelectAdditions(js, stmts, file);
    js = patchSubmit(js, stmts, file);
    js = patchClusters(js, stmts, file);
    if (file.endsWith(".prog.abap")) js = patchReport(js, stmts, file);
    if (js !== before) {
      fs.writeFileSync(target, js);
      report.push(`${file}: patched${async.count > 0 ? ` (${async.count} asynchronous call(s))` : ""}`);
    }
  }
  return report;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [sourceDir, projectDir, ...testDirs] = process.argv.slice(2);
  for (const dir of [sourceDir, ...testDirs]) {
    for (const line of patchFolder(dir, projectDir)) console.log(line);
  }
}
