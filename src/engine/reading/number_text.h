// Internal: numbers written exactly as DuckDB writes them as text, without
// going through DuckDB's Value or string cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quib_rev {

// Shortest round-trip digits; fixed notation for decimal exponents -4..15
// (with ".0" when integral), else d.ddde+XX. Only for finite values.
// 'out' needs 32 bytes. Returns the length written.
std::size_t format_double(double v, char* out);

// "00" "01" ... "99": the two digits of every number below 100.
inline constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two digits of 'v' (below 100) at 'out'; returns the position after them.
inline char* write_two_digits(unsigned v, char* out) {
  std::memcpy(out, kDigitPairs + 2 * v, 2);
  return out + 2;
}

// Number of decimal digits of 'v' (1 for 0).
inline int decimal_digit_count(std::uint64_t v) {
  static constexpr std::uint64_t kPowers[20] = {
      0ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull, 100000000ull,
      1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull,
      100000000000000ull, 1000000000000000ull, 10000000000000000ull, 100000000000000000ull,
      1000000000000000000ull, 10000000000000000000ull};
  // floor(log10(2) * bit length) + 1 is the count or one more than it.
  const int bits = 64 - __builtin_clzll(v | 1);
  const int guess = (bits * 1233) >> 12;
  return guess + 1 - (v < kPowers[guess] ? 1 : 0);
}

// The 'count' lowest decimal digits of 'v' (below 10^9; leading zeros
// included) at 'out', written two at a time from the right.
inline void write_small_digits(std::uint32_t v, int count, char* out) {
  char* o = out + count;
  while (count >= 2) {
    o -= 2;
    std::memcpy(o, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
    count -= 2;
  }
  if (count == 1) *--o = static_cast<char>('0' + v);
}

// The 'count' lowest decimal digits of 'v' (leading zeros included) at
// 'out'; returns out + count. Above eight digits the lower eight and the
// rest are written as two independent 32-bit runs.
inline char* write_digits(std::uint64_t v, int count, char* out) {
  if (count <= 8) {
    write_small_digits(static_cast<std::uint32_t>(v), count, out);
    return out + count;
  }
  const std::uint64_t high = v / 100000000;
  write_small_digits(static_cast<std::uint32_t>(v - high * 100000000), 8, out + count - 8);
  if (count <= 17) {
    write_small_digits(static_cast<std::uint32_t>(high), count - 8, out);
  } else {
    const std::uint64_t top = high / 100000000;
    write_small_digits(static_cast<std::uint32_t>(high - top * 100000000), 8, out + count - 16);
    write_small_digits(static_cast<std::uint32_t>(top), count - 16, out);
  }
  return out + count;
}

// Decimal digits of 'v' without leading zeros ("0" for 0) at 'out' (room for
// 20 bytes); returns the position after them.
inline char* write_decimal(std::uint64_t v, char* out) {
  return write_digits(v, decimal_digit_count(v), out);
}

}  // namespace quib_rev
