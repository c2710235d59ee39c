/*
 * Turns a 64-bit tick count into date and time text. The count splits into whole days and a
 * remainder within the day; integer calendar arithmetic dates the days, and plain division breaks
 * up the remainder.
 */
#include "rfc/wire/utclong.h"

#include <cstdio>

#include "rfc/wire/bytes.h"

namespace quib_proto {
namespace {

constexpr std::uint64_t kTicksPerDay = 864000000000ull;
// First day dated in the Gregorian calendar (1582-10-15).
constexpr std::int64_t kFirstGregorianDay = 577737;

// Floor division for the calendar arithmetic (all operands here are
// non-negative, but the formula is stated with rounding down).
std::int64_t fdiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::string format_utclong(std::uint64_t v) {
  if (v == 0) return "";
  const std::uint64_t t = v - 1;
  // d < 2^64 / 8.64e11 ~ 2.1e7, so every intermediate below fits in 64 bits.
  const std::int64_t d = static_cast<std::int64_t>(t / kTicksPerDay);
  const std::uint64_t r = t % kTicksPerDay;

  // Day 577736 gives 1582-10-04 by the Julian branch, and day 577737 gives 1582-10-15 by the
  // Gregorian one.
  const bool julian = d < kFirstGregorianDay;
  const std::int64_t c = fdiv(4 * d + 7013875, 146097);
  const std::int64_t base = julian ? -4800 : 100 * c - 4800;
  std::int64_t x = julian ? d + 1753506 : d + 1753468 - fdiv(146097 * c, 4);
  const std::int64_t f = fdiv(4 * x + 3, 1461);
  // From here x is the day within a year that starts on 1 March, so a leap day falls last; g is 1
  // for January and February and moves them into the next year. For v = 1, x is 306, g is 1 and h
  // is 10, giving 0001-01-01.
  x = x - fdiv(1461 * f, 4);
  const std::int64_t g = fdiv(5 * x + 2, 1530);
  const std::int64_t h = fdiv(5 * x + 2, 153);
  const std::int64_t year = base + f + g;
  const std::int64_t month = h - 12 * g + 3;
  const std::int64_t day = x - fdiv(153 * h + 2, 5) + 1;

  const std::uint64_t hour = r / 36000000000ull;
  const std::uint64_t minute = (r / 600000000ull) % 60;
  const std::uint64_t second = (r / 10000000ull) % 60;
  const std::uint64_t fraction = r % 10000000ull;

  // The largest count reaches a five-digit year, 28 characters in all, so the text fits.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02llu:%02llu:%02llu.%07llu",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<unsigned long long>(hour),
                static_cast<unsigned long long>(minute), static_cast<unsigned long long>(second),
                static_cast<unsigned long long>(fraction));
  return buf;
}

std::string format_utclong(std::span<const std::uint8_t, 8> bytes) {
  return format_utclong(load_le64(bytes.data()));
}

}  // namespace quib_proto
