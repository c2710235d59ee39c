// SAP's enqueue server, as far as the sources lock with it: the function
// modules ENQUEUE_E_TABLE and DEQUEUE_E_TABLE of the lock object E_TABLE
// (table name TABNAME, argument VARKEY).
//
// A lock belongs to an owner. An exclusive lock (mode E) is cumulative: its
// owner may take it again, and it is given back once DEQUEUE has been
// called as often as ENQUEUE; another owner gets FOREIGN_LOCK with the
// holder's user in SY-MSGV1. DEQUEUE of a lock the caller does not hold
// changes nothing. A background job is an owner of its own (jobs.mjs runs
// it as such), and its locks go when it ends, as SAP's go with the program
// that held them.
//
// For tests (`globalThis.enqueue`, reset after every test method):
// - `as(owner, user, fn)`: runs fn (async) as another owner, such as a
//   second work process or the periodic job; its user shows in SY-MSGV1;
// - `holders()`: the locks held, "TABNAME/VARKEY=owner*count", sorted;
// - `failing = true`: ENQUEUE answers SYSTEM_FAILURE (the lock server is
//   gone);
// - `log`: every request, "ENQUEUE|DEQUEUE TABNAME/VARKEY owner result".
export const enqueue = {
  locks: new Map(),   // key -> {owner, user, count}
  owner: "DIALOG",
  user: null,
  failing: false,
  log: [],
  async as(owner, user, fn) {
    const saved = [this.owner, this.user];
    this.owner = owner;
    this.user = user;
    try {
      return await fn();
    } finally {
      [this.owner, this.user] = saved;
    }
  },
  release(owner) {
    for (const [key, lock] of this.locks) if (lock.owner === owner) this.locks.delete(key);
  },
  holders() {
    return [...this.locks].map(([k, l]) => `${k}=${l.owner}*${l.count}`).sort().join(" ");
  },
  reset() {
    this.locks.clear();
    this.owner = "DIALOG";
    this.user = null;
    this.failing = false;
    this.log = [];
  },
};

const text = (v) => String(typeof v?.get === "function" ? v.get() : (v ?? "")).trimEnd();

function classic(name) {
  const e = new Error(name);
  e.classic = name;
  return e;
}

function userOf() {
  return enqueue.user ?? text(abap.builtin.sy.get().uname);
}

export function registerEnqueue() {
  abap.FunctionModules["ENQUEUE_E_TABLE"] = async ({exporting}) => {
    const key = `${text(exporting.tabname)}/${text(exporting.varkey)}`;
    if (enqueue.failing) {
      enqueue.log.push(`ENQUEUE ${key} ${enqueue.owner} SYSTEM_FAILURE`);
      throw classic("SYSTEM_FAILURE");
    }
    const held = enqueue.locks.get(key);
    if (held !== undefined && held.owner !== enqueue.owner) {
      enqueue.log.push(`ENQUEUE ${key} ${enqueue.owner} FOREIGN_LOCK`);
      abap.builtin.sy.get().msgv1.set(held.user);
      throw classic("FOREIGN_LOCK");
    }
    if (held === undefined) enqueue.locks.set(key, {owner: enqueue.owner, user: userOf(), count: 1});
    else held.count++;
    enqueue.log.push(`ENQUEUE ${key} ${enqueue.owner} OK`);
  };
  abap.FunctionModules["DEQUEUE_E_TABLE"] = async ({exporting}) => {
    const key = `${text(exporting.tabname)}/${text(exporting.varkey)}`;
    const held = enqueue.locks.get(key);
    enqueue.log.push(`DEQUEUE ${key} ${enqueue.owner}`);
    if (held === undefined || held.owner !== enqueue.owner) return;
    if (--held.count === 0) enqueue.locks.delete(key);
  };
  globalThis.enqueue = enqueue;
}
