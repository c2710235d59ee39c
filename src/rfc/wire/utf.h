// Text conversions of the wire: UTF-8 <-> UTF-16 (char16_t), lossless where
// the input is well-formed; ill-formed input becomes U+FFFD, one per maximal
// subpart (UTF-8) or per unpaired surrogate (UTF-16).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rfc/wire/bytes.h"

namespace quib_proto {

// Valid UTF-8 from arbitrary bytes: every ill-formed sequence replaced by
// U+FFFD (maximal subparts).
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(ByteView bytes);

// True when `bytes` is well-formed UTF-8 (then utf8_lossy returns it as it is).
bool utf8_is_valid(std::string_view bytes);

// UTF-8 to UTF-16 with U+FFFD for ill-formed sequences (maximal subparts);
// characters above U+FFFF become surrogate pairs.
std::u16string utf8_to_utf16(std::string_view bytes);

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD and a 0 unit is an
// ordinary character.
std::string utf16_to_utf8(std::u16string_view units);

// The same two conversions into a caller's buffer, and the sizes they write,
// for callers that size (or check) their buffer first. Runs of ASCII are
// converted in blocks.
//   utf8_to_utf16_length: the units utf8_to_utf16 gives (never more than
//     bytes.size()); utf8_to_utf16_into writes them to `out`, which has room
//     for that many, and returns the count.
//   utf16_to_utf8_length: the bytes utf16_to_utf8 gives (at most 3 per
//     unit); utf16_to_utf8_into writes them to `out` and returns the count.
std::size_t utf8_to_utf16_length(std::string_view bytes);
std::size_t utf8_to_utf16_into(std::string_view bytes, char16_t* out);
std::size_t utf16_to_utf8_length(std::u16string_view units);
std::size_t utf16_to_utf8_into(std::u16string_view units, char* out);

// Appends `text` (UTF-8, ill-formed input replaced as above) as UTF-16
// little-endian bytes: no byte-order mark, no terminator.
void append_utf16le(std::string_view text, ByteBuffer& out);
ByteBuffer encode_utf16le(std::string_view text);

// ISO 8859-1: each byte one character U+0000..U+00FF, as UTF-8.
std::string latin1_to_utf8(ByteView bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence (a text of max_bytes or less is kept whole).
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

}  // namespace quib_proto
