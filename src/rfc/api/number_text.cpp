#include "rfc/api/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace quib_proto {

std::string int_to_text(std::int64_t value) { return std::to_string(value); }

std::string float_to_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in fixed notation; at most ~330 characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string bytes_to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.resize(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

std::uint64_t parse_reg_count(const std::string* text) {
  if (text == nullptr) return 1;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 1;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Too large: kept as the largest value, which a limit then refuses.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return std::numeric_limits<std::uint64_t>::max();
    value = value * 10 + d;
  }
  return value;
}

}  // namespace quib_proto
