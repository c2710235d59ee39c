// Binary sXML writer: one asXML internal table per document.
//
// Layout after the fixed preamble (which opens abap/values/DATA):
//   first row:  '+' 04 "item"  '<' 08 01  { '+' len name  '<' idx 01 [T..] '>' }  '>'
//   other rows: '<' 08 01  { '<' idx 01 [T..] '>' }  '>'
//   end:        '>' '>' '>'
// Name index 8 is "item", 9 + i the column at position i.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "engine/formats/bxml_rows.h"
#include "engine/formats/formats.h"

namespace quib_rev {

namespace {

// BXML, VER=0.7, ENC=utf-8, names asx and the asXML namespace bound to it,
// <asx:abap version="1.0"><asx:values><DATA>.
constexpr std::string_view kPreambleHex =
    "42584D4C"
    "3F03564552"
    "03302E37"
    "3F03454E43"
    "057574662D38"
    "2B03617378"
    "2B1A687474703A2F2F7777772E7361702E636F6D2F61626170786D6C"
    "3A0203"
    "2B0461626170"
    "3C0402"
    "2B0776657273696F6E"
    "4005014103312E30"
    "2B0676616C756573"
    "3C0602"
    "2B0444415441"
    "3C0701";

constexpr std::size_t kChunkBytes = 1024;

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string decode_hex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1])));
  }
  return out;
}

namespace {

// Writes a chunk length at 'out' (up to six bytes); returns the byte count.
std::size_t write_length(char* out, std::uint32_t v) {
  std::size_t n;
  if (v < 0x80) {
    out[0] = static_cast<char>(v);
    return 1;
  } else if (v < 0x800) {
    n = 2;
    out[0] = static_cast<char>(0xC0 | (v >> 6));
  } else if (v <= 0xFFFF) {
    n = 3;
    out[0] = static_cast<char>(0xE0 | (v >> 12));
  } else if (v <= 0x1FFFFF) {
    n = 4;
    out[0] = static_cast<char>(0xF0 | (v >> 18));
  } else if (v <= 0x3FFFFFF) {
    n = 5;
    out[0] = static_cast<char>(0xF8 | (v >> 24));
  } else {
    n = 6;
    out[0] = static_cast<char>(0xFC | (v >> 30));
  }
  // Continuation bytes carry 6 bits each, most significant first.
  for (std::size_t i = 1; i < n; ++i) {
    out[i] = static_cast<char>(0x80 | ((v >> (6 * (n - 1 - i))) & 0x3F));
  }
  return n;
}

// Most bytes write_text can produce for 'len' text bytes: each chunk of at
// least 1024 bytes costs a 'T' and at most six length bytes.
std::size_t text_bound(std::size_t len) { return len + (len / kChunkBytes + 1) * 7; }

// Writes 'len' bytes as 'T' chunks at 'out'; returns the byte count.
std::size_t write_text(char* out, const char* bytes, std::size_t len) {
  char* o = out;
  std::size_t pos = 0;
  while (pos < len) {
    std::size_t n = len - pos < kChunkBytes ? len - pos : kChunkBytes;
    // Never start the next chunk inside a multi-byte character.
    while (pos + n < len && is_continuation(static_cast<unsigned char>(bytes[pos + n]))) ++n;
    *o++ = 'T';
    o += write_length(o, static_cast<std::uint32_t>(n));
    std::memcpy(o, bytes + pos, n);
    o += n;
    pos += n;
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

std::size_t bxml_write_text(char* out, const char* bytes, std::size_t len) {
  return write_text(out, bytes, len);
}

void append_bxml_length(std::string& buf, std::uint32_t value) {
  char b[6];
  buf.append(b, write_length(b, value));
}

void append_bxml_text(std::string& buf, const char* bytes, std::size_t len) {
  std::size_t at = buf.size();
  buf.resize(at + text_bound(len));
  buf.resize(at + write_text(buf.data() + at, bytes, len));
}

// buf_ is scratch space: its first len_ bytes are the document so far.
BxmlWriter::BxmlWriter(std::vector<std::string> columns)
    : columns_(std::move(columns)), buf_(decode_hex(kPreambleHex)), len_(buf_.size()) {}

BxmlWriter BxmlWriter::rows_only(std::vector<std::string> columns, bool first_part,
                                  std::string scratch) {
  BxmlWriter w(std::move(columns));
  w.buf_ = std::move(scratch);
  w.len_ = 0;
  w.names_written_ = !first_part;
  return w;
}

char* BxmlWriter::room(std::size_t n) {
  if (buf_.size() - len_ < n) {
    std::size_t want = std::max(len_ + n, buf_.capacity() > len_ + n ? buf_.capacity() : 2 * buf_.size());
    buf_.resize(want);
  }
  return buf_.data() + len_;
}

// Capacity only: the bytes are written by room() users or append_rows.
void BxmlWriter::reserve(std::size_t extra) {
  if (buf_.capacity() - len_ < extra) {
    buf_.resize(len_);
    buf_.reserve(len_ + extra);
  }
}

std::string BxmlWriter::take_rows() {
  buf_.resize(len_);
  std::string out = std::move(buf_);
  buf_.clear();
  len_ = 0;
  return out;
}

void BxmlWriter::append_rows(std::string_view part, std::int64_t count) {
  if (count <= 0) return;
  buf_.resize(len_);  // drops unwritten scratch bytes; keeps the capacity
  buf_.append(part);
  len_ = buf_.size();
  rows_ += count;
  names_written_ = true;
}

void BxmlWriter::begin_row() {
  first_row_ = !names_written_;
  char* o = room(9);
  if (first_row_) {
    std::memcpy(o, "+\x04item", 6);
    o += 6;
    len_ += 6;
  }
  std::memcpy(o, "<\x08\x01", 3);
  len_ += 3;
}

void BxmlWriter::add_cell(std::size_t column, const char* bytes, std::size_t len) {
  if (first_row_) {
    const std::string& name = columns_[column];
    char* o = room(2 + name.size());
    o[0] = '+';
    o[1] = static_cast<char>(name.size());
    std::memcpy(o + 2, name.data(), name.size());
    len_ += 2 + name.size();
  }
  // '<', name index (one byte below 128, else two), namespace 01, the text
  // chunks, '>'.
  char* o = room(4 + text_bound(len) + 1);
  char* start = o;
  std::size_t idx = 9 + column;
  *o++ = '<';
  if (idx < 128) {
    *o++ = static_cast<char>(idx);
  } else {
    *o++ = static_cast<char>(0xC0 | (idx >> 6));
    *o++ = static_cast<char>(0x80 | (idx & 0x3F));
  }
  *o++ = 0x01;
  if (len > 0 && len < 0x80) {
    // The common short value: one chunk with a one-byte length.
    *o++ = 'T';
    *o++ = static_cast<char>(len);
    std::memcpy(o, bytes, len);
    o += len;
  } else if (len > 0) {
    o += write_text(o, bytes, len);
  }
  *o++ = '>';
  len_ += static_cast<std::size_t>(o - start);
}

void BxmlWriter::end_row() {
  *room(1) = '>';
  ++len_;
  ++rows_;
  first_row_ = false;
  names_written_ = true;
}

std::string BxmlWriter::finish() {
  std::memcpy(room(3), ">>>", 3);
  len_ += 3;
  buf_.resize(len_);
  std::string out = std::move(buf_);
  buf_.clear();
  len_ = 0;
  columns_.clear();
  rows_ = 0;
  first_row_ = true;
  names_written_ = false;
  return out;
}

}  // namespace quib_rev
