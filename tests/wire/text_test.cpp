/*
 * Checks the small text conversions against tables of hand-written cases: UTF-8 to UTF-16 and
 * back, UTF-16LE output, Latin-1 input and cutting UTF-8 at a byte limit. UTF-8 cases start as
 * hex, which hex() turns into bytes and str() into a std::string, and units() prints the decoded
 * UTF-16 so that failures can be read. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "rfc/wire/wire.h"
#include "wire/hex.h"

namespace quib_proto {
namespace {

using wire_test::hex;

std::string str(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// UTF-16 units as "0061 FFFD ..." for readable comparisons.
std::string units(const std::u16string& s) {
  std::string out;
  char buf[8];
  for (char16_t u : s) {
    // A unit is at most FFFF, so a space, four digits and the terminating zero take 6 of the 8
    // bytes.
    std::snprintf(buf, sizeof buf, out.empty() ? "%04X" : " %04X", static_cast<unsigned>(u));
    out += buf;
  }
  return out;
}

// After E0 the second byte must be A0 to BF, so in E0 80 80 each byte is replaced alone, giving
// three FFFD. F0 9F 98 is a valid start that 41 breaks off, so those three bytes give one.
TEST(Utf8Decoding, IllFormedInputBecomesOneReplacementPerMaximalSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string units;
  } cases[] = {
      {"mixed (the Unicode standard's example)", "61 F1 80 80 E1 80 C2 62 80 63 80 BF 64",
       "0061 FFFD FFFD FFFD 0062 FFFD 0063 FFFD FFFD 0064"},
      {"lone byte FF", "FF", "FFFD"},
      {"overlong two-byte form", "C0 AF", "FFFD FFFD"},
      {"overlong three-byte form", "E0 80 80", "FFFD FFFD FFFD"},
      {"encoded surrogate", "ED A0 80", "FFFD FFFD FFFD"},
      {"beyond U+10FFFF", "F4 90 80 80", "FFFD FFFD FFFD FFFD"},
      {"truncated at the end", "41 E2 82", "0041 FFFD"},
      {"truncated before ASCII", "F0 9F 98 41", "FFFD 0041"},
      {"four-byte character", "F0 9F 98 80", "D83D DE00"},
      {"largest scalar", "F4 8F BF BF", "DBFF DFFF"},
      {"replacement character itself", "EF BF BD", "FFFD"},
      {"zero byte kept", "00 41", "0000 0041"},
  };
  for (const auto& c : cases) {
    std::string bytes = str(hex(c.bytes));
    std::u16string decoded = utf8_to_utf16(bytes);
    EXPECT_EQ(units(decoded), c.units) << c.name;
    // The lossy UTF-8 copy replaces exactly as the UTF-16 conversion does.
    EXPECT_EQ(utf8_lossy(bytes), utf16_to_utf8(decoded)) << c.name;
    EXPECT_EQ(utf8_lossy(hex(c.bytes)), utf16_to_utf8(decoded)) << c.name;
  }
}

// Literals such as "\xDE00" "b" are split because a hex escape would take the b as another digit.
TEST(Utf16Decoding, UnpairedSurrogatesBecomeReplacements) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string utf8;
  } cases[] = {
      {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"high at the end", std::u16string(u"a\xD83D"), "a\xEF\xBF\xBD"},
      {"low alone", std::u16string(u"\xDE00" u"b"), "\xEF\xBF\xBD" "b"},
      {"reversed pair", std::u16string(u"\xDE00\xD83D"), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"zero unit is a character", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"BMP", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.units), c.utf8) << c.name;
}

TEST(Utf16le, EncodesWithoutMarkOrTerminator) {
  EXPECT_EQ(encode_utf16le("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), hex("E9 00 AC 20 3D D8 00 DE"));
  EXPECT_TRUE(encode_utf16le("").empty());
  // FF is replaced by FFFD, stored low byte first as FD FF.
  EXPECT_EQ(encode_utf16le("A\xFF"), hex("41 00 FD FF"));
  ByteBuffer out = hex("01");
  append_utf16le("hi", out);
  EXPECT_EQ(out, hex("01 68 00 69 00"));
}

TEST(Latin1AndCut, Conversions) {
  // The explicit length 6 keeps the final zero byte, which a plain literal would lose.
  EXPECT_EQ(latin1_to_utf8(hex("41 E9 FF 00")), std::string("A\xC3\xA9\xC3\xBF\0", 6));
  // "aé" is 3 bytes: cutting at 2 drops the straddling character whole.
  EXPECT_EQ(utf8_cut("a\xC3\xA9", 2), "a");
  EXPECT_EQ(utf8_cut("a\xC3\xA9", 3), "a\xC3\xA9");
  EXPECT_EQ(utf8_cut("abcdef", 4), "abcd");
  EXPECT_EQ(utf8_cut("\xF0\x9F\x98\x80" "x", 3), "");
  EXPECT_EQ(utf8_cut("", 0), "");
}

}  // namespace
}  // namespace quib_proto
