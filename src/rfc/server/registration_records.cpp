/*
 * Builds the two fixed-size payloads of a gateway registration, works out the port to connect to,
 * and turns the gateway's answer into a verdict and readable text. The builders fill the whole
 * buffer first and then overwrite fields at fixed offsets, so later writes win. The text functions
 * walk UTF-8 by whole characters through char_at, which checks nothing; answer bytes therefore
 * pass through utf8_lossy before they are trimmed. No function keeps state between calls.
 */
#include "rfc/server/registration_records.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "rfc/wire/utf.h"

namespace quib_proto {
namespace {

// An unsigned 16-bit decimal with at most one leading '+': nothing else, no
// blanks, at most 65,535.
std::optional<std::uint32_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // v is at most 65535 before this step, so the result is at most 655359 and a digit string of
    // any length cannot overflow 32 bits.
    v = v * 10 + std::uint32_t(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return v;
}

// Writes `text` into out[at, at + width): the text, then `pad` bytes.
void put_padded(ByteBuffer& out, std::size_t at, std::size_t width, std::string_view text,
                std::uint8_t pad) {
  // There is no length check: the text must be at most width bytes long, or the copy runs into the
  // next field. Callers cut it first.
  std::fill(out.begin() + long(at), out.begin() + long(at + width), pad);
  std::copy(text.begin(), text.end(), out.begin() + long(at));
}

// Unicode White_Space, the characters trimmed from texts read off the wire.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 character starting at s[i] (s is valid UTF-8).
char32_t char_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone. For U+2003, stored as E2 80 83, it is 3; the lead
  // byte contributes 2, and the loop then gives 0x80 and 0x2003.
  len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

std::string trim_white_space(const std::string& s) {
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && is_white_space(char_at(s, begin, len))) begin += len;
  std::size_t end = s.size();
  // Each round steps back over continuation bytes (10xxxxxx) to the start of the last character.
  // Stopping at begin makes a text of nothing but white space come out empty.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(char_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::uint16_t gateway_port(std::string_view service) {
  constexpr std::string_view prefix = "sapgw";
  if (service.substr(0, prefix.size()) == prefix) {
    auto n = parse_u16(service.substr(prefix.size()));
    // sapgw00 gives 3300 and sapgw15 gives 3315; sapgw62236 reaches 65536 and wraps to 0.
    return n ? std::uint16_t((3300 + *n) % 65536) : 3300;
  }
  auto n = parse_u16(service);
  return n ? std::uint16_t(*n) : 3300;
}

ByteBuffer build_registration_packet(std::string_view program_id, std::string_view local_host,
                                     std::uint32_t local_ipv4) {
  // Bytes that no line below writes, such as 24 to 28 and 58 to 63, stay zero.
  ByteBuffer p(kRegistrationPacketSize, 0);
  p[0] = 0x02;
  p[1] = 0x0B;
  store_be32(&p[2], local_ipv4);
  put_padded(p, 10, 10, utf8_cut(program_id, 9), ' ');
  // For the program ID ABC, bytes 10 to 12 hold the text, 13 the zero and 14 to 19 blanks. This
  // must follow put_padded, which would overwrite the zero, and the cut to 9 keeps it inside the
  // field.
  p[10 + utf8_cut(program_id, 9).size()] = 0;
  std::copy_n("1100", 4, p.begin() + 20);
  p[29] = 0x06;
  put_padded(p, 30, 8, utf8_cut(local_host, 8), ' ');
  put_padded(p, 38, 8, utf8_cut(program_id, 8), ' ');
  put_padded(p, 46, 8, {}, ' ');
  p[54] = 0x06;
  p[55] = 0xCB;
  p[56] = 0xFF;
  p[57] = 0xFF;
  return p;
}

ByteBuffer build_identification_block(std::string_view program_id, std::string_view local_host) {
  // The second half of the block, from byte 256 on, is never written again and keeps these blanks.
  ByteBuffer b(kIdentificationBlockSize, ' ');
  auto host = utf8_cut(local_host, 127);
  put_padded(b, 0, 128, host, ' ');
  b[host.size()] = 0;
  auto program = utf8_cut(program_id, 127);
  put_padded(b, 128, 128, program, ' ');
  b[128 + program.size()] = 0;
  return b;
}

GatewayAnswer parse_gateway_refusal(ByteView bytes) {
  GatewayAnswer a;
  constexpr std::string_view marker = "*ERR*";
  if (bytes.size() > 4) {
    auto it = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    if (it != bytes.end()) {
      a.kind = GatewayAnswer::Kind::Refusal;
      auto rest = bytes.subspan(std::size_t(it - bytes.begin()) + marker.size());
      std::size_t start = 0;
      // Splits the rest at zero bytes and takes the first run of 2 or more. Runs of length 0, 1
      // and 5 yield the third. If none is long enough, the answer is still a Refusal, with an
      // empty text.
      while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && rest[end] != 0) ++end;
        if (end - start >= 2) {
          a.refusal = trim_white_space(utf8_lossy(rest.subspan(start, end - start)));
          break;
        }
        start = end + 1;
      }
      return a;
    }
  }
  // An empty answer or one of zeros only stays Nothing; other bytes without the marker are kept
  // for the caller to show.
  if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) {
    a.kind = GatewayAnswer::Kind::Unrecognised;
    a.bytes.assign(bytes.begin(), bytes.end());
  }
  return a;
}

std::string printable_copy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    // Testing characters rather than bytes keeps U+00C0 (C3 80) intact, although its second byte
    // lies in the replaced range.
    char32_t c = char_at(text, i, len);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += '.';
    else out.append(text.substr(i, len));
  }
  return out;
}

std::string hex_dump(ByteView bytes, std::size_t focus, std::size_t context) {
  const std::size_t n = bytes.size();
  if (n == 0) return "(empty payload)";
  // Both ends round down to a multiple of 16. With focus 40, context 16 and 50 bytes, first is 16
  // and last is 48, so three lines are printed.
  std::size_t first = (focus < context ? 0 : focus - context) / 16 * 16;
  std::size_t last = std::min(focus + context, n - 1) / 16 * 16;
  std::string out;
  char buf[32];
  for (std::size_t line = first; line <= last; line += 16) {
    if (line != first) out += '\n';
    std::snprintf(buf, sizeof buf, "%08zx  ", line);
    out += buf;
    for (std::size_t k = 0; k < 16; ++k) {
      std::size_t at = line + k;
      if (at < n) {
        std::snprintf(buf, sizeof buf, "%c%02x", at == focus ? '>' : ' ', bytes[at]);
        out += buf;
      } else {
        // Blank cells keep the text column aligned when the last line is short.
        out += "   ";
      }
      if (k == 7) out += ' ';
    }
    out += "  |";
    for (std::size_t at = line; at < line + 16 && at < n; ++at)
      out += (bytes[at] >= 0x20 && bytes[at] <= 0x7E) ? char(bytes[at]) : '.';
    out += '|';
  }
  return out;
}

std::string decode_trimmed_text(ByteView bytes) { return trim_white_space(utf8_lossy(bytes)); }

}  // namespace quib_proto
