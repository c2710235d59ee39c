// Asynchronous RFC for the transpiled ABAP, as the SAP kernel runs it:
// - CALL FUNCTION ... STARTING NEW TASK ... DESTINATION ... CALLING m ON END
//   OF TASK (the call reaches the runtime with `calling` and `task` once
//   patch_generated.mjs has put them back) sends the call at once and
//   returns; the call runs while the ABAP code goes on. A call that cannot
//   start fails at the CALL, with the number the caller's EXCEPTIONS clause
//   gives: COMMUNICATION_FAILURE for an unknown destination,
//   RESOURCE_FAILURE when the system has no free resources for a new task
//   (`asyncRfc.refuse`, below).
// - The end-of-task method of a finished task runs only inside WAIT FOR
//   ASYNCHRONOUS TASKS (KERNEL_PUSH_CHANNELS.wait), one task at a time, in
//   the order the tasks finished.
// - RECEIVE RESULTS inside that method hands over the exports of the task
//   being ended and sets sy-subrc 0; when the call failed, it sets the
//   number that its own EXCEPTIONS clause gives the exception (the patch
//   hands the clause over), or that of OTHERS, and fills the clause's
//   MESSAGE field with the failure's text. A failure the clause does not
//   name ends the program (a short dump in SAP). A lost connection is
//   COMMUNICATION_FAILURE, an ABAP message of the server SYSTEM_FAILURE, an
//   exception of the server its own name (bridge.mjs).
// - WAIT ... UNTIL cond UP TO n SECONDS: sy-subrc 0 when cond is true, 4
//   when it is false and no task is left, 8 when the time is up.
//
// For tests: `asyncRfc.timeScale` scales every wait (0: a task that has not
// finished when WAIT looks is a time-out); `asyncRfc.refuse = (n) => bool`
// makes the n-th attempt to start a task (counting from 1) fail with
// RESOURCE_FAILURE; `started`, `refused`, `callbacks` and `maxInFlight` (the
// most tasks running at once) count what happened; `asyncRfc.reset()`
// (after every test method) drops the tasks a test left behind and clears
// the knobs and counters.
const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));

export const asyncRfc = {
  tasks: [],          // started, not yet ended through their callback
  receiving: null,    // the task whose callback runs
  timeScale: 1,
  refuse: null,
  attempts: 0,
  started: 0,
  refused: 0,
  callbacks: 0,
  maxInFlight: 0,
  reset() {
    this.tasks = [];
    this.receiving = null;
    this.timeScale = 1;
    this.refuse = null;
    this.attempts = 0;
    this.started = 0;
    this.refused = 0;
    this.callbacks = 0;
    this.maxInFlight = 0;
  },
};

function classic(name, text) {
  const e = new Error(text);
  e.classic = name;
  return e;
}

function start(options) {
  const dest = abap.context.RFCDestinations[options.destination];
  if (dest === undefined) {
    throw classic("COMMUNICATION_FAILURE", `RFC destination ${options.destination} does not exist`);
  }
  asyncRfc.attempts++;
  if (asyncRfc.refuse !== null && asyncRfc.refuse(asyncRfc.attempts)) {
    asyncRfc.refused++;
    throw classic("RESOURCE_FAILURE", "no free resources for an asynchronous task");
  }
  // The exports the end-of-task method will receive (see the patch).
  const importing = {};
  for (const name of options.receiving || []) importing[name] = new abap.types.String();
  const task = {name: options.task ? String(options.task.get()).trimEnd() : "", importing, done: false,
    failure: null, message: "", calling: options.calling};
  task.promise = dest.call(options.name.trimEnd(), {exporting: options.exporting, importing})
    .then(() => { task.failure = null; },
      (e) => { task.failure = String(e.classic || "SYSTEM_FAILURE").toUpperCase(); task.message = e.message; })
    .finally(() => { task.done = true; });
  asyncRfc.tasks.push(task);
  asyncRfc.started++;
  asyncRfc.maxInFlight = Math.max(asyncRfc.maxInFlight, asyncRfc.tasks.filter((t) => !t.done).length);
}

async function wait({seconds, cond}) {
  const limit = Number(seconds === undefined ? 0 : seconds.get()) * 1000 * asyncRfc.timeScale;
  const deadline = Date.now() + limit;
  for (;;) {
    if (cond()) { abap.builtin.sy.get().subrc.set(0); return; }
    const at = asyncRfc.tasks.findIndex((t) => t.done);
    if (at >= 0) {
      const task = asyncRfc.tasks.splice(at, 1)[0];
      asyncRfc.receiving = task;
      asyncRfc.callbacks++;
      try {
        await task.calling({p_task: new abap.types.Character(32).set(task.name)});
      } finally {
        asyncRfc.receiving = null;
      }
      continue;
    }
    if (asyncRfc.tasks.length === 0) { abap.builtin.sy.get().subrc.set(4); return; }
    const left = deadline - Date.now();
    if (left <= 0) { abap.builtin.sy.get().subrc.set(8); return; }
    await Promise.race([...asyncRfc.tasks.map((t) => t.promise), sleep(left)]);
  }
}

// options.exceptions: {NAME: number} of the statement's EXCEPTIONS clause
// (OTHERS included), options.messages: {NAME: field} of its MESSAGE
// additions, both put in by patch_generated.mjs.
function receive(options) {
  const task = asyncRfc.receiving;
  if (task === null) throw new Error("RECEIVE RESULTS outside an end-of-task method");
  if (task.failure !== null) {
    const exceptions = options.exceptions || {};
    const number = exceptions[task.failure] ?? exceptions.OTHERS;
    if (number === undefined) {
      throw new Error(`RECEIVE RESULTS: ${task.failure} is not handled by the EXCEPTIONS clause (${task.message})`);
    }
    options.messages?.[task.failure]?.set(task.message);
    abap.builtin.sy.get().subrc.set(number);
    return;
  }
  for (const [name, target] of Object.entries(options.importing || {})) {
    const value = task.importing[name.toLowerCase()];
    if (value !== undefined) target.set(value.get());
  }
  abap.builtin.sy.get().subrc.set(0);
}

export function registerAsyncRfc() {
  const call = abap.statements.callFunction.bind(abap.statements);
  abap.statements.callFunction = async (options) => {
    if (options.calling && options.destination && String(options.destination).trim() !== "") {
      start(options);
      return;
    }
    return call(options);
  };
  abap.statements.receive = receive;
  abap.Classes["KERNEL_PUSH_CHANNELS"] = {wait};
  globalThis.asyncRfc = asyncRfc;
}
