// Integers of type i as the ABAP kernel keeps them: 4 bytes, from
// -2,147,483,648 to 2,147,483,647. The runtime holds them in a JavaScript
// number and never checks the range, so a count of 3,000,000,000 fits into
// a field of type i under Node where SAP stops the program. Loaded at start
// (runner.mjs), this makes every field of type i refuse a value outside the
// range as the kernel does, leaving its old value:
// - the result of a calculation (+, -, *, /, DIV, MOD, ...; also one done
//   in int8 or packed numbers) raises CX_SY_ARITHMETIC_OVERFLOW;
// - any other value (moved from int8, packed, float or text) raises
//   CX_SY_CONVERSION_OVERFLOW.
// The intermediate results of an expression are not checked: the runtime
// computes them without knowing the target, whose type decides the
// calculation type in ABAP (an int8 or packed target takes any sum of two
// fields of type i), so only the field that receives the result is. Types
// b and s (1 and 2 bytes) share the runtime's integer and keep the range
// of type i here.
const MIN_INTEGER = -2147483648;
const MAX_INTEGER = 2147483647;

// Set on the results the operators return.
const CALCULATED = Symbol("calculated");

// Above 0 while the runtime computes (an operator runs) or converts inside
// set(): no check there.
let unchecked = 0;

export function registerIntegerOverflow() {
  const Integer = abap.types.Integer;
  const set = Integer.prototype.set;
  Integer.prototype.set = function (value) {
    if (unchecked > 0) return set.call(this, value);
    const before = this.value;
    unchecked++;
    try {
      set.call(this, value);
    } finally {
      unchecked--;
    }
    if (this.value > MAX_INTEGER || this.value < MIN_INTEGER) {
      this.value = before;
      const calculated = value !== null && typeof value === "object" && value[CALCULATED] === true;
      if (calculated) raise("CX_SY_ARITHMETIC_OVERFLOW", "overflow in an arithmetic operation of type i");
      raise("CX_SY_CONVERSION_OVERFLOW", "overflow converting a value to type i");
    }
    return this;
  };

  const operators = {};
  for (const [name, operator] of Object.entries(abap.operators)) {
    if (typeof operator !== "function") {
      operators[name] = operator;
      continue;
    }
    operators[name] = function (...args) {
      unchecked++;
      let result;
      try {
        result = operator.apply(this, args);
      } finally {
        unchecked--;
      }
      if (result !== null && typeof result === "object") result[CALCULATED] = true;
      return result;
    };
  }
  abap.operators = operators;

  // Literals: the transpiler makes an integer of a number literal outside
  // the range of i too (in ABAP a packed number); only moving it into a
  // field of type i overflows.
  const factory = abap.IntegerFactory;
  const get = factory.get;
  factory.get = function (value) {
    unchecked++;
    try {
      return get.call(this, value);
    } finally {
      unchecked--;
    }
  };
}

function raise(name, text) {
  const cx = abap.Classes[name];
  if (cx === undefined) throw new Error(`${name}: ${text}`);
  const e = new cx();
  e.text?.set(text);
  throw e;
}
