#include "engine/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quib_rev {

namespace {

// Re-lays a shortest scientific text ("-d.ddde+XX") into DuckDB's form.
// Invariant: 'sci' holds [sign] digit ['.' digits] 'e' sign digits.
std::size_t relayout(const char* sci, std::size_t n, char* out) {
  const char* p = sci;
  const char* end = sci + n;
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[24];
  std::size_t nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  const char* exp_text = p;  // points at 'e'
  int exp = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp);
  if (exp < -4 || exp >= 16) {
    // Exponent form as the shortest scientific text already has it.
    std::size_t len = static_cast<std::size_t>(end - sci);
    std::memcpy(out, sci, len);
    (void)exp_text;
    return len;
  }
  if (exp < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = -1; i > exp; --i) *o++ = '0';
    std::memcpy(o, digits, nd);
    o += nd;
    return static_cast<std::size_t>(o - out);
  }
  // exp in 0..15: integer part has exp + 1 digits.
  std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
  for (std::size_t i = 0; i < int_digits; ++i) *o++ = i < nd ? digits[i] : '0';
  *o++ = '.';
  if (nd > int_digits) {
    std::memcpy(o, digits + int_digits, nd - int_digits);
    o += nd - int_digits;
  } else {
    *o++ = '0';
  }
  return static_cast<std::size_t>(o - out);
}

template <typename T>
std::size_t format_shortest(T v, char* out) {
  if (v == 0) {
    if (std::signbit(v)) {
      std::memcpy(out, "-0.0", 4);
      return 4;
    }
    std::memcpy(out, "0.0", 3);
    return 3;
  }
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  return relayout(sci, static_cast<std::size_t>(r.ptr - sci), out);
}

}  // namespace

std::size_t format_double(double v, char* out) { return format_shortest(v, out); }

}  // namespace quib_rev
