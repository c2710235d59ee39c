#include "engine/reading/number_text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quib_rev {

namespace {

// The shortest decimal that reads back as a given double is found with
// Giulietti's Schubfach method: the double's rounding interval is scaled by
// a 126-bit approximation of a power of ten, chosen so that the interval
// holds one or two candidates of the form s * 10^k; of the shortest the one
// nearest the value is taken (ties to an even digit). This is the digit
// string std::to_chars gives (Ryu), at a fraction of its cost.

constexpr int kSignificandBits = 52;  // stored bits of a double's significand
constexpr int kMinExponent = -1074;   // binary exponent of the subnormals
constexpr std::uint64_t kHiddenBit = 1ull << kSignificandBits;
constexpr std::uint64_t kLow63 = (1ull << 63) - 1;

// Decimal exponents k of the powers 10^-k a double can need.
constexpr int kMinK = -324;
constexpr int kMaxK = 292;

// floor(log10(2^e)), floor(log10(3/4 * 2^e)) and floor(log2(10^e)) for the
// exponents used here, by fixed-point multiplication.
inline int floor_log10_pow2(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 661971961083LL) >> 41);
}
inline int floor_log10_three_quarters_pow2(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 661971961083LL - 274743187321LL) >> 41);
}
inline int floor_log2_pow10(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741LL) >> 38);
}

// 10^-k = b * 2^r with 2^125 <= b < 2^126; g = floor(b) + 1 split into its
// upper 63 bits (hi) and lower 63 bits (lo).
struct Pow10 {
  std::uint64_t hi;
  std::uint64_t lo;
};

// A non-negative integer of 32-bit limbs, least significant first.
class BigNum {
 public:
  explicit BigNum(std::uint32_t v) : limbs_{v} {}
  static BigNum power_of_two(int n) {
    BigNum b(0);
    b.limbs_.assign(static_cast<std::size_t>(n / 32 + 1), 0);
    b.limbs_.back() = 1u << (n % 32);
    return b;
  }
  void multiply(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& limb : limbs_) {
      const std::uint64_t x = static_cast<std::uint64_t>(limb) * m + carry;
      limb = static_cast<std::uint32_t>(x);
      carry = x >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }
  void divide(std::uint32_t d) {  // floor division
    std::uint64_t rest = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      const std::uint64_t x = (rest << 32) | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(x / d);
      rest = x % d;
    }
    while (limbs_.size() > 1 && limbs_.back() == 0) limbs_.pop_back();
  }
  int bit_length() const {
    return static_cast<int>(32 * (limbs_.size() - 1)) + (32 - __builtin_clz(limbs_.back()));
  }
  // Bits [from, from + 64) as a number (bits below 0 read as zeros when
  // 'from' is negative).
  std::uint64_t bits(int from) const {
    std::uint64_t v = 0;
    for (int i = 63; i >= 0; --i) {
      const int at = from + i;
      v <<= 1;
      if (at >= 0 && static_cast<std::size_t>(at / 32) < limbs_.size()) {
        v |= (limbs_[static_cast<std::size_t>(at / 32)] >> (at % 32)) & 1u;
      }
    }
    return v;
  }

 private:
  std::vector<std::uint32_t> limbs_;
};

// g of 10^e from a number whose bit length is 'length', taken as x * 2^shift
// for the b above: the 126 bits from bit length - 126 on, plus one.
Pow10 split_plus_one(const BigNum& x, int length) {
  const int from = length - 126;
  // b = bits [from, length) of x; lo = its lower 63 bits, hi the upper 63.
  std::uint64_t lo = x.bits(from) & kLow63;
  std::uint64_t hi = x.bits(from + 63) & kLow63;
  // + 1, carried into the upper half.
  lo += 1;
  if (lo > kLow63) {
    lo = 0;
    hi += 1;
  }
  return Pow10{hi, lo};
}

// The table of g for k = kMinK .. kMaxK, computed once with exact integers:
// for 10^e with e >= 0 from the integer itself, for e < 0 from
// floor(2^P / 10^-e), whose leading bits are those of 10^e scaled (floor
// divisions compose, so dividing by 10 again and again is exact).
const std::array<Pow10, kMaxK - kMinK + 1>& pow10_table() {
  static const auto table = [] {
    std::array<Pow10, kMaxK - kMinK + 1> t{};
    BigNum power(1);  // 10^e for e = 0, 1, ...
    for (int e = 0; e <= -kMinK; ++e) {
      t[static_cast<std::size_t>(-e - kMinK)] = split_plus_one(power, power.bit_length());
      power.multiply(10);
    }
    constexpr int kScale = 1120;  // 2^kScale / 10^292 keeps well over 126 bits
    BigNum inverse = BigNum::power_of_two(kScale);
    for (int e = 1; e <= kMaxK; ++e) {
      inverse.divide(10);  // floor(2^kScale / 10^e)
      // The bits of 10^-e start where those of 2^kScale / 10^e start, but
      // one place lower when 10^-e is measured against its own power of two:
      // b = floor(2^(125 + L) / 10^e), L the bit length of 10^e, which is
      // kScale + 1 - bit length of the quotient.
      t[static_cast<std::size_t>(e - kMinK)] = split_plus_one(inverse, inverse.bit_length());
    }
    return t;
  }();
  return table;
}

// round-to-odd of g * cp / 2^127.
inline std::uint64_t round_to_odd(const Pow10& g, std::uint64_t cp) {
  const unsigned __int128 x = static_cast<unsigned __int128>(g.lo) * cp;
  const unsigned __int128 y = static_cast<unsigned __int128>(g.hi) * cp;
  const auto x1 = static_cast<std::uint64_t>(x >> 64);
  const auto y0 = static_cast<std::uint64_t>(y);
  const auto y1 = static_cast<std::uint64_t>(y >> 64);
  const std::uint64_t z = (y0 >> 1) + x1;
  const std::uint64_t vbp = y1 + (z >> 63);
  return vbp | (((z & kLow63) + kLow63) >> 63);
}

// A double's value as digits * 10^exponent.
struct Decimal {
  std::uint64_t digits;
  int exponent;
};

// The shortest decimal of c * 2^q inside its rounding interval, the nearest
// of two such; 'dk' is added to the exponent of a subnormal scaled by ten.
Decimal to_decimal(int q, std::uint64_t c, int dk) {
  const std::uint64_t out = c & 1;  // odd: the interval's ends are excluded
  const std::uint64_t cb = c << 2;
  const std::uint64_t cbr = cb + 2;
  std::uint64_t cbl;
  int k;
  if (c != kHiddenBit || q == kMinExponent) {
    cbl = cb - 2;  // the neighbours are equally far
    k = floor_log10_pow2(q);
  } else {
    cbl = cb - 1;  // a power of two: the lower neighbour is closer
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 2;
  const Pow10& g = pow10_table()[static_cast<std::size_t>(k - kMinK)];
  const std::uint64_t vb = round_to_odd(g, cb << h);
  const std::uint64_t vbl = round_to_odd(g, cbl << h);
  const std::uint64_t vbr = round_to_odd(g, cbr << h);
  const std::uint64_t s = vb >> 2;
  if (s >= 10) {
    // One digit fewer (the interval is narrower than 10 units of s, so no
    // fewer than that): u' = 10 floor(s / 10) or w' = u' + 10.
    const std::uint64_t sp10 = 10 * (s / 10);
    const std::uint64_t tp10 = sp10 + 10;
    const bool up_in = vbl + out <= sp10 << 2;
    const bool wp_in = (tp10 << 2) + out <= vbr;
    if (up_in != wp_in) return Decimal{up_in ? sp10 : tp10, k};
  }
  const std::uint64_t t = s + 1;
  const bool u_in = vbl + out <= s << 2;
  const bool w_in = (t << 2) + out <= vbr;
  if (u_in != w_in) return Decimal{u_in ? s : t, k + dk};
  // Both are inside: the nearer, an even one on a tie.
  const auto cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
  return Decimal{cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t, k + dk};
}

// The shortest decimal of a finite, non-zero double's magnitude, without
// trailing zeros in 'digits'.
Decimal shortest(std::uint64_t bits) {
  const std::uint64_t fraction = bits & (kHiddenBit - 1);
  const int biased = static_cast<int>((bits >> kSignificandBits) & 0x7FF);
  Decimal d;
  if (biased != 0) {
    const int mq = -kMinExponent + 1 - biased;  // minus the binary exponent
    const std::uint64_t c = kHiddenBit | fraction;
    if (0 < mq && mq < kSignificandBits + 1 && ((c >> mq) << mq) == c) {
      d = Decimal{c >> mq, 0};  // an integer below 2^53: its own digits
    } else {
      d = to_decimal(-mq, c, 0);
    }
  } else {
    // Subnormal. The two smallest have too few bits for the scaling above
    // (and one digit each): 4.94e-324 is written 5e-324, 9.88e-324 1e-323.
    if (fraction < 3) return fraction == 1 ? Decimal{5, -324} : Decimal{1, -323};
    d = to_decimal(kMinExponent, fraction, 0);
  }
  while (d.digits % 10 == 0) {
    d.digits /= 10;
    ++d.exponent;
  }
  return d;
}

}  // namespace

// Lays the digits out as DuckDB does: d.ddde+XX (at least two exponent
// digits) below 1e-4 and from 1e16 on, else positional with at least one
// digit after the point.
std::size_t format_double(double v, char* out) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  char* o = out;
  if ((bits >> 63) != 0) *o++ = '-';
  if ((bits & ~(1ull << 63)) == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o + 3 - out);
  }
  const Decimal d = shortest(bits);
  char digits[20];
  const int n = decimal_digit_count(d.digits);
  write_digits(d.digits, n, digits);
  const int exp10 = d.exponent + n - 1;  // of the leading digit
  if (exp10 < -4 || exp10 >= 16) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = exp10 < 0 ? '-' : '+';
    const int magnitude = exp10 < 0 ? -exp10 : exp10;
    if (magnitude >= 100) {
      *o++ = static_cast<char>('0' + magnitude / 100);
      o = write_two_digits(static_cast<unsigned>(magnitude % 100), o);
    } else {
      o = write_two_digits(static_cast<unsigned>(magnitude), o);
    }
    return static_cast<std::size_t>(o - out);
  }
  if (exp10 < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = -1; i > exp10; --i) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(o + n - out);
  }
  const int int_digits = exp10 + 1;
  if (n <= int_digits) {
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    o += n;
    for (int i = n; i < int_digits; ++i) *o++ = '0';
    std::memcpy(o, ".0", 2);
    return static_cast<std::size_t>(o + 2 - out);
  }
  std::memcpy(o, digits, static_cast<std::size_t>(int_digits));
  o += int_digits;
  *o++ = '.';
  std::memcpy(o, digits + int_digits, static_cast<std::size_t>(n - int_digits));
  return static_cast<std::size_t>(o + (n - int_digits) - out);
}

}  // namespace quib_rev
