// Arbitrary text for the JSON rows reader, read row by row as the ingest
// reads it: parse errors are expected; every number that gets through must be
// a JSON number, and every text decoded from well-formed UTF-8 input (its
// \u escapes and surrogate pairs included) must be well-formed UTF-8, which
// DuckDB requires of every text. Decoded texts are forgotten every few rows,
// as the ingest does after each chunk, and read again while they live.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/formats/formats.h"

namespace {

bool plausible_number(std::string_view v) {
  if (v.empty()) return false;
  if (v.find("--") != std::string_view::npos) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  return v.back() >= '0' && v.back() <= '9';
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool utf8_input = is_utf8(in);
  std::vector<std::pair<std::string_view, std::string>> live;  // decoded views and copies
  try {
    quib_rev::JsonRowsReader reader(in);
    for (int row = 1; reader.next_row(); ++row) {
      std::string_view key;
      quib_rev::JsonValue value;
      while (reader.next_member(key, value)) {
        if (value.kind == quib_rev::JsonValueKind::Number && !plausible_number(value.text)) {
          std::abort();
        }
        if (value.kind == quib_rev::JsonValueKind::Boolean && value.text != "true" &&
            value.text != "false") {
          std::abort();
        }
        for (std::string_view text : {key, value.text}) {
          if (utf8_input && !is_utf8(text)) std::abort();
          live.emplace_back(text, std::string(text));
        }
      }
      for (const auto& [view, copy] : live) {
        if (view != copy) std::abort();  // a decoded text moved before it was forgotten
      }
      if (row % 3 == 0) {
        reader.forget_decoded();
        live.clear();
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
