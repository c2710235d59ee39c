// Runs the ABAP Unit test classes of a transpiled output folder.
// Usage: node runner.mjs <output folder> harmless|dangerous|any [build folder] [work folder]
// Test classes of RISK LEVEL HARMLESS are pure unit tests; DANGEROUS ones
// are bridge tests and get the RFC destination QUIB_REV in front of a real
// server (bridge.mjs); "any" runs both kinds (the classes of sqlite/, whose
// Open SQL is served by SQLite). Prints one line per test method and closes
// with "N passed, N failed"; exits 1 when a test failed or none ran.
import fs from "node:fs";
import path from "node:path";
import {pathToFileURL} from "node:url";
import {asyncRfc, registerAsyncRfc} from "./async_rfc.mjs";
import {Served} from "./bridge.mjs";
import {clock, registerClock} from "./clock.mjs";
import {registerCompare} from "./compare.mjs";
import {registerDataCluster} from "./data_cluster.mjs";
import {registerDictionary} from "./dictionary.mjs";
import {enqueue, registerEnqueue} from "./enqueue.mjs";
import {registerIntegerOverflow} from "./integer.mjs";
import {jobs, registerJobs} from "./jobs.mjs";
import {registerKernel} from "./kernel.mjs";
import {tableBuffer} from "./table_buffer.mjs";

const [outputDir, risk, buildDir, workDir] = process.argv.slice(2);
const wanted = (c) => risk === "any" || (c.riskLevel === "DANGEROUS") === (risk === "dangerous");

// The transpiler lists the test classes in index.mjs (getData).
const index = fs.readFileSync(path.join(outputDir, "index.mjs"), "utf8");
const body = /function getData\(\) \{([\s\S]*?)\n\}/.exec(index);
const classes = body ? new Function(body[1])() : [];
const selected = classes.filter(wanted);

await import(pathToFileURL(path.join(outputDir, "init.mjs")).href);
registerKernel();
registerIntegerOverflow();
registerDictionary();
registerAsyncRfc();
registerJobs(outputDir);
registerDataCluster();
registerCompare();
registerClock();
registerEnqueue();

// A destination name held in a fixed-length field arrives with its
// trailing blanks; SAP ignores them, the runtime's lookup does not.
const destinations = {};
abap.context.RFCDestinations = new Proxy(destinations, {
  get: (target, key) => target[typeof key === "string" ? key.trimEnd() : key],
  set: (target, key, value) => { target[typeof key === "string" ? key.trimEnd() : key] = value; return true; },
});

let served = null;
if (selected.some((c) => c.riskLevel === "DANGEROUS")) {
  served = new Served(path.resolve(buildDir), path.resolve(workDir));
  await served.start();
  destinations.QUIB_REV = served;
}

let passed = 0;
let failed = 0;
// An ABAP exception nobody caught shows its class and text, as a short dump.
const describe = (e) => {
  if (e?.name === "AssertionFailure") return e.message;
  const cls = e?.constructor?.INTERNAL_NAME;
  if (cls !== undefined) return `uncaught ${cls}: ${e.text?.get?.() ?? ""}`;
  return e?.stack || String(e);
};
try {
  for (const st of selected) {
    const imported = await import(pathToFileURL(path.join(outputDir, st.filename)).href);
    const localClass = imported[st.localClass];
    if (localClass.class_setup) await localClass.class_setup();
    for (const m of st.methods) {
      const name = `${st.objectName}: ${st.localClass}->${m.name}`;
      try {
        const test = await (new localClass()).constructor_();
        const inner = test.FRIENDS_ACCESS_INSTANCE;
        if (inner.setup) await inner.setup();
        try {
          await inner[m.name]();
        } finally {
          if (inner.teardown) await inner.teardown();
          asyncRfc.reset();
          jobs.reset();
          enqueue.reset();
          clock.thaw();
          if (tableBuffer.db) tableBuffer.reset();
          // A test that failed half way leaves no stand-in behind the
          // destination for the next one.
          if (served) {
            destinations.QUIB_REV = served;
            delete served.call;
          }
        }
        passed++;
        console.log(`ok   ${name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${name}\n     ${describe(e).split("\n").join("\n     ")}`);
      }
    }
    if (localClass.class_teardown) await localClass.class_teardown();
  }
} finally {
  if (served) {
    await served.stop();
    if (failed > 0) console.log("--- server log ---\n" + served.serverErr);
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 || passed === 0 ? 1 : 0);
