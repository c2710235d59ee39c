/*
 * Pins the RFC_PRO message format from both sides, down to single bytes. A field is a 2-byte tag,
 * a length, the value and the tag again; a field tagged 0xFFFF ends the message. The writer tests
 * compare output with hex text, while most reader tests go through read_all, which turns either
 * the fields or the error into one string that a table row can state. Errors carry the byte offset
 * of the field they concern, counted from the start of the message, optional header included.
 */
#include <gtest/gtest.h>

#include "rfc/wire/wire.h"
#include "wire/hex.h"

namespace quib_proto {
namespace {

using wire_test::bytes_of;
using wire_test::hex;
using wire_test::to_hex;

// Reads a whole message: the fields as "tag:hex" texts, or the error text.
std::string read_all(const ByteBuffer& message) {
  // Opening the message and reading its fields can fail separately, and both failures become
  // "error: ..." text. A message with no fields gives an empty string, which is therefore a
  // success.
  auto reader = rfcpro_reader_new(message);
  if (!reader) return "error: " + reader.error().message();
  auto fields = rfcpro_read_fields(*reader);
  if (!fields) return "error: " + fields.error().message();
  std::string out;
  for (const auto& f : *fields) {
    char tag[8];
    std::snprintf(tag, sizeof tag, "%04x", f.tag);
    out += std::string(out.empty() ? "" : " | ") + tag + ":" + to_hex(f.value);
  }
  return out;
}

// For messages expected to succeed: a refused value would surface at rfcpro_finish, which also
// adds the end marker.
ByteBuffer write(std::initializer_list<std::pair<std::uint16_t, ByteBuffer>> fields) {
  RfcProWriter writer = rfcpro_writer_new();
  for (const auto& [tag, value] : fields) rfcpro_write_field(writer, tag, value);
  auto message = rfcpro_finish(std::move(writer));
  EXPECT_TRUE(message.has_value());
  return *message;
}

TEST(RfcProWriter, WritesFieldsAndTheEndMarker) {
  RfcProWriter writer = rfcpro_writer_new();
  EXPECT_GE(writer.out.capacity(), 256u);
  // rfcpro_write_field returns the writer, so calls nest and the inner field is written first. The
  // empty value still gets a zero length and both tags: 04 02 00 00 04 02.
  rfcpro_write_field(rfcpro_write_field(writer, 0x0130, bytes_of("AB")), 0x0402, {});
  auto message = rfcpro_finish(std::move(writer));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(to_hex(*message), "01 30 00 02 41 42 01 30 04 02 00 00 04 02 FF FF 00 00 FF FF");
}

// A 2-byte length of FF FF announces that a 4-byte length follows, so 65535 itself can't use the
// short form. 65534 is the last short one, with 4 + 65534 + 2 = 65540 bytes in the field; 65535
// takes 8 + 65535 + 2 = 65545.
TEST(RfcProWriter, LongLengthFormFrom0xFFFFBytes) {
  struct Case {
    std::size_t size;
    std::string head;
    std::size_t field_size;
  } cases[] = {
      {65534, "00 07 FF FE", 4 + 65534 + 2},
      {65535, "00 07 FF FF 00 00 FF FF", 8 + 65535 + 2},
      {70000, "00 07 FF FF 00 01 11 70", 8 + 70000 + 2},
  };
  for (const auto& c : cases) {
    ByteBuffer value(c.size, 0xAB);
    ByteBuffer message = write({{0x0007, value}});
    // The extra 6 bytes are the end marker: tag FF FF, length 00 00, tag FF FF.
    ASSERT_EQ(message.size(), c.field_size + 6) << c.size;
    EXPECT_EQ(rfcpro_field_size(c.size), c.field_size);
    std::size_t head_len = hex(c.head).size();
    EXPECT_EQ(to_hex(message.data(), head_len), c.head);
    // The last two bytes of the field repeat its tag, which shows that the value ended where the
    // length said.
    EXPECT_EQ(to_hex(message.data() + c.field_size - 2, 2), "00 07");
    // And it reads back whole.
    auto reader = rfcpro_reader_new(message);
    ASSERT_TRUE(reader.has_value());
    auto fields = rfcpro_read_fields(*reader);
    ASSERT_TRUE(fields.has_value());
    ASSERT_EQ(fields->size(), 1u);
    EXPECT_TRUE(std::equal(value.begin(), value.end(), (*fields)[0].value.begin(),
                           (*fields)[0].value.end()));
  }
}

TEST(RfcProWriter, ValueOf4GiBIsRefusedAtFinishAndLaterFieldsAreStillWritten) {
  // The writer refuses by size alone; the bytes behind the view are never read.
  static const std::uint8_t anchor = 0;
  // 2^32 is one more than the largest 4-byte length, 0xFFFFFFFF.
  ByteView huge(&anchor, std::size_t{1} << 32);
  RfcProWriter writer = rfcpro_writer_new();
  rfcpro_write_field(writer, 0x0201, bytes_of("A"));
  rfcpro_write_field(writer, 0x0203, huge);
  rfcpro_write_field(writer, 0x0203, ByteView(&anchor, (std::size_t{1} << 32) + 1));
  rfcpro_write_field(writer, 0x0205, bytes_of("B"));
  // The two refused fields leave no bytes behind, not even an opening tag, so the output stays
  // well formed between 0x0201 and 0x0205.
  EXPECT_EQ(to_hex(writer.out), "02 01 00 01 41 02 01 02 05 00 01 42 02 05");
  auto message = rfcpro_finish(std::move(writer));
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().kind, RfcProError::Kind::ValueTooLong);
  EXPECT_EQ(message.error().length, std::uint64_t{1} << 32);  // the first refusal
  EXPECT_NE(message.error().message().find("4294967296"), std::string::npos);
}

TEST(RfcProReader, ReadsBothLengthFormsAndTheOptionalHeader) {
  // 0x0201 with a 2-byte length, 0x0203 with the long form for 3 bytes.
  const std::string body =
      "02 01 00 02 49 56 02 01  02 03 FF FF 00 00 00 03 61 62 63 02 03  FF FF 00 00 FF FF";
  // The reader accepts the long form even for a length of 3 that would fit in two bytes. The
  // second check puts a 12-byte header before the same body and expects the same fields.
  EXPECT_EQ(read_all(hex(body)), "0201:49 56 | 0203:61 62 63");
  EXPECT_EQ(read_all(hex("D9 C6 C3 00 01 02 03 04 05 06 07 08 " + body)),
            "0201:49 56 | 0203:61 62 63");
}

// Without the header start, 4 bytes are the minimum. With it, the 12 header bytes must be followed
// by at least 4 more, so 15 bytes are refused as a bad header while 16 get as far as the field at
// offset 12.
TEST(RfcProReader, HeaderAndLengthRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string result;
  } cases[] = {
      {"3 bytes", "FF FF 00", "error: not an RFC_PRO message: bad EBCDIC header"},
      {"empty", "", "error: not an RFC_PRO message: bad EBCDIC header"},
      {"12 bytes with the EBCDIC start", "D9 C6 C3 00 00 00 00 00 00 00 00 00",
       "error: not an RFC_PRO message: bad EBCDIC header"},
      {"15 bytes with the EBCDIC start", "D9 C6 C3 00 00 00 00 00 00 00 00 00 FF FF 00",
       "error: not an RFC_PRO message: bad EBCDIC header"},
      {"12 bytes without it are read from 0", "00 09 00 00 00 09 FF FF 00 00 FF FF", "0009:"},
      {"4 bytes are enough to start", "00 09 00 00",
       "error: RFC_PRO field at offset 0 is truncated"},
      {"16 bytes with the header start at 12",
       "D9 C6 C3 00 00 00 00 00 00 00 00 00 00 09 00 00",
       "error: RFC_PRO field at offset 12 is truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(hex(c.bytes)), c.result) << c.name;
}

// Running out of bytes exactly between fields reports a missing end marker; running out inside a
// field reports that field as truncated. In the mismatch case the offset is 12 header bytes plus
// the 7 bytes of the first field, hence 19. The end marker must close with its own tag too, but a
// value inside it is accepted and dropped.
TEST(RfcProReader, ErrorsNameTheFieldOffset) {
  const std::string header = "D9 C6 C3 01 02 03 04 05 06 07 08 09 ";
  struct Case {
    const char* name;
    std::string bytes;
    std::string result;
  } cases[] = {
      {"ends after a complete field", "00 01 00 01 41 00 01",
       "error: RFC_PRO message ended without a 0xffff marker"},
      {"fewer than 4 bytes left", "00 01 00 00 00 01 FF FF 00",
       "error: RFC_PRO field at offset 6 is truncated"},
      {"long length cut off", "00 01 FF FF 00 00",
       "error: RFC_PRO field at offset 0 is truncated"},
      {"value longer than the message", "00 01 00 05 41 42 00 01",
       "error: RFC_PRO field at offset 0 is truncated"},
      {"closing tag missing", "00 01 00 01 41 00",
       "error: RFC_PRO field at offset 0 is truncated"},
      {"4 GiB declared in a tiny message", "00 01 FF FF FF FF FF FF 41 00 01",
       "error: RFC_PRO field at offset 0 is truncated"},
      {"closing tag differs, offset counts the header",
       header + "02 01 00 01 41 02 01 02 03 00 00 02 04 FF FF 00 00 FF FF",
       "error: RFC_PRO field at offset 19 opened with tag 0x0203 but closed with 0x0204"},
      {"end marker carrying a value", "00 01 00 00 00 01 FF FF 00 02 78 79 FF FF", "0001:"},
      {"bytes after the end marker are not read", "FF FF 00 00 FF FF 00 01 FF", ""},
      {"end marker whose closing tag differs", "FF FF 00 00 FF FE",
       "error: RFC_PRO field at offset 0 opened with tag 0xffff but closed with 0xfffe"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(hex(c.bytes)), c.result) << c.name;
}

// The limit of 100000 includes the end marker: 99999 fields plus the marker just fit. With 100000
// empty fields of 6 bytes, the marker at offset 600000 is the one too many.
TEST(RfcProReader, FieldCapCountsTheEndMarker) {
  auto message_with = [](std::size_t fields) {
    RfcProWriter writer = rfcpro_writer_new();
    for (std::size_t i = 0; i < fields; ++i) rfcpro_write_field(writer, 0x0001, {});
    return *rfcpro_finish(std::move(writer));
  };
  ByteBuffer ok = message_with(99999);
  auto reader = rfcpro_reader_new(ok);
  auto fields = rfcpro_read_fields(*reader);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->size(), 99999u);

  ByteBuffer over = message_with(100000);
  reader = rfcpro_reader_new(over);
  fields = rfcpro_read_fields(*reader);
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().kind, RfcProError::Kind::TooManyFields);
  EXPECT_EQ(fields.error().offset, 100000u * 6);  // the end marker itself is refused
  EXPECT_EQ(fields.error().message(), "RFC_PRO message contains more than 100000 fields");
}

TEST(RfcProReader, AfterTheEndMarkerItKeepsAnsweringNothing) {
  ByteBuffer message = write({{0x0130, bytes_of("X")}});
  auto reader = rfcpro_reader_new(message);
  ASSERT_TRUE(reader.has_value());
  auto first = rfcpro_read_field(*reader);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->tag, 0x0130);
  // The first pass consumes the end marker and the second finds the reader already done. The outer
  // value says that no error occurred, the inner one whether there was a field.
  for (int i = 0; i < 2; ++i) {
    auto next = rfcpro_read_field(*reader);
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->has_value());
  }
  EXPECT_TRUE(reader->done);
  // One data field and the end marker; asking again after the end does not raise the count.
  EXPECT_EQ(reader->fields_read, 2u);
}

}  // namespace
}  // namespace quib_proto
