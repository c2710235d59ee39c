#include "rfc/wire/utf.h"

#include "rfc/wire/large_buffer.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quib_proto {
namespace {

// The UTF-16 writers store units as little-endian byte pairs, which is also
// the in-memory form of char16_t on the hosts this library runs on.
static_assert(std::endian::native == std::endian::little, "UTF-16 output assumes a little-endian host");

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

// Writes the UTF-8 form of `cp` (a scalar value or U+FFFD) at `w`; returns
// the bytes written (1 to 4).
std::size_t store_utf8(char* w, char32_t cp) {
  if (cp < 0x80) {
    w[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    w[0] = static_cast<char>(0xC0 | (cp >> 6));
    w[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    w[0] = static_cast<char>(0xE0 | (cp >> 12));
    w[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    w[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  w[0] = static_cast<char>(0xF0 | (cp >> 18));
  w[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  w[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  w[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void put_utf8(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, store_utf8(buf, cp));
}

const std::uint8_t* as_bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Length of the run of ASCII bytes (below 0x80) that starts at `p`, looked
// at in blocks; at most `n`.
std::size_t ascii_run(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v) != 0) break;
  }
#endif
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Widens `n` ASCII bytes at `p` to UTF-16 units at `w` (2 bytes each).
void widen_ascii(const std::uint8_t* p, std::size_t n, std::uint8_t* w) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 2 * i), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 2 * i + 16), _mm_unpackhi_epi8(v, zero));
  }
#endif
  for (; i < n; ++i) {
    w[2 * i] = p[i];
    w[2 * i + 1] = 0;
  }
}

// Number of leading units of `u` (at most `n`) below 0x80, looked at in
// blocks.
std::size_t ascii_unit_run(const char16_t* u, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero)) != 0xFFFF) break;
  }
#endif
  while (i < n && u[i] < 0x80) ++i;
  return i;
}

// Narrows `n` units below 0x80 at `u` to bytes at `w`.
void narrow_ascii(const char16_t* u, std::size_t n, char* w) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < n; ++i) w[i] = static_cast<char>(u[i]);
}

// Narrows the leading units of `u` that are below 0x80 to bytes at `w`, in
// one pass; returns how many there were (at most `n`).
std::size_t narrow_ascii_prefix(const char16_t* u, std::size_t n, char* w) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i + 8));
    const __m128i any = _mm_and_si128(_mm_or_si128(a, b), high);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, zero)) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < n && u[i] < 0x80; ++i) w[i] = static_cast<char>(u[i]);
  return i;
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Converts UTF-8 to UTF-16 units written little-endian at `w`, which has
// room for at least `n` units (never more are needed). Returns the units
// written.
//
// Invariant of the loop: bytes [0, i) have been converted into the units
// before `w`; a run of ASCII is widened in blocks, every other character is
// decoded alone, ill-formed input one U+FFFD per maximal subpart.
std::size_t utf8_to_utf16le(const std::uint8_t* p, std::size_t n, std::uint8_t* w) {
  std::uint8_t* const start = w;
  auto put = [&w](char16_t u) {
    w[0] = static_cast<std::uint8_t>(u);
    w[1] = static_cast<std::uint8_t>(u >> 8);
    w += 2;
  };
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = ascii_run(p + i, n - i);
    widen_ascii(p + i, run, w);
    w += 2 * run;
    i += run;
    if (i == n) break;
    std::size_t used = 0;
    char32_t cp = decode_utf8(p + i, n - i, used);
    i += used;
    if (cp == kIllFormed) cp = kReplacement;
    if (cp < 0x10000) {
      put(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return static_cast<std::size_t>(w - start) / 2;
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
      i += ascii_run(p + i, n - i);
      if (i == n) break;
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

bool utf8_is_valid(std::string_view bytes) {
  const std::uint8_t* p = as_bytes(bytes);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    i += ascii_run(p + i, n - i);
    if (i == n) break;
    std::size_t used = 0;
    if (decode_utf8(p + i, n - i, used) == kIllFormed) return false;
    i += used;
  }
  return true;
}

std::size_t utf8_to_utf16_length(std::string_view bytes) {
  const std::uint8_t* p = as_bytes(bytes);
  const std::size_t n = bytes.size();
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = ascii_run(p + i, n - i);
    units += run;
    i += run;
    if (i == n) break;
    std::size_t used = 0;
    const char32_t cp = decode_utf8(p + i, n - i, used);
    i += used;
    units += (cp != kIllFormed && cp >= 0x10000) ? 2 : 1;
  }
  return units;
}

std::size_t utf8_to_utf16_into(std::string_view bytes, char16_t* out) {
  return utf8_to_utf16le(as_bytes(bytes), bytes.size(), reinterpret_cast<std::uint8_t*>(out));
}

std::u16string utf8_to_utf16(std::string_view bytes) {
  // One unit per byte at most; the text is then cut to what was written.
  std::u16string out;
  reserve_large(out, bytes.size());
  out.resize(bytes.size());
  out.resize(utf8_to_utf16_into(bytes, out.data()));
  return out;
}

std::size_t utf16_to_utf8_length(std::u16string_view units) {
  const char16_t* u = units.data();
  const std::size_t n = units.size();
  std::size_t bytes = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = ascii_unit_run(u + i, n - i);
    bytes += run;
    i += run;
    if (i == n) break;
    const char16_t c = u[i];
    if (c < 0x800) {
      bytes += 2;
    } else if (is_high_surrogate(c) && i + 1 < n && is_low_surrogate(u[i + 1])) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;  // a BMP character, or U+FFFD for an unpaired surrogate
    }
    ++i;
  }
  return bytes;
}

std::size_t utf16_to_utf8_into(std::u16string_view units, char* out) {
  const char16_t* u = units.data();
  const std::size_t n = units.size();
  char* w = out;
  std::size_t i = 0;
  // Invariant: units [0, i) have been written as the bytes before `w`.
  while (i < n) {
    const std::size_t run = ascii_unit_run(u + i, n - i);
    narrow_ascii(u + i, run, w);
    w += run;
    i += run;
    if (i == n) break;
    const char16_t c = u[i];
    if (is_high_surrogate(c) && i + 1 < n && is_low_surrogate(u[i + 1])) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                          (static_cast<char32_t>(u[i + 1]) - 0xDC00);
      w += store_utf8(w, cp);
      i += 2;
    } else {
      const bool unpaired = c >= 0xD800 && c <= 0xDFFF;
      w += store_utf8(w, unpaired ? kReplacement : c);
      ++i;
    }
  }
  return static_cast<std::size_t>(w - out);
}

std::string utf16_to_utf8(std::u16string_view units) {
  // One byte per unit is a lower bound of the UTF-8 size and exact for
  // ASCII, the common case: the ASCII prefix is narrowed straight into a
  // string of that size in one pass. Only a text with other characters is
  // then sized exactly for its rest.
  const std::size_t n = units.size();
  std::string out;
  reserve_large(out, n);
  out.resize(n);
  const std::size_t k = narrow_ascii_prefix(units.data(), n, out.data());
  if (k == n) return out;
  const std::u16string_view rest = units.substr(k);
  out.resize(k + utf16_to_utf8_length(rest));
  utf16_to_utf8_into(rest, out.data() + k);
  return out;
}

void append_utf16le(std::string_view text, ByteBuffer& out) {
  // At most two bytes per input byte: one unit per ASCII byte, one unit per
  // 2- or 3-byte sequence, two units per 4-byte sequence.
  const std::size_t base = out.size();
  out.resize(base + 2 * text.size());
  const std::size_t units = utf8_to_utf16le(as_bytes(text), text.size(), out.data() + base);
  out.resize(base + 2 * units);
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
