/*
 * Reads and writes RFC_PRO messages as a flat run of tagged fields. For reading, rfcpro_reader_new
 * settles where the first field starts, and each rfcpro_read_field call checks one field and moves
 * the reader's position past it until the end marker. The values it returns are views into the
 * message, not copies. For writing, fields are appended to one growing buffer, and rfcpro_finish
 * closes it; a refused value surfaces only there, so calls can be chained without checking each
 * one.
 */
#include "rfc/wire/cpic.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quib_proto {
namespace {

constexpr std::uint8_t kEbcdicRfc[3] = {0xD9, 0xC6, 0xC3};
constexpr std::uint16_t kLongLength = 0xFFFF;
// Spare room kept when the writer grows: enough for a reply's trailer field
// and the end marker.
constexpr std::size_t kTailRoom = 256;

std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

RfcProError error_at(RfcProError::Kind kind, std::uint64_t offset) {
  RfcProError e;
  e.kind = kind;
  e.offset = offset;
  return e;
}

}  // namespace

std::string RfcProError::message() const {
  switch (kind) {
    case Kind::BadHeader:
      return "not an RFC_PRO message: bad EBCDIC header";
    case Kind::Truncated:
      return "RFC_PRO field at offset " + std::to_string(offset) + " is truncated";
    case Kind::TagMismatch:
      return "RFC_PRO field at offset " + std::to_string(offset) + " opened with tag 0x" +
             hex4(tag) + " but closed with 0x" + hex4(closing_tag);
    case Kind::MissingEndMarker:
      return "RFC_PRO message ended without a 0xffff marker";
    case Kind::TooManyFields:
      return "RFC_PRO message contains more than " + std::to_string(cap) + " fields";
    case Kind::ValueTooLong:
      return "RFC_PRO field value of " + std::to_string(length) +
             " bytes is too long for a 32-bit length";
  }
  return "RFC_PRO error";
}

Expected<RfcProReader, RfcProError> rfcpro_reader_new(ByteView message) {
  std::uint64_t start = 0;
  // Four bytes are the tag and short length of one field, the least that can be parsed. A message
  // without the EBCDIC header is accepted and read from offset 0.
  std::uint64_t minimum = 4;
  if (message.size() >= kRfcProHeaderSize && std::memcmp(message.data(), kEbcdicRfc, 3) == 0) {
    start = kRfcProHeaderSize;
    minimum = kRfcProHeaderSize + 4;
  }
  if (message.size() < minimum) return unexpected(error_at(RfcProError::Kind::BadHeader, 0));
  RfcProReader reader;
  reader.message = message;
  reader.position = start;
  return reader;
}

Expected<std::optional<RfcProField>, RfcProError> rfcpro_read_field(RfcProReader& reader) {
  if (reader.done) return std::optional<RfcProField>{};
  const std::uint64_t size = reader.message.size();
  const std::uint64_t p = reader.position;
  const std::uint8_t* m = reader.message.data();
  // Ending exactly on a field boundary means that the fields so far were whole and only the marker
  // is absent; a partial field is reported as truncated instead.
  if (p == size) return unexpected(error_at(RfcProError::Kind::MissingEndMarker, p));
  // p < size holds from here on; every length below is 64-bit, so no sum of
  // offsets and 32-bit lengths can wrap.
  std::uint64_t remaining = size - p;
  if (remaining < 4) return unexpected(error_at(RfcProError::Kind::Truncated, p));
  std::uint16_t tag = load_be16(m + p);
  std::uint64_t length = load_be16(m + p + 2);
  std::uint64_t value_at = p + 4;
  if (length == kLongLength) {
    // The long form has an 8-byte head: tag, FF FF, then the 4-byte length.
    if (remaining < 8) return unexpected(error_at(RfcProError::Kind::Truncated, p));
    length = load_be32(m + p + 4);
    value_at = p + 8;
  }
  // The extra 2 is the closing tag. The checks above keep value_at within size, so the subtraction
  // cannot wrap. With size 9, value_at 4 and length 3, exactly 5 bytes are left and the field
  // fits.
  if (size - value_at < length + 2) return unexpected(error_at(RfcProError::Kind::Truncated, p));
  std::uint16_t closing = load_be16(m + value_at + length);
  if (closing != tag) {
    RfcProError e = error_at(RfcProError::Kind::TagMismatch, p);
    e.tag = tag;
    e.closing_tag = closing;
    return unexpected(e);
  }
  reader.fields_read += 1;
  // The end marker was counted too, so a cap of 3 admits two fields and the marker.
  if (reader.fields_read > reader.field_cap) {
    RfcProError e = error_at(RfcProError::Kind::TooManyFields, p);
    e.cap = reader.field_cap;
    return unexpected(e);
  }
  // Moves only after all checks have passed, so calling again after an error reports the same
  // error at the same offset.
  reader.position = value_at + length + 2;
  // The end marker has the shape of an ordinary field and went through the same checks. Bytes
  // after it are not looked at, and later calls return nullopt at once.
  if (tag == TAG_END) {
    reader.done = true;
    return std::optional<RfcProField>{};
  }
  return std::optional<RfcProField>(
      RfcProField{tag, ByteView(m + value_at, static_cast<std::size_t>(length))});
}

Expected<std::vector<RfcProField>, RfcProError> rfcpro_read_fields(RfcProReader& reader) {
  std::vector<RfcProField> fields;
  for (;;) {
    auto next = rfcpro_read_field(reader);
    // Two layers are tested: a failed Expected is an error and drops the fields collected so far,
    // while an empty optional inside it is the normal end.
    if (!next) return unexpected(std::move(next).error());
    if (!next->has_value()) return fields;
    fields.push_back(**next);
  }
}

std::size_t rfcpro_field_head(std::uint16_t tag, std::uint64_t n, std::uint8_t (&head)[8]) {
  store_be16(head, tag);
  // Strictly less, because 0xFFFF in the short length announces the long form: 65,534 is written
  // in 2 bytes, 65,535 as FF FF 00 00 FF FF.
  if (n < kLongLength) {
    store_be16(head + 2, static_cast<std::uint16_t>(n));
    return 4;
  }
  store_be16(head + 2, kLongLength);
  store_be32(head + 4, static_cast<std::uint32_t>(n));
  return 8;
}

RfcProWriter rfcpro_writer_new() {
  RfcProWriter writer;
  writer.out.reserve(256);
  return writer;
}

RfcProWriter& rfcpro_write_field(RfcProWriter& writer, std::uint16_t tag, ByteView value) {
  const std::uint64_t n = value.size();
  if (n > 0xFFFFFFFFull) {
    // Only the first refusal is kept. Later fields are still appended, but rfcpro_finish discards
    // them.
    if (!writer.deferred) {
      RfcProError e;
      e.kind = RfcProError::Kind::ValueTooLong;
      e.length = n;
      writer.deferred = e;
    }
    return writer;
  }
  ByteBuffer& out = writer.out;
  std::uint8_t head[8];
  const std::size_t head_size = rfcpro_field_head(tag, n, head);
  // Grow once for the whole field (geometrically, so many small fields stay
  // cheap), with room for the small fields that close a message, so that a
  // large value is not moved again by the end marker; the value is copied
  // straight from the caller's bytes.
  const std::size_t needed = out.size() + head_size + value.size() + 2;
  // With 200 bytes in a 256-byte buffer, a 100-byte value needs 306, so the larger of 562 and 512
  // is reserved.
  if (needed > out.capacity()) out.reserve(std::max(needed + kTailRoom, out.capacity() * 2));
  out.insert(out.end(), head, head + head_size);
  out.insert(out.end(), value.begin(), value.end());
  out.insert(out.end(), head, head + 2);
  return writer;
}

Expected<ByteBuffer, RfcProError> rfcpro_finish(RfcProWriter&& writer) {
  if (writer.deferred) {
    RfcProError e = *writer.deferred;
    // Releases the partial message, so that it cannot be taken for a complete one.
    writer.out = ByteBuffer();
    return unexpected(e);
  }
  static constexpr std::uint8_t kEnd[6] = {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
  writer.out.insert(writer.out.end(), kEnd, kEnd + 6);
  return std::move(writer.out);
}

}  // namespace quib_proto
