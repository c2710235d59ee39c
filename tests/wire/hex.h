// Byte fixtures written as hexadecimal text ("41 E9 20").
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wire_test {

// Collects two digits per byte, with pending holding the first digit or -1: "E9" becomes 14 * 16 +
// 9 = 233. Whitespace is skipped anywhere, and a bad digit or a lone last one throws.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int pending = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                        : std::tolower(c) - 'a' + 10;
    // 'g' gives 16 and punctuation such as '-' a negative number, so one range check catches both.
    if (v < 0 || v > 15) throw std::invalid_argument("bad hex fixture");
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("odd hex fixture");
  return out;
}

// Puts single spaces between bytes and none in front, so results compare directly with fixture
// text.
inline std::string to_hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
    s += buf;
  }
  return s;
}

template <class Range>
std::string to_hex(const Range& r) {
  return to_hex(r.data(), r.size());
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace wire_test
