/*
 * Decodes 8- and 16-byte decimal floats into sign, exponent and integer coefficient, and prints
 * such values as text. The two entry points check the length, load the little-endian bytes into
 * one 128-bit word and pass it to a shared decode, with a Format that supplies the field widths
 * and bias. The coefficient is rebuilt three digits at a time through decode_dpd_declet.
 * Formatting works from the decoded value alone.
 */
#include "rfc/wire/decfloat.h"

#include <algorithm>

namespace quib_proto {
namespace {

// Layout of one interchange format: the combination field G starts right
// below the sign bit; `exp_low_bits` exponent continuation bits follow it;
// then `declets` declets of 10 bits.
struct Format {
  int total_bits;    // 64 or 128
  int exp_low_bits;  // 8 or 12
  int declets;       // 5 or 11
  int bias;          // 398 or 6176
};

constexpr Format kDecimal64{64, 8, 5, 398};
constexpr Format kDecimal128{128, 12, 11, 6176};

// Takes bits high down to low, both included, shifted to the bottom. The result must fit an
// unsigned; the widest field read here has 12 bits.
unsigned bits(uint128 w, int high, int low) {
  return static_cast<unsigned>((w >> low) & ((uint128{1} << (high - low + 1)) - 1));
}

DecFloatValue decode(uint128 w, const Format& f) {
  const int top = f.total_bits - 1;
  DecFloatValue v;
  v.negative = bits(w, top, top) != 0;
  const unsigned g = bits(w, top - 1, top - 5);
  // Only the sign and kind of a NaN are kept; its remaining bits are ignored, and exponent and
  // coefficient stay 0.
  if (g == 0x1F) {
    v.kind = DecFloatValue::Kind::NaN;
    return v;
  }
  if (g == 0x1E) {
    v.kind = DecFloatValue::Kind::Infinity;
    return v;
  }
  unsigned exp_high, lead;
  // The top two bits of g are the exponent's high bits unless both are set, which marks a leading
  // digit of 8 or 9. So 01010 gives exp_high 1 and lead 2, while 11011 gives exp_high 1 and lead
  // 9.
  if ((g >> 3) != 0x3) {
    exp_high = g >> 3;
    lead = g & 0x7;
  } else {
    exp_high = (g >> 1) & 0x3;
    lead = 8 + (g & 0x1);
  }
  // For decimal64 this is 63 - 5 - 8 = 50, the bit just above the five 10-bit declets.
  const int cont_low = top - 5 - f.exp_low_bits;
  const unsigned exp_low = bits(w, top - 6, cont_low);
  // The stored exponent is unsigned: in decimal64, exp_high 1 and exp_low 142 make 398, which the
  // bias turns into 0.
  v.exponent = static_cast<std::int32_t>((exp_high << f.exp_low_bits) + exp_low) - f.bias;
  uint128 coefficient = lead;
  // Runs from the highest declet down, since each step shifts the digits so far three places left.
  // At most 1 + 33 digits result, which fit in 128 bits.
  for (int i = f.declets - 1; i >= 0; --i) {
    auto digits = decode_dpd_declet(static_cast<std::uint16_t>(bits(w, 10 * i + 9, 10 * i)));
    coefficient = coefficient * 1000 + digits[0] * 100 + digits[1] * 10 + digits[2];
  }
  v.coefficient = coefficient;
  return v;
}

uint128 load_le(ByteView bytes) {
  uint128 w = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) w = (w << 8) | bytes[i - 1];
  return w;
}

std::string to_decimal(uint128 v) {
  // The loop below would leave the string empty for zero, and format_decfloat reads digits[0].
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace

std::array<std::uint8_t, 3> decode_dpd_declet(std::uint16_t declet) {
  auto b = [declet](int i) -> std::uint8_t { return (declet >> i) & 1; };
  const std::uint8_t pqr = static_cast<std::uint8_t>(4 * b(9) + 2 * b(8) + b(7));
  const std::uint8_t stu = static_cast<std::uint8_t>(4 * b(6) + 2 * b(5) + b(4));
  const std::uint8_t wxy = static_cast<std::uint8_t>(4 * b(2) + 2 * b(1) + b(0));
  // With b3 clear, all three digits are 0 to 7 and stored as plain 3-bit groups: 0x0A3 decodes to
  // 1, 2, 3.
  if (b(3) == 0) return {pqr, stu, wxy};
  // The indicator bits b3 b2 b1 (and b6 b5 when those are 1 1 1) say which
  // digits are large (8 or 9, carried in one bit).
  switch ((declet >> 1) & 0x3) {
    case 0:  // 100: last digit large
      return {pqr, stu, static_cast<std::uint8_t>(8 + b(0))};
    case 1:  // 101: middle digit large
      return {pqr, static_cast<std::uint8_t>(8 + b(4)),
              static_cast<std::uint8_t>(4 * b(6) + 2 * b(5) + b(0))};
    case 2:  // 110: first digit large
      return {static_cast<std::uint8_t>(8 + b(7)), stu,
              static_cast<std::uint8_t>(4 * b(9) + 2 * b(8) + b(0))};
    default:
      break;
  }
  switch ((declet >> 5) & 0x3) {
    case 0:  // 11100: first and middle large
      return {static_cast<std::uint8_t>(8 + b(7)), static_cast<std::uint8_t>(8 + b(4)),
              static_cast<std::uint8_t>(4 * b(9) + 2 * b(8) + b(0))};
    case 1:  // 11101: first and last large
      return {static_cast<std::uint8_t>(8 + b(7)),
              static_cast<std::uint8_t>(4 * b(9) + 2 * b(8) + b(4)),
              static_cast<std::uint8_t>(8 + b(0))};
    case 2:  // 11110: middle and last large
      return {pqr, static_cast<std::uint8_t>(8 + b(4)), static_cast<std::uint8_t>(8 + b(0))};
    default:  // 11111: all three large
      return {static_cast<std::uint8_t>(8 + b(7)), static_cast<std::uint8_t>(8 + b(4)),
              static_cast<std::uint8_t>(8 + b(0))};
  }
}

Expected<DecFloatValue, ValueError> decode_decfloat16(ByteView bytes) {
  if (bytes.size() != 8) return unexpected(ValueError::decfloat_length(8, bytes.size()));
  return decode(load_le(bytes), kDecimal64);
}

Expected<DecFloatValue, ValueError> decode_decfloat34(ByteView bytes) {
  if (bytes.size() != 16) return unexpected(ValueError::decfloat_length(16, bytes.size()));
  return decode(load_le(bytes), kDecimal128);
}

std::string format_decfloat(const DecFloatValue& value) {
  const std::string sign = value.negative ? "-" : "";
  if (value.kind == DecFloatValue::Kind::Infinity) return sign + "Infinity";
  if (value.kind == DecFloatValue::Kind::NaN) return sign + "NaN";

  const std::string digits = to_decimal(value.coefficient);
  const std::int64_t k = static_cast<std::int64_t>(digits.size());
  const std::int64_t e = value.exponent;
  // The power of ten of the first digit, which decides between plain and scientific notation.
  const std::int64_t adjusted = k + e - 1;
  std::string text = sign;
  if (e <= 0 && adjusted >= -6) {
    if (e == 0) {
      text += digits;
    } else if (k + e >= 1) {
      // Splits the digits at the point: coefficient 12345 with e = -2 has k + e = 3 and prints
      // 123.45.
      text.append(digits, 0, static_cast<std::size_t>(k + e));
      text.push_back('.');
      text.append(digits, static_cast<std::size_t>(k + e), std::string::npos);
    } else {
      text += "0.";
      // Fills the gap between the point and the first digit: 12 with e = -5 gives three zeros, so
      // 0.00012.
      text.append(static_cast<std::size_t>(-(k + e)), '0');
      text += digits;
    }
    return text;
  }
  // A positive e lands here even for small numbers, so 123 with e = 1 prints 1.23E+3 and no
  // padding zeros are made up.
  text.push_back(digits[0]);
  if (k > 1) {
    text.push_back('.');
    text.append(digits, 1, std::string::npos);
  }
  text.push_back('E');
  text.push_back(adjusted >= 0 ? '+' : '-');
  text += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
  return text;
}

}  // namespace quib_proto
