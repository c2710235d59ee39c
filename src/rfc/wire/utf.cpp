#include "rfc/wire/utf.h"

#include <cstdint>

namespace quib_proto {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Returned by decode_utf8 for an ill-formed sequence.
constexpr char32_t kIllFormed = 0xFFFFFFFF;

// Decodes one UTF-8 character at `p` (with `n` > 0 bytes available).
// Returns the code point and sets `used` to the bytes consumed. An ill-formed
// sequence yields kIllFormed and consumes its maximal subpart: the longest prefix
// that could still start a well-formed sequence, or one byte when none.
// (Unicode table 3-7 gives the allowed ranges of each byte.)
char32_t decode_utf8(const std::uint8_t* p, std::size_t n, std::size_t& used) {
  std::uint8_t b0 = p[0];
  if (b0 < 0x80) {
    used = 1;
    return b0;
  }
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    used = 1;
    return kIllFormed;
  }
  std::size_t i = 1;
  for (; i < len; ++i) {
    if (i >= n) break;
    std::uint8_t b = p[i];
    std::uint8_t l = (i == 1) ? lo : 0x80;
    std::uint8_t h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  used = i;
  return i == len ? cp : kIllFormed;
}

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

const std::uint8_t* as_bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Calls f(code point) for every character of `bytes`, replacing ill-formed
// sequences. Runs of ASCII are handled without the general decoder.
template <class F>
void for_each_char(const std::uint8_t* p, std::size_t n, F&& f) {
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      f(static_cast<char32_t>(p[i]));
      ++i;
      continue;
    }
    std::size_t used = 0;
    char32_t cp = decode_utf8(p + i, n - i, used);
    f(cp == kIllFormed ? kReplacement : cp);
    i += used;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(ByteView(as_bytes(bytes), bytes.size()));
}

std::string utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy a run of well-formed characters in one go.
    std::size_t start = i;
    while (i < n) {
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      std::size_t used = 0;
      if (decode_utf8(p + i, n - i, used) == kIllFormed) break;
      i += used;
    }
    out.append(reinterpret_cast<const char*>(p + start), i - start);
    if (i < n) {
      std::size_t used = 0;
      decode_utf8(p + i, n - i, used);
      put_utf8(out, kReplacement);
      i += used;
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for_each_char(as_bytes(bytes), bytes.size(), [&](char32_t cp) {
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  });
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                    (static_cast<char32_t>(units[i + 1]) - 0xDC00);
      put_utf8(out, cp);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put_utf8(out, kReplacement);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

void append_utf16le(std::string_view text, ByteBuffer& out) {
  // At most two bytes per input byte: one unit per ASCII byte, one unit per
  // 2- or 3-byte sequence, two units per 4-byte sequence.
  std::size_t base = out.size();
  out.resize(base + 2 * text.size());
  std::uint8_t* w = out.data() + base;
  auto put = [&w](char16_t u) {
    w[0] = static_cast<std::uint8_t>(u);
    w[1] = static_cast<std::uint8_t>(u >> 8);
    w += 2;
  };
  for_each_char(as_bytes(text), text.size(), [&](char32_t cp) {
    if (cp < 0x10000) {
      put(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  });
  out.resize(static_cast<std::size_t>(w - out.data()));
}

ByteBuffer encode_utf16le(std::string_view text) {
  ByteBuffer out;
  append_utf16le(text, out);
  return out;
}

std::string latin1_to_utf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) put_utf8(out, b);
  return out;
}

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that the
  // cut would split; that character is dropped whole.
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace quib_proto
