// DOUBLE values written by the engine match DuckDB's own text exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "duckdb.hpp"
#include "engine/number_text.h"

namespace quib_rev {
namespace {

// Compares format_double with DuckDB's text for the same double, first on hand-picked edge values,
// then on up to 300,000 seeded random ones; both loops go through this helper.
std::string ours(double v) {
  char buf[48];
  // The returned length bounds the string, so the buffer needs no terminating zero.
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
  // Stops at five mismatches, so a broken formatter does not flood the log.
  for (int i = 0; i < 300000 && mismatches < 5; ++i) {
    double v;
    switch (i % 3) {
      case 0: {  // any finite bit pattern
        std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        // Skips infinities and NaN; i still advances, so the draw is not replaced.
        if (!std::isfinite(v)) continue;
        break;
      }
      case 1:  // everyday magnitudes around the notation switches
        // Exponents run from -8 to 17; the cast precedes the subtraction because an unsigned 3 - 8
        // would wrap.
        v = (unit(rng) - 0.5) * std::pow(10.0, static_cast<int>(rng() % 26) - 8);
        break;
      default:  // values with few decimals, as money and measures have
        // Spans -500000.00 to 499999.99: a remainder of 1234 gives -499987.66.
        v = static_cast<double>(static_cast<std::int64_t>(rng() % 100000000) - 50000000) / 100.0;
    }
    std::string want = duckdb::Value::DOUBLE(v).ToString();
    if (ours(v) != want) {
      ++mismatches;
      ADD_FAILURE() << "double " << want << " written as " << ours(v);
    }
  }
}

}  // namespace
}  // namespace quib_rev
