// The text conversions convert runs of ASCII in blocks and everything else
// character by character. These tests compare them with a plain
// character-by-character reference over texts that put ill-formed and
// multi-byte sequences at every position around the block boundaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "rfc/wire/wire.h"
#include "wire/hex.h"

namespace quib_proto {
namespace {

// ---- reference: one character at a time ------------------------------------

// Decodes one character at p[0..n); ill-formed input gives -1 and consumes
// its maximal subpart (the longest prefix of a well-formed sequence, at
// least one byte).
long ref_decode(const std::uint8_t* p, std::size_t n, std::size_t& used) {
  const std::uint8_t b0 = p[0];
  // Ill-formed input must still consume a byte, or the caller's loop would never advance.
  used = 1;
  if (b0 < 0x80) return b0;
  std::size_t len;
  long cp;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // These bounds hold for the second byte alone: below E0 A0 the form is overlong, above ED 9F
    // it is a surrogate.
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // F0 90 starts at U+10000 and F4 8F ends at U+10FFFF, which shuts out overlong forms and
    // values beyond Unicode.
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return -1;
  }
  // used grows only once a byte is accepted, so a byte that breaks the sequence is left to start
  // the next character: F0 9F 98 41 returns -1 with used at 3. For E2 82 AC, cp goes from 2 to
  // 0x82 to 0x20AC.
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= n) return -1;
    const std::uint8_t b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return -1;
    cp = (cp << 6) | (b & 0x3F);
    used = i + 1;
  }
  return cp;
}

std::u16string ref_utf8_to_utf16(const std::string& s) {
  std::u16string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  for (std::size_t i = 0, used = 0; i < s.size(); i += used) {
    long cp = ref_decode(p + i, s.size() - i, used);
    if (cp < 0) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its high bits 0x3D give D83D, its low ten bits 0x200 give
      // DE00.
      out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

// Expects a scalar value: a surrogate would be encoded as it comes, so the caller replaces those
// first. U+00E9 becomes C3 from its upper bits and A9 from its lower six.
void ref_put(std::string& out, long cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string ref_utf16_to_utf8(const std::u16string& u) {
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char16_t c = u[i];
    // A high half counts only with a low half right after it, and the extra ++i then steps over
    // that low half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      ref_put(out, 0x10000 + ((long(c) - 0xD800) << 10) + (long(u[i + 1]) - 0xDC00));
      ++i;
    } else {
      ref_put(out, (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
    }
  }
  return out;
}

// ---- checks of every entry point against the reference ---------------------

void check_utf8(const std::string& s, const std::string& label) {
  // A failed ASSERT below leaves only this function, so the calling test goes on to its next text;
  // the label tells which text failed.
  SCOPED_TRACE(label);
  const std::u16string want = ref_utf8_to_utf16(s);
  EXPECT_EQ(utf8_to_utf16(s), want);
  EXPECT_EQ(utf8_to_utf16_length(s), want.size());
  // Into a buffer: exactly the units, nothing written after them.
  std::u16string buf(s.size() + 4, u'\xAAAA');
  // A UTF-8 byte yields at most one unit, so at least four AAAA units stay behind the result to
  // reveal a write past its end.
  ASSERT_EQ(utf8_to_utf16_into(s, buf.data()), want.size());
  EXPECT_EQ(buf.substr(0, want.size()), want);
  EXPECT_EQ(buf.substr(want.size()), std::u16string(s.size() + 4 - want.size(), u'\xAAAA'));
  // Little-endian bytes, after what the buffer held.
  ByteBuffer le = {0x7E};
  append_utf16le(s, le);
  ASSERT_EQ(le.size(), 1 + 2 * want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(le[1 + 2 * i] | (le[2 + 2 * i] << 8), want[i]) << "unit " << i;
  }
  const std::string lossy = ref_utf16_to_utf8(want);
  EXPECT_EQ(utf8_lossy(s), lossy);
  // The lossy text is well-formed, so it can equal s only if s had nothing to replace. A genuine
  // EF BF BD comes through unchanged and counts as valid.
  EXPECT_EQ(utf8_is_valid(s), lossy == s);
}

void check_utf16(const std::u16string& u, const std::string& label) {
  SCOPED_TRACE(label);
  const std::string want = ref_utf16_to_utf8(u);
  EXPECT_EQ(utf16_to_utf8(u), want);
  EXPECT_EQ(utf16_to_utf8_length(u), want.size());
  std::string buf(3 * u.size() + 4, '\x5A');
  ASSERT_EQ(utf16_to_utf8_into(u, buf.data()), want.size());
  EXPECT_EQ(buf.substr(0, want.size()), want);
  EXPECT_EQ(buf.substr(want.size()), std::string(buf.size() - want.size(), '\x5A'));
}

// Sequences worth placing at a block boundary: ill-formed ones, truncated
// ones, and well-formed characters of every length.
const char* const kUtf8Pieces[] = {
    "F1 80 80", "E1 80", "C2", "80", "BF", "FF", "C0 AF", "E0 80 80", "ED A0 80", "F4 90 80 80",
    "E2 82",    "F0 9F 98", "C3 A9", "E2 82 AC", "F0 9F 98 80", "F4 8F BF BF", "EF BF BD", "00", "7F",
};

// With after at 0 the piece ends the input, so truncated sequences run out of bytes; with the
// other counts a 'z' breaks them off. Up to 40 leading letters move the piece across offsets 8, 16
// and 32.
TEST(Utf8Blocks, SequencesAtEveryOffsetAroundBlocks) {
  for (const char* piece_hex : kUtf8Pieces) {
    const ByteBuffer piece = wire_test::hex(piece_hex);
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{33}}) {
        std::string s(before, 'a');
        s.append(piece.begin(), piece.end());
        s.append(after, 'z');
        check_utf8(s, std::string(piece_hex) + " after " + std::to_string(before) + " ASCII");
      }
    }
  }
}

TEST(Utf8Blocks, RandomTexts) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 300; ++round) {
    std::string s;
    const std::size_t target = rng() % 200;
    // Neighbours can join up, as E2 82 followed by a random AC makes one valid character; the
    // reference decides what is expected. A run may be empty, and then the loop just draws again,
    // or it may carry the text past target.
    while (s.size() < target) {
      const unsigned r = rng() % 10;
      if (r < 5) {
        s.append(rng() % 40, char('A' + rng() % 26));  // ASCII runs of every length
      } else if (r < 8) {
        const ByteBuffer piece = wire_test::hex(kUtf8Pieces[rng() % std::size(kUtf8Pieces)]);
        s.append(piece.begin(), piece.end());
      } else {
        s += char(rng() % 256);  // any byte
      }
    }
    check_utf8(s, "round " + std::to_string(round));
  }
}

TEST(Utf16Blocks, SurrogatesAndWideUnitsAtEveryOffset) {
  // U+0080, U+07FF and U+0800 lie where the UTF-8 length changes from one to two and from two to
  // three bytes. The zero unit is built by count, as a plain literal would give an empty string.
  const std::u16string pieces[] = {
      u"\xD83D\xDE00", std::u16string(1, u'\xD83D'), std::u16string(1, u'\xDE00'),
      std::u16string(u"\xDE00\xD83D"), u"\u00E9", u"\u20AC", u"\u0080", u"\u07FF", u"\u0800",
      u"\uFFFF", std::u16string(1, u'\0'),
  };
  for (const std::u16string& piece : pieces) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
        std::u16string u(before, u'a');
        u += piece;
        u.append(after, u'z');
        check_utf16(u, "piece at " + std::to_string(before));
      }
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::u16string u;
    const std::size_t target = rng() % 150;
    while (u.size() < target) {
      if (rng() % 3 != 0) {
        u.append(rng() % 40, char16_t('a' + rng() % 26));
      } else {
        // Half of these draws fall in D800 to DFFF, so lone, reversed and paired halves turn up
        // far more often than among evenly drawn units.
        u += char16_t(rng() % 2 ? 0xD800 + rng() % 0x800 : rng() % 0x10000);
      }
    }
    check_utf16(u, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace quib_proto
