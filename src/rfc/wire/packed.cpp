/*
 * Turns packed decimal bytes into plain text. One pass checks and unpacks the digit nibbles, and
 * the remaining steps trim zeros, place the decimal point and prefix the sign.
 */
#include "rfc/wire/packed.h"

#include <algorithm>

namespace quib_proto {

Expected<std::string, ValueError> bcd_to_text(ByteView bytes, std::uint32_t decimals) {
  const std::size_t n = bytes.size();
  auto fail = [&] { return unexpected(ValueError::cannot_decode(AbapType::Bcd, n)); };
  if (n == 0) return fail();

  // 2n - 1 digit nibbles, the high nibble of each byte first; the low nibble
  // of the last byte is the sign.
  std::string digits;
  digits.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t high = bytes[i] >> 4;
    std::uint8_t low = bytes[i] & 0x0F;
    if (high > 9) return fail();
    digits.push_back(static_cast<char>('0' + high));
    if (i + 1 < n) {
      if (low > 9) return fail();
      digits.push_back(static_cast<char>('0' + low));
    }
  }
  // Every sign nibble other than 0xD gives no minus sign.
  const bool negative = (bytes[n - 1] & 0x0F) == 0x0D;

  std::size_t first = digits.find_first_not_of('0');
  // An all-zero number keeps its last zero, so at least one digit remains.
  digits.erase(0, first == std::string::npos ? digits.size() - 1 : first);

  const std::size_t d = std::min(decimals, kMaxBcdDecimals);
  std::string text = negative ? "-" : "";
  if (d == 0) return text + digits;
  // Bytes 00 5D with 2 decimals trim to 5, pad to 005 and give -0.05.
  if (digits.size() < d + 1) digits.insert(0, d + 1 - digits.size(), '0');
  text.append(digits, 0, digits.size() - d);
  text.push_back('.');
  text.append(digits, digits.size() - d, d);
  return text;
}

}  // namespace quib_proto
