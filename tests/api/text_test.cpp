// Text forms, conversions and the error record of the RFC API internals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "rfc/api/error_record.h"
#include "rfc/api/number_text.h"
#include "rfc/api/sapuc_text.h"
#include "rfc/api/trace.h"

namespace quib_proto {
namespace {

// Pins the exact results of the number, text and error record helpers, without a server or a
// gateway. Most checks run through tables of inputs and wanted results, using EXPECT so that one
// bad row does not hide the others. The error record test is different: it passes one record
// through a series of calls, so the order of its steps matters.
TEST(FloatText, ShortestPositionalForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {1.5, "1.5"},
      {0.5, "0.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      // From 2^53 on the shortest digits are padded with zeros, not the
      // exact binary value written out.
      {1e23, "100000000000000000000000"},
      {-1e23, "-100000000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {1.2345e30, "1234500000000000000000000000000"},
      {123.25, "123.25"},
      {0.000123, "0.000123"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // The sign is kept for zero but dropped for NaN. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so that literal is already 9007199254740992 before the conversion sees it.
  for (const auto& c : cases) EXPECT_EQ(float_to_text(c.value), c.text) << c.text;
  // The smallest subnormal still reads back exactly.
  double tiny = std::numeric_limits<double>::denorm_min();
  // Compares the value read back, not the text, which would start with more than 300 zeros.
  EXPECT_EQ(std::strtod(float_to_text(tiny).c_str(), nullptr), tiny);
  EXPECT_EQ(std::strtod(float_to_text(std::numeric_limits<double>::max()).c_str(), nullptr),
            std::numeric_limits<double>::max());
  // 1.7976931348623157 and 292 zeros.
  EXPECT_EQ(float_to_text(std::numeric_limits<double>::max()),
            "17976931348623157" + std::string(292, '0'));
}

TEST(IntText, SignAndZero) {
  EXPECT_EQ(int_to_text(-42), "-42");
  EXPECT_EQ(int_to_text(0), "0");
  // The smallest value has no positive counterpart in 64 bits, so a conversion that negates first
  // would overflow here.
  EXPECT_EQ(int_to_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  const std::uint8_t bytes[] = {0x0A, 0xFF};
  // Each byte gives two upper-case digits, so the leading zero of 0A stays.
  EXPECT_EQ(bytes_to_hex(bytes, 2), "0AFF");
}

// One optional plus sign and then digits only; blanks, a minus sign or trailing letters make the
// text count as absent, which gives 1. A plain "0" is a valid number and stays 0.
TEST(RegCount, Parsing) {
  struct Case {
    const char* text;  // null: no pair
    std::uint64_t want;
  } cases[] = {
      {nullptr, 1},       {"", 1},     {"+", 1},         {"+3", 3},  {"007", 7},
      {"3 ", 1},          {" 3", 1},   {"-1", 1},        {"0", 0},   {"++3", 1},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX},  // 2^64 overflows: kept as the largest, which the limit refuses
      {"5x", 1},
  };
  for (const auto& c : cases) {
    // A std::string must not be built from a null pointer, so the row without a pair gets a dummy
    // text and passes null to the parser below.
    std::string s = c.text ? c.text : "";
    EXPECT_EQ(parse_reg_count(c.text ? &s : nullptr), c.want) << (c.text ? c.text : "(none)");
  }
}

TEST(Utf8ToSapuc, MaximalSubpartsBecomeOneReplacementEach) {
  struct Case {
    // A std::string, not a C string, so the row with a zero byte inside keeps all three bytes.
    std::string in;
    std::u16string want;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xFF", u"\uFFFD"},
      {"a\x80z", u"a\uFFFDz"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong lead is invalid on its own
      {"\xE2\x82", u"\uFFFD"},                // truncated at the end: one subpart
      {"\xE2\x82z", u"\uFFFDz"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98", u"\uFFFD"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  // Bytes that begin a valid sequence are replaced together: E2 82 gives one mark. ED cannot be
  // followed by A0, so in ED A0 80 each byte stands alone and gives three.
  for (const auto& c : cases) EXPECT_EQ(utf8_to_sapuc(c.in), c.want) << c.in;
}

// Only a high half directly followed by a low half forms a pair: in D83D D83D DE00 the first unit
// is replaced and the other two become one character of four bytes.
TEST(SapucToUtf8, UnpairedSurrogatesBecomeReplacement) {
  struct Case {
    std::u16string in;
    std::string want;
  } cases[] = {
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, u'\xD800'), "\xEF\xBF\xBD"},
      {std::u16string(1, u'\xDC00') + u"a", "\xEF\xBF\xBD" "a"},
      {std::u16string(u"\xD83D\xD83D\xDE00"), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {std::u16string(u"x\0y", 3), std::string("x\0y", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(sapuc_to_utf8(c.in), c.want);
}

TEST(ReadSapucText, NullEmptyAndTerminated) {
  // Null gives no value, while an empty text gives an empty string, so callers can tell them
  // apart.
  EXPECT_FALSE(read_sapuc_text(nullptr).has_value());
  EXPECT_EQ(read_sapuc_text(u""), "");
  EXPECT_EQ(read_sapuc_text(u"ab\0cd"), "ab");
  // An unterminated or very long text is cut after 1,000,000 units.
  std::u16string huge(kMaxSapucInputUnits + 5, u'n');
  // Each n is one byte in UTF-8, so the size in bytes equals the limit in units.
  EXPECT_EQ(read_sapuc_text(huge.c_str())->size(), kMaxSapucInputUnits);
  // Only ASCII letters change case; the bytes of é pass through.
  EXPECT_EQ(ascii_upper("iv_sql\u00e9"), "IV_SQL\u00e9");
  EXPECT_EQ(ascii_lower("PROGRAM_ID"), "program_id");
}

TEST(ErrorRecord, FillOverwritesEverythingAndCutsTexts) {
  RfcErrorInfo info;
  std::memset(&info, 0x55, sizeof info);  // an earlier error's leftovers
  std::string long_key(200, 'K');
  std::string long_message(600, 'm');
  fill_error(&info, RFC_NOT_FOUND, RFC_GROUP_CALLER, long_key, long_message);
  EXPECT_EQ(info.code, RFC_NOT_FOUND);
  EXPECT_EQ(info.group, RFC_GROUP_CALLER);
  // The last unit is reserved for the terminator: of 200 units, 127 fit a field of 128.
  EXPECT_EQ(sapuc_field(info.key, 128).size(), 127u);
  EXPECT_EQ(info.key[127], 0);
  EXPECT_EQ(sapuc_field(info.message, 512).size(), 511u);
  EXPECT_EQ(info.message[511], 0);
  EXPECT_EQ(info.abap_msg_class[0], 0);
  EXPECT_EQ(info.abap_msg_type[0], 0);
  EXPECT_EQ(info.abap_msg_v4[50], 0);

  // A surrogate pair straddling the cut loses its second half.
  std::string msg(510, 'a');
  // 510 letters and a pair make 512 units, but only 511 fit before the terminator, so the first
  // half lands at index 510 and the second is dropped.
  msg += "\xF0\x9F\x98\x80";
  fill_error(&info, RFC_INVALID_PARAMETER, RFC_GROUP_CALLER, "K", msg);
  EXPECT_EQ(info.message[510], 0xD83D);
  EXPECT_EQ(info.message[511], 0);

  clear_error(&info);
  RfcErrorInfo zero;
  std::memset(&zero, 0, sizeof zero);
  // Compares raw bytes, so clearing must zero the whole struct, including any padding.
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);

  // A null record is allowed: only the code comes back.
  EXPECT_EQ(fail(nullptr, RFC_ILLEGAL_STATE, "x"), RFC_ILLEGAL_STATE);
  EXPECT_EQ(fail(&info, RFC_COMMUNICATION_FAILURE, "x"), RFC_COMMUNICATION_FAILURE);
  // The caller gave only a code and a text: group and key are derived from the code.
  EXPECT_EQ(info.group, RFC_GROUP_COMMUNICATION);
  EXPECT_EQ(sapuc_to_utf8(sapuc_field(info.key, 128)), "RFC_COMMUNICATION_FAILURE");
  // The code is the general one for a bad parameter; only the key tells that the buffer was too
  // small.
  EXPECT_EQ(fail_buffer_too_small(&info, "y"), RFC_INVALID_PARAMETER);
  EXPECT_EQ(sapuc_to_utf8(sapuc_field(info.key, 128)), "RFC_BUFFER_TOO_SMALL");
  EXPECT_EQ(info.group, RFC_GROUP_CALLER);
}

TEST(Trace, DispatchLineAndPrefixCut) {
  EXPECT_EQ(dispatch_trace_text("F", {}), "ABI DISPATCH: F requested=[]");
  // Quotes and backslashes inside a name are escaped, so the list stays unambiguous.
  EXPECT_EQ(dispatch_trace_text("F", {"A", "B\"\\"}),
            "ABI DISPATCH: F requested=[\"A\", \"B\\\"\\\\\"]");
  std::string text(39, 'x');
  text += "\xC3\xA9";  // bytes 40 and 41 form one character
  text += std::string(9, 'y');
  ASSERT_EQ(text.size(), 50u);
  // A cut at 40 would split the two-byte character, so the prefix stops before it, at 39 bytes.
  EXPECT_EQ(utf8_prefix(text, 40), std::string(39, 'x'));
  EXPECT_EQ(utf8_prefix("short", 40), "short");
}

}  // namespace
}  // namespace quib_proto
