// Conversions between SAP UC (UTF-16 code units) and UTF-8 as the RFC API
// performs them, and the reading of NUL-terminated SAP UC input texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "rfc/api/rfc.h"

namespace quib_proto {

// Longest SAP UC input text read; a longer text is cut here.
inline constexpr std::size_t kMaxSapucInputUnits = 1000000;

// UTF-16 to UTF-8. Every unpaired surrogate becomes U+FFFD; a 0 unit is an
// ordinary character.
std::string sapuc_to_utf8(std::u16string_view units);

// UTF-8 to UTF-16. Every ill-formed sequence becomes one U+FFFD per maximal
// subpart; characters above U+FFFF become surrogate pairs.
std::u16string utf8_to_sapuc(std::string_view bytes);

// Reads a NUL-terminated SAP UC text: the units up to the first 0 unit, at
// most kMaxSapucInputUnits, converted to UTF-8. A null pointer is "no text".
std::optional<std::string> read_sapuc_text(const SAP_UC* text);

// The units of a fixed array up to its first 0 unit or its end.
std::u16string_view sapuc_field(const SAP_UC* field, std::size_t capacity);

// ASCII-only case mapping: only a-z / A-Z change.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace quib_proto
