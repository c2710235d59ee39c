// Internal: the row markup of a binary sXML table written straight into
// caller memory, for encoders that assemble a document from parts written on
// several threads (see BxmlWriter for the layout). The caller reserves room
// with the bounds below; nothing here checks it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace quib_rev {

// Writes 'len' bytes as 'T' chunks at 'out'; returns the bytes written (at
// most bxml_text_bound(len)).
std::size_t bxml_write_text(char* out, const char* bytes, std::size_t len);

// Most bytes bxml_write_text writes for 'len' text bytes.
inline std::size_t bxml_text_bound(std::size_t len) { return len + (len / 1024 + 1) * 7; }

// Most bytes of one cell holding 'len' text bytes: '<', a name index of up
// to two bytes, the namespace, the text, '>'.
inline std::size_t bxml_cell_bound(std::size_t len) { return 5 + bxml_text_bound(len); }

// The opening bytes of a cell element of column 'column' (at most 4087):
// '<', the name index 9 + column (one byte below 128, else two), namespace 01.
// Returns the count (3 or 4) written to 'out'.
inline std::size_t bxml_cell_open(char* out, std::size_t column) {
  const std::size_t idx = 9 + column;
  out[0] = '<';
  if (idx < 128) {
    out[1] = static_cast<char>(idx);
    out[2] = 0x01;
    return 3;
  }
  out[1] = static_cast<char>(0xC0 | (idx >> 6));
  out[2] = static_cast<char>(0x80 | (idx & 0x3F));
  out[3] = 0x01;
  return 4;
}

// One cell: 'open' (from bxml_cell_open), the text (none when 'len' is 0),
// '>'. Returns the position after it.
inline char* bxml_put_cell(char* o, const char* open, std::size_t open_len, const char* bytes,
                           std::size_t len) {
  std::memcpy(o, open, 4);  // open_len of these bytes count
  o += open_len;
  if (len > 0 && len < 0x80) {
    // The common short value: one chunk with a one-byte length.
    o[0] = 'T';
    o[1] = static_cast<char>(len);
    std::memcpy(o + 2, bytes, len);
    o += 2 + len;
  } else if (len > 0) {
    o += bxml_write_text(o, bytes, len);
  }
  *o++ = '>';
  return o;
}

// The definitions the first row of a document carries: "item" and each
// column name ('+', length, name) before the element that first uses it.
inline char* bxml_put_item_name(char* o) {
  std::memcpy(o, "+\x04item", 6);
  return o + 6;
}
inline char* bxml_put_name(char* o, std::string_view name) {
  o[0] = '+';
  o[1] = static_cast<char>(name.size());
  std::memcpy(o + 2, name.data(), name.size());
  return o + 2 + name.size();
}
inline char* bxml_put_row_open(char* o) {
  std::memcpy(o, "<\x08\x01", 3);
  return o + 3;
}

}  // namespace quib_rev
