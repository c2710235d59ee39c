// Background jobs, as SAP's background processing runs them for the
// transpiled sources, with the status letters of the job table TBTCO
// (P scheduled, S released, Y ready, Z put active, R active, F finished,
// A cancelled, X state unknown):
// - JOB_OPEN: a new job (job count: eight digits, counting up) in TBTCO
//   with status P.
// - SUBMIT prog WITH ... VIA JOB name NUMBER count AND RETURN
//   (KERNEL_SUBMIT, put in by patch_generated.mjs): the job's step, the
//   program and its parameter values.
// - JOB_CLOSE with immediate start releases the job (S) and returns; the
//   job starts later, never inside the call. Time passes for the jobs
//   while their starter waits (WAIT UP TO n SECONDS, the pause between its
//   looks at TBTCO): at every such wait each released job moves on one
//   status (`jobs.stages`, by default Y, Z, R), and a job that has shown
//   the last one runs, in the order of release: its step's program is
//   loaded (its selection screen reset to the defaults, then the given
//   values set), its START-OF-SELECTION runs with sy-batch set and the
//   caller's sy fields kept aside; the job ends with status F, or A when
//   the program sends an error or abort message or fails. Without
//   immediate start the job is released (S) and never runs (a periodic
//   job). A wait in which no job moves sleeps as the runtime does.
// - GET_JOB_RUNTIME_INFO: the name and count of the job running, else
//   NO_RUNTIME_INFO.
// - A job works on a database connection of its own (database.mjs), which
//   sees what its starter has committed and nothing it has only written,
//   and it is an owner of SAP locks of its own (enqueue.mjs). Its program's
//   end commits (an aborted job's rolls back) and gives its locks back.
// The job log (the program's messages) is kept in `jobs.log`, its list
// (WRITE) in `jobs.lists`.
//
// For tests (`globalThis.jobs`, reset after every test method):
// - `stages`: the statuses a released job shows, one wait each, before it
//   runs;
// - `closeFails = (name, count) => exception name | null`: JOB_CLOSE raises
//   that exception for the job (CANT_START_IMMEDIATE, say), which then
//   stays scheduled (P) and never runs;
// - `fate = (name, count) => status | null`: instead of running, the job
//   ends in that status (an empty status removes its TBTCO row);
// - `waitScale`: scales the sleep of a wait in which no job moves (0: no
//   sleep, for a starter that would otherwise poll for an hour).
import runtime from "@abaplint/runtime";
import path from "node:path";
import {pathToFileURL} from "node:url";
import {jobDatabase} from "./database.mjs";
import {enqueue} from "./enqueue.mjs";

const DEFAULT_STAGES = ["Y", "Z", "R"];

export const jobs = {
  steps: new Map(),   // "name/count" -> {program, parameters}
  released: [],       // {name, count, stage}: started at once, not yet run
  running: null,      // {name, count}
  log: [],            // {job, type, text}
  lists: [],          // {job, text}
  counter: 0,
  stages: DEFAULT_STAGES,
  closeFails: null,
  fate: null,
  waitScale: 1,
  reset() {
    this.released = [];
    this.stages = DEFAULT_STAGES;
    this.closeFails = null;
    this.fate = null;
    this.waitScale = 1;
  },
};

function db() {
  return abap.context.databaseConnections["DEFAULT"].sqlite;
}

function setStatus(name, count, status) {
  if (status === "") {
    db().run("DELETE FROM tbtco WHERE jobname = ? AND jobcount = ?", [name, count]);
    return;
  }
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
  jobs.running = {name, count};
  sy.batch.set("X");
  const connections = abap.context.databaseConnections;
  const starters = connections["DEFAULT"];
  const own = jobDatabase();
  if (own !== null) connections["DEFAULT"] = own;
  const owner = `job ${name}/${count}`;
  let status = "F";
  try {
    if (step === undefined) throw new Error(`job ${name} ${count} has no step`);
    await enqueue.as(owner, null, () => runStep(outputDir, name, count, step));
  } catch (e) {
    status = "A";
    if (!(e instanceof JobAbort)) jobs.log.push({job: name, type: "X", text: e?.stack || String(e)});
  } finally {
    // The end of the job's program ends its transaction (an abort rolls it
    // back) and gives its locks back.
    if (own !== null) {
      if (status === "F") await own.commit(); else await own.rollback();
      connections["DEFAULT"] = starters;
    }
    enqueue.release(owner);
    jobs.running = null;
    jobs.lists.push({job: name, text: abap.context.console.get()});
    abap.context.console = console;
    abap.statements.message = message;
    for (const [k, v] of Object.entries(saved)) sy[k].set(v);
  }
  setStatus(name, count, status);
}

// One wait of the starter: every released job moves on one status, or
// runs when it has shown them all. True when any job moved.
async function advance(outputDir) {
  const moving = jobs.released;
  if (moving.length === 0) return false;
  jobs.released = [];
  for (const job of moving) {
    if (job.stage < jobs.stages.length) {
      setStatus(job.name, job.count, jobs.stages[job.stage]);
      job.stage++;
      jobs.released.push(job);
      continue;
    }
    const fate = jobs.fate === null ? null : jobs.fate(job.name, job.count);
    if (fate !== null && fate !== undefined) setStatus(job.name, job.count, fate);
    else await runJob(outputDir, job.name, job.count);
  }
  return true;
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
    const failure = jobs.closeFails === null ? null : jobs.closeFails(name, count);
    if (failure !== null && failure !== undefined) throw classic(failure);
    setStatus(name, count, "S");
    if (text(exporting.strtimmed || "") === "X") jobs.released.push({name, count, stage: 0});
  };
  abap.FunctionModules["GET_JOB_RUNTIME_INFO"] = async ({importing}) => {
    if (jobs.running === null) throw classic("NO_RUNTIME_INFO");
    if (importing?.jobname) importing.jobname.set(jobs.running.name);
    if (importing?.jobcount) importing.jobcount.set(jobs.running.count);
  };
  // WAIT UP TO n SECONDS (without a condition): the jobs' time.
  const wait = abap.statements.wait.bind(abap.statements);
  let advancing = false;
  abap.statements.wait = async (options) => {
    if (options?.cond === undefined && !advancing) {
      advancing = true;
      let moved;
      try {
        moved = await advance(outputDir);
      } finally {
        advancing = false;
      }
      if (moved || jobs.waitScale === 0) {
        abap.builtin.sy.get().subrc.set(0);
        return;
      }
      if (jobs.waitScale !== 1 && options?.seconds !== undefined) {
        const seconds = new abap.types.Float().set(Number(options.seconds.get()) * jobs.waitScale);
        return wait({...options, seconds});
      }
    }
    return wait(options);
  };
  globalThis.jobs = jobs;
}
