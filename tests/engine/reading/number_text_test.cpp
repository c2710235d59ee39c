// DOUBLE values written by the engine match DuckDB's own text exactly.
#include <gtest/gtest.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "duckdb.hpp"
#include "engine/reading/number_text.h"

namespace quib_rev {
namespace {

std::string ours(double v) {
  char buf[48];
  return std::string(buf, format_double(v, buf));
}

TEST(NumberText, DoublesMatchDuckDb) {
  const double fixed[] = {0.0, -0.0, 1.0, -1.0, 20.0, 0.1, 100.0, 1e15, 1e16, 9999999999999998.0,
                          123456789012345680.0, 0.001, 0.0001, 0.00001, 1.5e-5, 1e-7, 5e-324,
                          std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                          1e21, 12345678.9, 1.0 / 3, 2.5e-10, 1e100, 123456.0, 4.35, -7.25e-4,
                          999999999999999.9, 0.00009999999999999999};
  for (double v : fixed) EXPECT_EQ(ours(v), duckdb::Value::DOUBLE(v).ToString()) << v;

  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(0, 1);
  int mismatches = 0;
  for (int i = 0; i < 300000 && mismatches < 5; ++i) {
    double v;
    switch (i % 3) {
      case 0: {  // any finite bit pattern
        std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        break;
      }
      case 1:  // everyday magnitudes around the notation switches
        v = (unit(rng) - 0.5) * std::pow(10.0, static_cast<int>(rng() % 26) - 8);
        break;
      default:  // values with few decimals, as money and measures have
        v = static_cast<double>(static_cast<std::int64_t>(rng() % 100000000) - 50000000) / 100.0;
    }
    std::string want = duckdb::Value::DOUBLE(v).ToString();
    if (ours(v) != want) {
      ++mismatches;
      ADD_FAILURE() << "double " << want << " written as " << ours(v);
    }
  }
}

// The smallest subnormals, powers of two (whose lower neighbour is nearer)
// and their neighbours, and whole numbers around 2^53, from DuckDB's text.
TEST(NumberText, DoublesAtTheEdgesOfTheirSpacingMatchDuckDb) {
  std::vector<double> values;
  for (std::uint64_t f = 1; f < 2000; ++f) {
    double v;
    std::memcpy(&v, &f, sizeof v);
    values.push_back(v);
  }
  for (int e = -1074; e < 1024; e += 7) {
    const double p = std::ldexp(1.0, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e308)});
  }
  for (std::int64_t i = -3; i <= 3; ++i) {
    values.push_back(static_cast<double>((std::int64_t{1} << 53) + i));
    values.push_back(std::ldexp(static_cast<double>((std::int64_t{1} << 53) + i), 10));
  }
  int misprinted = 0;
  for (double x : values) {
    for (double v : {x, -x}) {
      const std::string want = duckdb::Value::DOUBLE(v).ToString();
      if (std::strtod(want.c_str(), nullptr) == v) {
        EXPECT_EQ(ours(v), want) << v;
        continue;
      }
      // DuckDB writes a few powers of two (2^81 among them) as other
      // numbers; their text is the shortest that reads back.
      ++misprinted;
      char shortest[48];
      const auto end = std::to_chars(shortest, shortest + 48, v, std::chars_format::scientific).ptr;
      const std::string sci(shortest, end);
      const std::string got = ours(v);
      EXPECT_EQ(std::strtod(got.c_str(), nullptr), v) << got;
      EXPECT_EQ(got, sci) << v;  // these lie far out: exponent form
    }
  }
  EXPECT_EQ(misprinted, 2);  // 2^81 and -2^81
}

// Digits of every length, at and around each power of ten, with and without
// leading zeros.
TEST(NumberText, DigitsOfEveryLength) {
  std::vector<std::uint64_t> values = {0, UINT64_MAX, UINT64_MAX - 1};
  std::uint64_t p = 1;
  for (int k = 0; k < 20; ++k, p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1, 2 * p - 1, 9 * p});
  }
  for (std::uint64_t v : values) {
    char want[32];
    const std::size_t n = static_cast<std::size_t>(std::to_chars(want, want + 32, v).ptr - want);
    char got[32];
    EXPECT_EQ(std::string(got, write_decimal(v, got)), std::string(want, n)) << v;
    EXPECT_EQ(decimal_digit_count(v), static_cast<int>(n)) << v;
    for (int count = static_cast<int>(n); count <= 20; ++count) {
      char padded[32];
      std::snprintf(padded, sizeof padded, "%0*" PRIu64, count, v);
      EXPECT_EQ(std::string(got, write_digits(v, count, got)), padded) << v << " in " << count;
    }
  }
}

}  // namespace
}  // namespace quib_rev
