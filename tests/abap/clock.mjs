// The system clock of the transpiled ABAP, for tests that need two things
// to happen within one second: `clock.freeze("HHMMSS")` makes GET TIME, GET
// TIME STAMP and sy-uzeit show today at that time until `clock.thaw()`.
export const clock = {
  real: null,
  freeze(time) {
    if (this.real === null) this.real = abap.statements.getTime;
    const real = this.real;
    abap.statements.getTime = (options) => {
      real(options);
      const sy = (options?.sy ?? abap.builtin.sy).get();
      sy.uzeit.set(time);
      sy.timlo.set(time);
      if (options?.field) options.field.set(time);
      if (options?.stamp) options.stamp.set(sy.datum.get() + time);
    };
    abap.statements.getTime({sy: abap.builtin.sy});
  },
  thaw() {
    if (this.real !== null) abap.statements.getTime = this.real;
    this.real = null;
  },
};

export function registerClock() {
  globalThis.clock = clock;
}
