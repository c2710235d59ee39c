// IEEE 754-2008 decimal64 / decimal128 in the densely packed decimal
// encoding, stored little-endian (ABAP DecFloat16 and DecFloat34).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "rfc/wire/abap_type.h"
#include "rfc/wire/bytes.h"
#include "rfc/wire/expected.h"

namespace quib_proto {

using uint128 = unsigned __int128;

struct DecFloatValue {
  enum class Kind : std::uint8_t { Finite, Infinity, NaN };
  Kind kind = Kind::Finite;
  bool negative = false;
  std::int32_t exponent = 0;  // power of ten of the coefficient's last digit
  uint128 coefficient = 0;    // up to 34 decimal digits

  friend bool operator==(const DecFloatValue&, const DecFloatValue&) = default;
};

// Exactly 8 / 16 bytes, else the decimal-float length error (8 / 16, count).
Expected<DecFloatValue, ValueError> decode_decfloat16(ByteView bytes);
Expected<DecFloatValue, ValueError> decode_decfloat34(ByteView bytes);

// The three digits of a 10-bit declet by the DPD decoding table (the
// non-canonical declets included); bits above the tenth are ignored.
std::array<std::uint8_t, 3> decode_dpd_declet(std::uint16_t declet);

// "Infinity", "-Infinity", "NaN", "-NaN", or the finite value in plain
// notation (e <= 0 and adjusted exponent >= -6) or scientific notation
// ("1.23E+3").
std::string format_decfloat(const DecFloatValue& value);

}  // namespace quib_proto
