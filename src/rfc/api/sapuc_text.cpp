/*
 * Hands both conversion directions to the wire library and finds where the API's input texts end,
 * one reader bounded by a fixed limit, the other by its caller's capacity.
 */
#include "rfc/api/sapuc_text.h"

#include <cstdint>

#include "rfc/wire/utf.h"

namespace quib_proto {

// The wire library's conversions follow the same rules (U+FFFD per unpaired
// surrogate, per maximal subpart of ill-formed UTF-8).
std::string sapuc_to_utf8(std::u16string_view units) { return utf16_to_utf8(units); }

std::u16string utf8_to_sapuc(std::string_view bytes) { return utf8_to_utf16(bytes); }

std::optional<std::string> read_sapuc_text(const SAP_UC* text) {
  if (text == nullptr) return std::nullopt;
  // The limit is tested before the unit is read. A cut between the halves of a surrogate pair
  // leaves the first unpaired, so it becomes U+FFFD.
  std::size_t n = 0;
  while (n < kMaxSapucInputUnits && text[n] != 0) ++n;
  return sapuc_to_utf8(std::u16string_view(text, n));
}

std::u16string_view sapuc_field(const SAP_UC* field, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && field[n] != 0) ++n;
  // Views the caller's array, so it holds only as long as that array.
  return std::u16string_view(field, n);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quib_proto
