// Arbitrary text for the JSON rows reader: parse errors are expected; every
// number that gets through must be a JSON number (nothing else may reach SQL
// as a bare token).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "engine/formats/formats.h"

namespace {

bool plausible_number(std::string_view v) {
  if (v == "true" || v == "false") return true;
  if (v.empty()) return false;
  if (v.find("--") != std::string_view::npos) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  return v.back() >= '0' && v.back() <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    for (const quib_rev::JsonRow& row : quib_rev::parse_json_rows(in)) {
      for (const quib_rev::JsonField& f : row) {
        if (!f.is_string && !f.is_null && !plausible_number(f.value)) std::abort();
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
