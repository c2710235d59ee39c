/*
 * Turns ABAP type tags and value-layer errors into readable text; ValueError::message relies on
 * AbapType::text to name the type it reports.
 */
#include "rfc/wire/abap_type.h"

#include "rfc/wire/utf.h"

namespace quib_proto {

std::string AbapType::text() const {
  // Indexed by the enumerator's numeric value, so the order must match AbapTypeKind, and Unknown
  // has to stay last because it has no entry.
  static constexpr const char* kNames[] = {
      "Char",   "Numc",   "Date",    "Time",       "Bcd",        "Float",   "Int1",
      "Int2",   "Int4",   "Int8",    "Byte",       "String",     "XString", "DecFloat16",
      "DecFloat34", "Utclong", "Structure", "DeepStructure", "Table"};
  if (kind_ != AbapTypeKind::Unknown) return kNames[static_cast<int>(kind_)];
  std::u16string units;
  if (unknown_char_ < 0x10000) {
    units.push_back(static_cast<char16_t>(unknown_char_));
  } else {
    // Beyond 0xFFFF a surrogate pair is needed: U+1F600 leaves 0xF600, which gives 0xD83D and
    // 0xDE00.
    char32_t v = unknown_char_ - 0x10000;
    units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  }
  return "Unknown(" + utf16_to_utf8(units) + ")";
}

std::string ValueError::message() const {
  if (kind == Kind::DecFloatLength) {
    return "a decimal float needs " + std::to_string(needed) + " bytes, got " +
           std::to_string(given);
  }
  return "cannot decode " + std::to_string(given) + " bytes as ABAP " + type.text() +
         ": the encoding is not implemented, and reading it as text would produce plausible "
         "nonsense";
}

}  // namespace quib_proto
