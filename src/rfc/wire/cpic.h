// RFC_PRO messages: a sequence of tagged fields (tag, length, value, closing
// tag) ended by the end marker FF FF 00 00 FF FF. A received message may
// start with a 12-byte header beginning D9 C6 C3 ("RFC" in EBCDIC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rfc/wire/bytes.h"
#include "rfc/wire/expected.h"
#include "rfc/wire/tags.h"

namespace quib_proto {

// Most fields a reader accepts, the end marker included.
inline constexpr std::uint64_t kRfcProFieldCap = 100000;
// Size of the optional EBCDIC header of a received message.
inline constexpr std::size_t kRfcProHeaderSize = 12;

struct RfcProError {
  enum class Kind : std::uint8_t {
    BadHeader,
    Truncated,          // offset
    TagMismatch,        // offset, tag, closing_tag
    MissingEndMarker,
    TooManyFields,      // cap
    ValueTooLong,       // length
  };
  Kind kind = Kind::BadHeader;
  std::uint64_t offset = 0;       // Truncated, TagMismatch: the field's first byte
  std::uint16_t tag = 0;          // TagMismatch
  std::uint16_t closing_tag = 0;  // TagMismatch
  std::uint64_t cap = 0;          // TooManyFields
  std::uint64_t length = 0;       // ValueTooLong

  std::string message() const;
};

// One field: its tag and a view of its value inside the message.
struct RfcProField {
  std::uint16_t tag = 0;
  ByteView value;
};

// Reads the fields of one message in order. The message bytes must outlive
// the reader and the fields it hands out.
struct RfcProReader {
  ByteView message;
  std::uint64_t position = 0;     // offset from the first message byte
  std::uint64_t fields_read = 0;  // the end marker counts as a field
  std::uint64_t field_cap = kRfcProFieldCap;
  bool done = false;
};

// A reader over `message`, positioned after the EBCDIC header when there is
// one; the bad-header error when the message is too short.
Expected<RfcProReader, RfcProError> rfcpro_reader_new(ByteView message);

// The next field; std::nullopt once the end marker has been read; or the
// error at the current position. Never reads past the message.
Expected<std::optional<RfcProField>, RfcProError> rfcpro_read_field(RfcProReader& reader);

// All fields up to the end marker, in message order, or the first error.
Expected<std::vector<RfcProField>, RfcProError> rfcpro_read_fields(RfcProReader& reader);

// Builds one message in memory. A value of 2^32 bytes or more cannot be
// written: it is skipped and the first such refusal is returned by
// rfcpro_finish instead of the message.
struct RfcProWriter {
  ByteBuffer out;
  std::optional<RfcProError> deferred;
};

// An empty writer with room for 256 bytes.
RfcProWriter rfcpro_writer_new();
// Appends one field; returns the writer so calls can be chained.
RfcProWriter& rfcpro_write_field(RfcProWriter& writer, std::uint16_t tag, ByteView value);
// Appends the end marker and hands out the message, or the deferred error.
Expected<ByteBuffer, RfcProError> rfcpro_finish(RfcProWriter&& writer);

// Writes the head of a field whose value has `n` < 2^32 bytes into `head`:
// the tag, then the 2-byte length, or FF FF and the 4-byte length when n is
// 0xFFFF or more. Returns the head's size, 4 or 8. The closing tag is the
// first two bytes of the head.
std::size_t rfcpro_field_head(std::uint16_t tag, std::uint64_t n, std::uint8_t (&head)[8]);

// Bytes a field with a value of `value_length` bytes takes in a message.
inline std::uint64_t rfcpro_field_size(std::uint64_t value_length) {
  return (value_length < 0xFFFF ? 6 : 10) + value_length;
}

}  // namespace quib_proto
