// Decimal text forms of numbers as the getters show them.
#pragma once

#include <cstdint>
#include <string>

namespace quib_proto {

// Decimal digits, a leading minus for negatives, no plus, no leading zeros.
std::string int_to_text(std::int64_t value);

// The shortest numeral that reads back as the same double, in positional
// notation without exponent and without a fraction when whole: 1.0 -> "1",
// 1e21 -> "1" and 21 zeros, 1e-7 -> "0.0000001", -0.0 -> "-0", NaN -> "NaN",
// infinities -> "inf" / "-inf".
std::string float_to_text(double value);

// Two upper-case hexadecimal digits per byte.
std::string bytes_to_hex(const std::uint8_t* data, std::size_t size);

// reg_count: an unsigned 64-bit decimal of digits with at most one leading
// '+'; anything else (missing, empty, lone '+', another character) gives 1,
// a value past 2^64-1 gives 2^64-1.
std::uint64_t parse_reg_count(const std::string* text);

}  // namespace quib_proto
