// Background jobs, run in place. What SAP's background processing does for
// the transpiled sources:
// - JOB_OPEN: a new job (job count: eight digits, counting up) in the job
//   table TBTCO with status P (planned).
// - SUBMIT prog WITH ... VIA JOB name NUMBER count AND RETURN
//   (KERNEL_SUBMIT, put in by patch_generated.mjs): the job's step, the
//   program and its parameter values.
// - JOB_CLOSE with immediate start: the job runs at once, inside the call:
//   status R, the step's program is loaded (its selection screen reset to
//   the defaults, then the given values set), its START-OF-SELECTION runs
//   with sy-batch set and the caller's sy fields kept aside; the job ends
//   with status F, or A when the program sends an error or abort message or
//   fails. Without immediate start the job is released (S) and never runs.
// - GET_JOB_RUNTIME_INFO: the name and count of the job running, else
//   NO_RUNTIME_INFO.
// The job log (the program's messages) is kept in `jobs.log`, its list
// (WRITE) in `jobs.lists`.
import runtime from "@abaplint/runtime";
import path from "node:path";
import {pathToFileURL} from "node:url";

export const jobs = {
  steps: new Map(),   // "name/count" -> {program, parameters}
  running: null,      // {name, count}
  log: [],            // {job, type, text}
  lists: [],          // {job, text}
  counter: 0,
};

function db() {
  return abap.context.databaseConnections["DEFAULT"].sqlite;
}

function setStatus(name, count, status) {
  db().run("UPDATE tbtco SET status = ? WHERE jobname = ? AND jobcount = ?", [status, name, count]);
}

function classic(name) {
  const e = new Error(name);
  e.classic = name;
  return e;
}

class JobAbort extends Error {}

const text = (v) => String(typeof v?.get === "function" ? v.get() : v).trimEnd();

async function runStep(outputDir, name, count, step) {
  const file = path.join(outputDir, "project", step.program.toLowerCase() + ".prog.mjs");
  const program = await import(pathToFileURL(file).href);
  if (typeof program.$selectionScreen !== "function") {
    throw new Error(`program ${step.program} has no selection screen patch (patch_generated.mjs)`);
  }
  program.$selectionScreen(step.parameters);
  await program.$main();
}

async function runJob(outputDir, name, count) {
  const step = jobs.steps.get(`${name}/${count}`);
  if (step === undefined) { setStatus(name, count, "S"); return; }
  const sy = abap.builtin.sy.get();
  const saved = Object.fromEntries(Object.entries(sy).map(([k, v]) => [k, v.get()]));
  const message = abap.statements.message.bind(abap.statements);
  abap.statements.message = async (options) => {
    const into = {text: new abap.types.String()};
    await message({...options, into: into.text});
    const type = text(options.type || "").toUpperCase();
    jobs.log.push({job: name, type, text: into.text.get()});
    if (type === "E" || type === "A" || type === "X") throw new JobAbort(into.text.get());
  };
  const console = abap.context.console;
  abap.context.console = new runtime.MemoryConsole();
  setStatus(name, count, "R");
  jobs.running = {name, count};
  sy.batch.set("X");
  let status = "F";
  try {
    await runStep(outputDir, name, count, step);
  } catch (e) {
    status = "A";
    if (!(e instanceof JobAbort)) jobs.log.push({job: name, type: "X", text: e?.stack || String(e)});
  } finally {
    jobs.running = null;
    jobs.lists.push({job: name, text: abap.context.console.get()});
    abap.context.console = console;
    abap.statements.message = message;
    for (const [k, v] of Object.entries(saved)) sy[k].set(v);
  }
  setStatus(name, count, status);
}

export function registerJobs(outputDir) {
  abap.FunctionModules["JOB_OPEN"] = async ({exporting, importing}) => {
    const name = text(exporting.jobname);
    if (name === "") throw classic("JOBNAME_MISSING");
    const count = String(++jobs.counter).padStart(8, "0");
    db().run("INSERT INTO tbtco (jobname, jobcount, status) VALUES (?, ?, 'P')", [name, count]);
    if (importing?.jobcount) importing.jobcount.set(count);
  };
  abap.Classes["KERNEL_SUBMIT"] = {
    call: async ({program, parameters, jobname, jobcount}) => {
      if (jobname === undefined) throw new Error("KERNEL_SUBMIT: only SUBMIT ... VIA JOB ... AND RETURN");
      const values = {};
      for (const [k, v] of Object.entries(parameters)) values[k.toLowerCase()] = text(v);
      jobs.steps.set(`${text(jobname)}/${text(jobcount)}`, {program: text(program), parameters: values});
      abap.builtin.sy.get().subrc.set(0);
    },
  };
  abap.FunctionModules["JOB_CLOSE"] = async ({exporting}) => {
    const name = text(exporting.jobname);
    const count = text(exporting.jobcount);
    if (text(exporting.strtimmed || "") === "X") await runJob(outputDir, name, count);
    else setStatus(name, count, "S");
  };
  abap.FunctionModules["GET_JOB_RUNTIME_INFO"] = async ({importing}) => {
    if (jobs.running === null) throw classic("NO_RUNTIME_INFO");
    if (importing?.jobname) importing.jobname.set(jobs.running.name);
    if (importing?.jobcount) importing.jobcount.set(jobs.running.count);
  };
  globalThis.jobs = jobs;
}
