// The system clock of the transpiled ABAP, as an SAP system shows it. The
// system's time zone is ahead of UTC (`clock.zone`, two hours, no summer
// time), so a mix-up of local time and UTC is two hours off:
// - GET TIME sets sy-datum and sy-uzeit (system time) and sy-datlo and
//   sy-timlo (the user's time, the same zone here) to local time; GET TIME
//   FIELD t sets only t, to local time.
// - GET TIME STAMP FIELD ts sets only ts, to UTC (with the milliseconds in
//   a TIMESTAMPL).
// - sy-zonlo names the zone, sy-tzone holds its difference from UTC in
//   seconds; CONVERT ... TIME ZONE knows the zone.
// For tests that need two things to happen within one second,
// `clock.freeze("HHMMSS")` stops the clock today at that local time (whole
// seconds) until `clock.thaw()`.
export const clock = {
  offset: 7200,
  zone: "UTC+2",
  frozen: null,
  freeze(time) {
    const today = parts(Date.now() + this.offset * 1000).date;
    const at = (from, to) => Number(String(from).slice(to[0], to[1]));
    this.frozen = Date.UTC(at(today, [0, 4]), at(today, [4, 6]) - 1, at(today, [6, 8]),
      at(time, [0, 2]), at(time, [2, 4]), at(time, [4, 6])) - this.offset * 1000;
    getTime({sy: abap.builtin.sy});
  },
  thaw() {
    this.frozen = null;
  },
};

// Date, time and milliseconds of an instant, as the UTC calendar shows it.
function parts(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, "0");
  return {
    date: String(d.getUTCFullYear()).padStart(4, "0") + two(d.getUTCMonth() + 1) + two(d.getUTCDate()),
    time: two(d.getUTCHours()) + two(d.getUTCMinutes()) + two(d.getUTCSeconds()),
    millis: String(d.getUTCMilliseconds()).padStart(3, "0"),
  };
}

function getTime(options) {
  const now = clock.frozen ?? Date.now();
  const local = parts(now + clock.offset * 1000);
  if (options?.stamp) {
    const utc = parts(now);
    if (options.stamp instanceof abap.types.Packed && options.stamp.getDecimals() === 7) {
      // From the digits: through a double the last digits would be noise.
      options.stamp.set(`${utc.date}${utc.time}.${utc.millis}0000`);
    } else {
      options.stamp.set(utc.date + utc.time);
    }
    return;
  }
  if (options?.field) {
    options.field.set(local.time);
    return;
  }
  const sy = (options?.sy ?? abap.builtin.sy).get();
  sy.datum.set(local.date);
  sy.datlo.set(local.date);
  sy.uzeit.set(local.time);
  sy.timlo.set(local.time);
}

// The zone's name as the runtime's CONVERT takes it: a fixed offset.
function zoneOffset() {
  const sign = clock.offset < 0 ? "-" : "+";
  const minutes = Math.abs(clock.offset) / 60;
  return `${sign}${String(Math.floor(minutes / 60)).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}`;
}

export function registerClock() {
  abap.statements.getTime = getTime;
  const convert = abap.statements.convert.bind(abap.statements);
  abap.statements.convert = (source, target) => {
    const zone = typeof source?.zone?.get === "function" ? source.zone.get() : source?.zone;
    if (typeof zone === "string" && zone.trim().toUpperCase() === clock.zone) {
      return convert({...source, zone: zoneOffset()}, target);
    }
    return convert(source, target);
  };
  const sy = abap.builtin.sy.get();
  sy.zonlo.set(clock.zone);
  sy.tzone.set(clock.offset);
  getTime({sy: abap.builtin.sy});
  globalThis.clock = clock;
}
