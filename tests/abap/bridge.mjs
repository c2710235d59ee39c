// The RFC destination QUIB_REV for transpiled ABAP: a real quib_rev_server
// registered at the gateway simulator (gwsim) on a loopback port, with a
// scratch DuckDB file. Every CALL FUNCTION ... DESTINATION 'QUIB_REV' becomes
// one gwsim call line; the answer line is mapped back onto the ABAP call
// (exports, ABAP exceptions, communication_failure).
import {spawn} from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A classic ABAP exception as the transpiled EXCEPTIONS clause expects it.
function classicError(name, text) {
  const e = new Error(text || name);
  e.classic = name;
  return e;
}

// The plain value of a runtime ABAP value (field symbols followed).
function pointee(value) {
  return value && typeof value.getPointer === "function" ? value.getPointer() : value;
}

function isBytes(value) {
  const v = pointee(value);
  return v instanceof abap.types.XString || v instanceof abap.types.Hex;
}

function toParam(value) {
  const v = pointee(value);
  if (isBytes(v)) return {hex: v.get()};
  if (v instanceof abap.types.Character) return v.getTrimEnd();
  if (typeof v?.get === "function") return String(v.get());
  return String(v);
}

export class Served {
  constructor(buildDir, workDir) {
    this.buildDir = buildDir;
    this.workDir = workDir;
    this.dbPath = path.join(workDir, "bridge.duckdb");
    this.waiting = [];
    this.lines = [];
    this.history = [];  // names of the function modules called, in order
  }

  async start() {
    fs.rmSync(this.workDir, {recursive: true, force: true});
    fs.mkdirSync(this.workDir, {recursive: true});
    const portFile = path.join(this.workDir, "gwsim.port");
    this.gwErr = "";
    this.gateway = spawn(path.join(this.buildDir, "gwsim"),
      ["--listen", "127.0.0.1:0", "--port-file", portFile, "--registrations", "1",
        "--calls", "-", "--timeout", "120"], {stdio: ["pipe", "pipe", "pipe"]});
    this.gateway.stderr.on("data", (d) => { this.gwErr += d; });
    this.gateway.on("exit", () => { this.gatewayGone = true; this.flush(); });
    readline.createInterface({input: this.gateway.stdout}).on("line", (line) => {
      const next = this.waiting.shift();
      if (next) next(line); else this.lines.push(line);
    });
    let port = "";
    for (let i = 0; i < 1000 && port === ""; i++) {
      if (fs.existsSync(portFile)) port = fs.readFileSync(portFile, "utf8").trim();
      if (port === "") await sleep(10);
    }
    if (port === "") throw new Error("gwsim wrote no port: " + this.gwErr);

    const env = {
      PATH: process.env.PATH,
      CORVANE_DISABLE_TELEMETRY: "1",
      QUIB_REV_NO_TELEMETRY: "1",
      QUIB_REV_TELEMETRY_URL: "https://127.0.0.1:9",
      HOME: this.workDir,
      USERPROFILE: this.workDir,
      XDG_CONFIG_HOME: this.workDir,
      QUIB_REV_LOG_COLOR: "never",
      QUIB_REV_DB_PATH: this.dbPath,
      QUIB_REV_GWHOST: "127.0.0.1",
      QUIB_REV_GWSERV: port,
      QUIB_REV_REG_COUNT: "1",
      QUIB_REV_PROGRAM_ID: "QUIB_TEST",
    };
    this.serverErr = "";
    this.server = spawn(path.join(this.buildDir, "quib_rev_server"), ["serve"],
      {env, stdio: ["ignore", "ignore", "pipe"]});
    await new Promise((resolve, reject) => {
      this.server.stderr.on("data", (d) => {
        this.serverErr += d;
        if (this.serverErr.includes("listening (Ctrl-C to stop)")) resolve();
      });
      this.server.on("exit", (code) => reject(new Error(`server ended with ${code}: ${this.serverErr}`)));
    });
  }

  flush() {
    for (const next of this.waiting.splice(0)) next(null);
  }

  answer() {
    if (this.lines.length > 0) return Promise.resolve(this.lines.shift());
    if (this.gatewayGone) return Promise.resolve(null);
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  // One remote call: the runtime's RFCClient interface.
  async call(name, {exporting, importing, tables, changing}) {
    if (tables && Object.keys(tables).length > 0) throw new Error(`bridge: ${name} passes tables`);
    if (changing && Object.keys(changing).length > 0) throw new Error(`bridge: ${name} passes changing`);
    const params = {};
    for (const [k, v] of Object.entries(exporting || {})) params[k.toUpperCase()] = toParam(v);
    const exports = Object.entries(importing || {}).map(
      ([k, v]) => k.toUpperCase() + (isBytes(v) ? ":xstring" : ":string"));
    this.history.push(name);
    if (this.gatewayGone) throw classicError("COMMUNICATION_FAILURE", "gateway closed");
    this.gateway.stdin.write(JSON.stringify({fm: name, params, exports}) + "\n");
    const line = await this.answer();
    if (line === null) throw classicError("COMMUNICATION_FAILURE", "no answer: " + this.gwErr);
    const reply = JSON.parse(line);
    if (reply.exception) throw classicError(reply.exception.toUpperCase(), reply.exception);
    if (reply.message) throw classicError("SYSTEM_FAILURE", JSON.stringify(reply.message));
    if (!reply.ok) throw classicError("COMMUNICATION_FAILURE", reply.error || line);
    for (const [k, target] of Object.entries(importing || {})) {
      const value = reply.exports?.[k.toUpperCase()];
      if (value === undefined) continue;
      const t = pointee(target);
      if (isBytes(t)) t.set(typeof value === "object" ? value.hex.toUpperCase() : "");
      // gwsim prints text that is no valid UTF-8 as bytes; decoded with
      // replacement characters, as a code page conversion would.
      else t.set(typeof value === "object" ? Buffer.from(value.hex, "hex").toString("utf8") : value);
    }
  }

  async stop() {
    if (this.gateway && !this.gatewayGone) {
      this.gateway.stdin.end();
      for (let i = 0; i < 2000 && !this.gatewayGone; i++) await sleep(10);
      if (!this.gatewayGone) this.gateway.kill("SIGKILL");
    }
    if (this.server && this.server.exitCode === null) {
      this.server.kill("SIGTERM");
      for (let i = 0; i < 3000 && this.server.exitCode === null; i++) await sleep(10);
      if (this.server.exitCode === null) this.server.kill("SIGKILL");
    }
  }
}
