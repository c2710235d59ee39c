/*
 * Tests how ABAP values cross the wire: request bytes are decoded to an RfcValue by type, and
 * reply values are turned back into bytes. Later tests go one level down to the packed-number,
 * decimal-float and timestamp helpers, whose kind of output also appears as Text in the request
 * cases. show() flattens a decoded value or its error to one string, so that a table row can state
 * either. The tests work on local tables and share no state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "rfc/wire/wire.h"
#include "wire/hex.h"

namespace quib_proto {
namespace {

using wire_test::bytes_of;
using wire_test::hex;
using wire_test::to_hex;

// A decoded value, or "error: " and the error text, as one comparable text.
std::string show(const Expected<RfcValue, ValueError>& r) {
  // The error has to be handled first, since *r holds a value only on success.
  if (!r) return "error: " + r.error().message();
  const RfcValue& v = *r;
  switch (v.kind()) {
    case RfcValue::Kind::Text: return "Text " + v.text();
    case RfcValue::Kind::Int: return "Int " + std::to_string(v.int_value());
    case RfcValue::Kind::Float: {
      char buf[64];
      // 17 significant digits tell any two different finite doubles apart, while 1.5 still prints
      // as 1.5.
      std::snprintf(buf, sizeof buf, "Float %.17g", v.float_value());
      return buf;
    }
    case RfcValue::Kind::Bytes: return "Bytes [" + to_hex(v.bytes()) + "]";
  }
  return "?";
}

// The Char and Time rows read each byte as one Latin-1 character and keep trailing spaces and
// zeros. String is UTF-8 and loses its trailing zero bytes, though not a leading one: 00 61 00
// becomes a zero and "a". Surplus bytes are ignored in the Float, Int4 and DecFloat16 rows, so 01
// 00 00 00 05 is 1, but too few are an error. Expected texts with a zero byte carry a length, such
// as 8 for "Text " plus C3 BF 00.
TEST(DecodeRequestValue, ByType) {
  struct Case {
    AbapType type;
    std::string bytes;
    std::uint32_t decimals;
    std::string result;
  } cases[] = {
      {AbapType::Char, "41 E9 20 20", 0, "Text A\xC3\xA9  "},
      {AbapType::Numc, "30 31", 0, "Text 01"},
      {AbapType::Date, "32 30 32 36 30 31 30 31", 0, "Text 20260101"},
      {AbapType::Time, "FF 00", 0, std::string("Text \xC3\xBF\0", 8)},
      {AbapType::String, "68 69 00 00", 0, "Text hi"},
      {AbapType::String, "68 FF 69", 0, "Text h\xEF\xBF\xBDi"},
      {AbapType::String, "00 61 00", 0, std::string("Text \0a", 7)},
      {AbapType::String, "", 0, "Text "},
      {AbapType::Bcd, "12 34 5C", 2, "Text 123.45"},
      {AbapType::Bcd, "1A 3C", 0,
       "error: cannot decode 2 bytes as ABAP Bcd: the encoding is not implemented, and "
       "reading it as text would produce plausible nonsense"},
      {AbapType::Float, "00 00 00 00 00 00 F8 3F", 0, "Float 1.5"},
      {AbapType::Float, "00 00 00 00 00 00 F8 3F 99", 0, "Float 1.5"},
      {AbapType::Float, "00 00 F8 3F", 0,
       "error: cannot decode 4 bytes as ABAP Float: the encoding is not implemented, and "
       "reading it as text would produce plausible nonsense"},
      {AbapType::Int1, "FF", 0, "Int 255"},
      {AbapType::Int1, "", 0,
       "error: cannot decode 0 bytes as ABAP Int1: the encoding is not implemented, and "
       "reading it as text would produce plausible nonsense"},
      {AbapType::Int2, "FF FF", 0, "Int -1"},
      {AbapType::Int2, "FF", 0,
       "error: cannot decode 1 bytes as ABAP Int2: the encoding is not implemented, and "
       "reading it as text would produce plausible nonsense"},
      {AbapType::Int4, "01 00 00 00 05", 0, "Int 1"},
      {AbapType::Int4, "00 00 00 80", 0, "Int -2147483648"},
      {AbapType::Int8, "FF FF FF FF FF FF FF 7F", 0, "Int 9223372036854775807"},
      {AbapType::Int8, "00 00 00 00 00 00 00 80", 0, "Int -9223372036854775808"},
      {AbapType::Int8, "01 02 03 04 05 06 07", 0,
       "error: cannot decode 7 bytes as ABAP Int8: the encoding is not implemented, and "
       "reading it as text would produce plausible nonsense"},
      {AbapType::DecFloat16, "01 00 00 00 00 00", 0, "error: a decimal float needs 8 bytes, got 6"},
      {AbapType::DecFloat16, "01 00 00 00 00 00 38 A2 FF FF", 0, "Text -1"},
      {AbapType::DecFloat34, "01 00 00 00 00 00 00 00", 0,
       "error: a decimal float needs 16 bytes, got 8"},
      {AbapType::DecFloat34, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 08 22", 0, "Text 1"},
      {AbapType::Utclong, "01 00 00 00 00 00 00 00", 0, "Text 0001-01-01 00:00:00.0000000"},
      {AbapType::Utclong, "00 00 00 00 00 00 00 00", 0, "Text "},
      {AbapType::Utclong, "01 00", 0,
       "error: cannot decode 2 bytes as ABAP Utclong: the encoding is not implemented, and "
       "reading it as text would produce plausible nonsense"},
      {AbapType::Byte, "00 FF", 0, "Bytes [00 FF]"},
      {AbapType::XString, "", 0, "Bytes []"},
      {AbapType::Structure, "01", 0, "Bytes [01]"},
      {AbapType::DeepStructure, "02", 0, "Bytes [02]"},
      {AbapType::Table, "03 04", 0, "Bytes [03 04]"},
      {AbapType::unknown('x'), "01 02 03", 0,
       "error: cannot decode 3 bytes as ABAP Unknown(x): the encoding is not implemented, and "
       "reading it as text would produce plausible nonsense"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(decode_request_value(hex(c.bytes), c.type, c.decimals)), c.result)
        << c.type.text() << " [" << c.bytes << "]";
  }
}

TEST(AbapType, Texts) {
  EXPECT_EQ(AbapType::Char.text(), "Char");
  EXPECT_EQ(AbapType::DeepStructure.text(), "DeepStructure");
  EXPECT_EQ(AbapType::XString.text(), "XString");
  // The code of an unknown type is printed as a UTF-8 character, E9 becoming C3 A9; a code that is
  // no Unicode scalar value gives a question mark.
  EXPECT_EQ(AbapType::unknown(0xE9).text(), "Unknown(\xC3\xA9)");
  EXPECT_EQ(AbapType::unknown(0x1F600).text(), "Unknown(\xF0\x9F\x98\x80)");
  EXPECT_EQ(AbapType::unknown(0xD800).text(), "Unknown(?)");      // a surrogate
  EXPECT_EQ(AbapType::unknown(0x110000).text(), "Unknown(?)");    // beyond Unicode
  EXPECT_EQ(AbapType::unknown(99), AbapType::unknown(99));
  EXPECT_NE(AbapType::unknown(99), AbapType::unknown(98));
  EXPECT_NE(AbapType::unknown(0), AbapType::Char);
}

// A value from make_utf8_reply is sent as UTF-8 with a zero byte after it, one from make_text as
// UTF-16LE: "ab" becomes 61 62 00 in the first form and 61 00 62 00 in the second. Bytes and
// integers under the String type pass through unchanged.
TEST(TerminateStringExport, OnlyStringTextsGetAZeroByte) {
  struct Case {
    AbapType type;
    RfcValue value;
    RfcValue result;
  } cases[] = {
      {AbapType::String, RfcValue::make_text("ab"), RfcValue::make_utf8_reply("ab")},
      {AbapType::String, RfcValue::make_text(""), RfcValue::make_utf8_reply("")},
      {AbapType::Char, RfcValue::make_text("ab"), RfcValue::make_text("ab")},
      {AbapType::String, RfcValue::make_bytes(hex("61")), RfcValue::make_bytes(hex("61"))},
      {AbapType::String, RfcValue::make_int(5), RfcValue::make_int(5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminate_string_export(c.type, c.value), c.result) << c.type.text();
  }
}

// Integers go out as four bytes, so -2147483648 and 2147483647 are the last values with a reply
// form; one step further gives nullopt.
TEST(ReplyValueBytes, ByKind) {
  struct Case {
    RfcValue value;
    std::optional<std::string> bytes;
  } cases[] = {
      {RfcValue::make_int(7), "07 00 00 00"},
      {RfcValue::make_int(-2147483648LL), "00 00 00 80"},
      {RfcValue::make_int(2147483647LL), "FF FF FF 7F"},
      {RfcValue::make_int(2147483648LL), std::nullopt},
      {RfcValue::make_int(-2147483649LL), std::nullopt},
      {RfcValue::make_float(1.5), "00 00 00 00 00 00 F8 3F"},
      {RfcValue::make_text("AB"), "41 00 42 00"},
      {RfcValue::make_text("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "E9 00 AC 20 3D D8 00 DE"},
      {RfcValue::make_bytes(hex("01 02")), "01 02"},
      // A STRING export: its UTF-8 and one terminating zero byte.
      {RfcValue::make_utf8_reply("ab\xC3\xA9"), "61 62 C3 A9 00"},
      {RfcValue::make_utf8_reply(""), "00"},
  };
  for (const auto& c : cases) {
    auto bytes = reply_value_bytes(c.value);
    // Both functions must agree, so that asking first and encoding afterwards cannot give
    // different answers.
    EXPECT_EQ(has_reply_form(c.value), c.bytes.has_value());
    if (!c.bytes) {
      EXPECT_FALSE(bytes.has_value());
      RfcProWriter writer = rfcpro_writer_new();
      // A refused value must leave nothing in the output, not even the start of a field.
      EXPECT_FALSE(rfcpro_write_value(writer, 0x0203, c.value));
      EXPECT_TRUE(writer.out.empty());
      continue;
    }
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(to_hex(*bytes), *c.bytes);
    // The same field is built a second way, from the encoded bytes, and both outputs must match
    // byte for byte.
    RfcProWriter writer = rfcpro_writer_new();
    ASSERT_TRUE(rfcpro_write_value(writer, 0x0203, c.value));
    RfcProWriter expected = rfcpro_writer_new();
    rfcpro_write_field(expected, 0x0203, *bytes);
    EXPECT_EQ(writer.out, expected.out);
  }
}

// Each byte holds two digits except the last, whose low half is the sign: D is minus, C and F are
// plus. 12 34 5C has the digits 12345, so 2 decimals give 123.45, and 6 decimals need a zero in
// front, giving 0.012345. Zero keeps its minus sign, and the 16-byte row holds 31 digits.
TEST(Packed, ToText) {
  struct Case {
    std::string bytes;
    std::uint32_t decimals;
    std::string text;  // "fail" for the cannot-decode error
  } cases[] = {
      {"12 34 5C", 0, "12345"},
      {"12 34 5C", 2, "123.45"},
      {"12 34 5C", 6, "0.012345"},
      {"12 34 5C", 5, "0.12345"},
      {"00 0C", 2, "0.00"},
      {"00 1D", 3, "-0.001"},
      {"0D", 0, "-0"},
      {"0C", 0, "0"},
      {"12 3F", 0, "123"},
      {"99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 9D", 4,
       "-999999999999999999999999999.9999"},
      {"1A 3C", 0, "fail"},
      {"A1 3C", 0, "fail"},
      {"1C 3C", 0, "fail"},  // a sign nibble where a digit is due
      {"", 0, "fail"},
  };
  for (const auto& c : cases) {
    auto text = bcd_to_text(hex(c.bytes), c.decimals);
    EXPECT_EQ(text ? *text : "fail", c.text) << c.bytes << " / " << c.decimals;
    if (!text) {
      // The error carries the type and the input length, the two details that the cannot-decode
      // message names.
      EXPECT_EQ(text.error().type, AbapType::Bcd);
      EXPECT_EQ(text.error().given, hex(c.bytes).size());
    }
  }
}

TEST(Packed, DecimalsAreCappedSoAHugeCountCannotExhaustMemory) {
  // 1C is the single digit 1, so the capped count puts kMaxBcdDecimals - 1 zeros between "0." and
  // that digit. Uncapped, the text would need over four billion characters.
  auto text = bcd_to_text(hex("1C"), 0xFFFFFFFFu);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 2 + kMaxBcdDecimals);  // "0." and 65,534 digits
  EXPECT_EQ(text->back(), '1');
}

// Read from the high end, 2238 holds the biased exponent 398, which stands for 0, and 222C holds
// 395, which stands for -3 and turns coefficient 1 into 0.001. In 6E38 the leading digit is coded
// as 8 plus one bit, and fifteen zeros follow the 9. The largest value has exponent 369, shown as
// 384 because 15 digits stand behind the point.
TEST(DecFloat, DecimalSixtyFourVectors) {
  struct Case {
    std::string bytes;  // in stored (little-endian) order
    std::string text;
  } cases[] = {
      {"00 00 00 00 00 00 38 22", "0"},
      {"01 00 00 00 00 00 38 22", "1"},
      {"01 00 00 00 00 00 38 A2", "-1"},
      {"01 00 00 00 00 00 2C 22", "0.001"},
      {"00 00 00 00 00 00 00 78", "Infinity"},
      {"00 00 00 00 00 00 00 F8", "-Infinity"},
      {"00 00 00 00 00 00 00 7C", "NaN"},
      {"00 00 00 00 00 00 00 FC", "-NaN"},
      {"00 00 00 00 00 00 38 A2", "-0"},
      // Largest finite value: 16 nines, largest exponent.
      {"FF FC F3 CF 3F FF FC 77", "9.999999999999999E+384"},
      // Leading digit 9 through the "both bits set" combination field.
      {"00 00 00 00 00 00 38 6E", "9000000000000000"},
  };
  for (const auto& c : cases) {
    auto v = decode_decfloat16(hex(c.bytes));
    ASSERT_TRUE(v.has_value()) << c.bytes;
    EXPECT_EQ(format_decfloat(*v), c.text) << c.bytes;
  }
  // Here the length must match exactly, while decode_request_value takes the first 8 of 10 bytes
  // for the same type.
  auto bad = decode_decfloat16(hex("00 00 00 00 00 00 00 00 00"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "a decimal float needs 8 bytes, got 9");
}

TEST(DecFloat, DecimalOneTwentyEightVectors) {
  // Derived from the encoding: 1 has biased exponent 6176 = 1 * 4096 + 0x820
  // and a last declet of 1, giving the word 0x2208...01.
  struct Case {
    std::string bytes;
    std::string text;
    std::int32_t exponent;
  } cases[] = {
      {"01 00 00 00 00 00 00 00 00 00 00 00 00 00 08 22", "1", 0},
      {"01 00 00 00 00 00 00 00 00 00 00 00 00 00 08 A2", "-1", 0},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 78", "Infinity", 0},
      {"FF FC F3 CF 3F FF FC F3 CF 3F FF FC F3 CF FF 77",
       "9.999999999999999999999999999999999E+6144", 6111},
  };
  for (const auto& c : cases) {
    auto v = decode_decfloat34(hex(c.bytes));
    ASSERT_TRUE(v.has_value()) << c.bytes;
    EXPECT_EQ(format_decfloat(*v), c.text) << c.bytes;
    // An infinity has no exponent to compare, so the 0 in its row is a filler. The 34 nines have
    // exponent 6111 but print as E+6144, since 33 digits stand behind the point.
    if (v->kind == DecFloatValue::Kind::Finite) {
      EXPECT_EQ(v->exponent, c.exponent);
    }
  }
  auto bad = decode_decfloat34(hex("01"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "a decimal float needs 16 bytes, got 1");
}

TEST(DecFloat, Formatting) {
  // kind keeps its default, which has to be finite for the texts below.
  auto finite = [](std::uint64_t coefficient, std::int32_t exponent, bool negative = false) {
    DecFloatValue v;
    v.coefficient = coefficient;
    v.exponent = exponent;
    v.negative = negative;
    return format_decfloat(v);
  };
  // Plain notation needs an exponent of at most 0 and a first digit no further down than the sixth
  // decimal place: 5 with -6 gives 0.000005 and 15 with -7 gives 0.0000015, but 1 with -7 goes to
  // 1E-7. A positive exponent leads to E notation even for zero. The exponent shown adds the
  // digits behind the point, so 123 with 1 prints 1 + 2 = 3.
  EXPECT_EQ(finite(1, -7), "1E-7");
  EXPECT_EQ(finite(123, 1), "1.23E+3");
  EXPECT_EQ(finite(0, 2), "0E+2");
  EXPECT_EQ(finite(5, -6), "0.000005");
  EXPECT_EQ(finite(5, -1), "0.5");
  EXPECT_EQ(finite(12345, -2), "123.45");
  EXPECT_EQ(finite(0, -3), "0.000");
  EXPECT_EQ(finite(0, 0, true), "-0");
  EXPECT_EQ(finite(1, 0), "1");
  EXPECT_EQ(finite(10, 0), "10");
  EXPECT_EQ(finite(1, 1), "1E+1");
  EXPECT_EQ(finite(15, -7, true), "-0.0000015");
  EXPECT_EQ(finite(15, -8), "1.5E-7");
}

TEST(DecFloat, DecletTableCoversEveryThreeDigitValue) {
  // 1024 declets decode to the 1000 values 000..999; the 24 left over are the
  // non-canonical codes of values with two or three large digits.
  std::vector<int> hits(1000, 0);
  for (std::uint16_t d = 0; d < 1024; ++d) {
    auto digits = decode_dpd_declet(d);
    // A digit above 9 could index past the end of hits, so the test stops before it counts.
    for (auto x : digits) ASSERT_LE(x, 9) << d;
    hits[digits[0] * 100 + digits[1] * 10 + digits[2]] += 1;
  }
  int doubled = 0;
  for (int v = 0; v < 1000; ++v) {
    ASSERT_GE(hits[v], 1) << v;
    if (hits[v] > 1) {
      EXPECT_EQ(hits[v], 4) << v;  // the two free bits take four values
      ++doubled;
    }
  }
  // Eight values consist of 8s and 9s only, two choices for each of three digits. They take 4
  // codes each and the other 992 take one: 32 + 992 = 1024.
  EXPECT_EQ(doubled, 8);
  struct Case {
    std::uint16_t declet;
    std::array<std::uint8_t, 3> digits;
  } cases[] = {{0x0A3, {1, 2, 3}}, {0x0FF, {9, 9, 9}}, {0x3FF, {9, 9, 9}},
               {0x00A, {0, 8, 0}}, {0x00C, {8, 0, 0}}, {0x008, {0, 0, 8}}, {0x00E, {8, 8, 0}}};
  // 0x0A3 is 001 010 0 011 in bits: with the flag at 0, the groups are the digits 1, 2 and 3.
  // 0x0FF and 0x3FF differ only in the two free bits, so both give 999.
  for (const auto& c : cases) EXPECT_EQ(decode_dpd_declet(c.declet), c.digits) << c.declet;
}

TEST(Utclong, Formatting) {
  // One day in ticks of 100 ns: 86,400 seconds times 10,000,000.
  constexpr std::uint64_t kDay = 864000000000ull;
  // A value is one more than the ticks since 0001-01-01, which leaves 0 for the empty text. Dates
  // follow the Julian calendar up to 4 October 1582, and the next day is 15 October: day 577737
  // starts there, and one tick less still belongs to the 4th. 59 days are 31 + 28, as year 1 has
  // no leap day, while 1460 is 4 x 365 and lands on the 366th day of year 4.
  struct Case {
    std::uint64_t v;
    std::string text;
  } cases[] = {
      {0, ""},
      {1, "0001-01-01 00:00:00.0000000"},
      {577737 * kDay + 1, "1582-10-15 00:00:00.0000000"},
      {577737 * kDay, "1582-10-04 23:59:59.9999999"},
      {621358148961234568ull, "1970-01-01 12:34:56.1234567"},
      {59 * kDay + 1, "0001-03-01 00:00:00.0000000"},
      {1460 * kDay + 1, "0004-12-31 00:00:00.0000000"},  // year 4 is a leap year
  };
  for (const auto& c : cases) EXPECT_EQ(format_utclong(c.v), c.text) << c.v;

  // The same through the 8 stored bytes, little-endian.
  auto bytes = hex("88 EE 20 C3 F1 81 9F 08");  // 621358148961234568
  // The span has a fixed extent of 8, so the count passed must be 8 and the buffer must hold that
  // many bytes.
  EXPECT_EQ(format_utclong(std::span<const std::uint8_t, 8>(bytes.data(), 8)),
            "1970-01-01 12:34:56.1234567");

  // The largest values give five-digit years, never a failure.
  EXPECT_EQ(format_utclong(~std::uint64_t{0}), "58456-05-26 05:36:10.9551614");
}

}  // namespace
}  // namespace quib_proto
