// The registration records, the judging of the gateway's answer and the
// error texts of the server layer.
#include <gtest/gtest.h>

#include <string>

#include "rfc/server/server.h"
#include "rfc/server/socket_io.h"

using namespace quib_proto;

namespace {

// A string literal passed here ends at its first zero byte, because string_view measures it like a
// C string. Inputs with embedded zeros are therefore built as std::string with an explicit length.
ByteBuffer bytes(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }
// Copies without a bounds check, so at + n must not exceed the buffer's size. That is why the
// layout tests assert the total size before they slice.
std::string text(const ByteBuffer& b, std::size_t at, std::size_t n) {
  return std::string(b.begin() + long(at), b.begin() + long(at + n));
}

}  // namespace

TEST(GatewayRecords, GatewayPort) {
  // The number after "sapgw" is added to 3300 in 16 bits: 3300 + 65535 = 68835, less 65536, gives
  // 3299. Text that does not parse as a 16-bit number falls back to 3300, including a trailing
  // space, a second plus sign or a prefix in capitals.
  const std::pair<const char*, int> cases[] = {
      {"sapgw00", 3300}, {"sapgw12", 3312}, {"sapgw99", 3399}, {"3301", 3301},     {"+3301", 3301},
      {"sapgw", 3300},   {"gw01", 3300},    {"", 3300},        {"sapgw-1", 3300},  {"sapgw 1", 3300},
      {"sapgw65536", 3300}, {"65535", 65535}, {"sapgw65535", 3299}, {"65536", 3300}, {"SAPGW01", 3300},
      {"++1", 3300},     {"sapgw+2", 3302}, {"1 ", 3300},
  };
  for (auto [service, port] : cases) EXPECT_EQ(gateway_port(service), port) << service;
}

TEST(GatewayRecords, RegistrationPacketLayout) {
  // The program ID goes in twice with different limits: nine bytes and a zero at offset 10, eight
  // bytes without a terminator at offset 38. The address is written high byte first.
  ByteBuffer p = build_registration_packet("ABCDEFGHIJKL", "myhost-long-name", 0x7F000001);
  // With the four-byte length in front this makes the 68 bytes that the hand-played gateway in the
  // runtime tests reads.
  ASSERT_EQ(p.size(), 64u);
  EXPECT_EQ(p[0], 0x02);
  EXPECT_EQ(p[1], 0x0B);
  EXPECT_EQ(text(p, 2, 4), std::string("\x7F\x00\x00\x01", 4));
  EXPECT_EQ(text(p, 6, 4), std::string(4, '\0'));
  EXPECT_EQ(text(p, 10, 10), std::string("ABCDEFGHI\0", 10));  // cut to 9, then a zero byte
  EXPECT_EQ(text(p, 20, 4), "1100");
  EXPECT_EQ(text(p, 24, 5), std::string(5, '\0'));
  EXPECT_EQ(p[29], 0x06);
  EXPECT_EQ(text(p, 30, 8), "myhost-l");
  EXPECT_EQ(text(p, 38, 8), "ABCDEFGH");
  EXPECT_EQ(text(p, 46, 8), std::string(8, ' '));
  EXPECT_EQ(text(p, 54, 4), "\x06\xCB\xFF\xFF");
  EXPECT_EQ(text(p, 58, 6), std::string(6, '\0'));

  ByteBuffer short_id = build_registration_packet("QR", "h", 0);
  // The zero byte directly follows the ID and the spaces come after it: 2 + 1 + 7 = 10. The
  // eight-byte fields below are padded with spaces alone.
  EXPECT_EQ(text(short_id, 10, 10), std::string("QR\0       ", 10));
  EXPECT_EQ(text(short_id, 30, 8), "h       ");
  EXPECT_EQ(text(short_id, 38, 8), "QR      ");

  // Nine bytes is the longest ID that is kept whole; the zero takes the tenth byte and leaves no
  // room for padding.
  ByteBuffer nine = build_registration_packet("ABCDEFGHI", "h", 0);
  EXPECT_EQ(text(nine, 10, 10), std::string("ABCDEFGHI\0", 10));

  // A two-byte character straddling byte 9 is left out whole.
  ByteBuffer utf = build_registration_packet("ABCDEFGH\xC3\xA9Z", "h", 0);
  // Cutting at nine bytes would keep C3 without its A9, so the text stops after eight, followed by
  // the zero and one space.
  EXPECT_EQ(text(utf, 10, 10), std::string("ABCDEFGH\0 ", 10));
}

TEST(GatewayRecords, IdentificationBlockLayout) {
  ByteBuffer b = build_identification_block("QUIB_REV", "host1");
  // Two 128-byte fields, host then program ID, and 256 spaces.
  ASSERT_EQ(b.size(), 512u);
  EXPECT_EQ(text(b, 0, 6), std::string("host1\0", 6));
  EXPECT_EQ(text(b, 6, 122), std::string(122, ' '));
  EXPECT_EQ(text(b, 128, 9), std::string("QUIB_REV\0", 9));
  EXPECT_EQ(text(b, 137, 119), std::string(119, ' '));
  EXPECT_EQ(text(b, 256, 256), std::string(256, ' '));

  ByteBuffer long_id = build_identification_block(std::string(200, 'P'), "h");
  EXPECT_EQ(text(long_id, 128, 128), std::string(127, 'P') + std::string(1, '\0'));

  // A 200-byte host name is cut to 127 bytes and keeps its terminating zero
  // byte; the program ID field after it is untouched.
  ByteBuffer long_host = build_identification_block("QUIB_REV", std::string(200, 'h'));
  ASSERT_EQ(long_host.size(), 512u);
  EXPECT_EQ(text(long_host, 0, 128), std::string(127, 'h') + std::string(1, '\0'));
  EXPECT_EQ(text(long_host, 128, 9), std::string("QUIB_REV\0", 9));
}

TEST(GatewayRecords, GatewayAnswers) {
  // The length 33 counts the literal's own closing zero. Of the three pieces after the marker,
  // "x", "missing reginfo" and "more", the middle one is the reason, trimmed of its spaces and
  // tab.
  auto refusal = parse_gateway_refusal(bytes(std::string("*ERR*\0x\0  missing reginfo\t\0more\0", 33)));
  EXPECT_EQ(refusal.kind, GatewayAnswer::Kind::Refusal);
  EXPECT_EQ(refusal.refusal, "missing reginfo");

  auto bare = parse_gateway_refusal(bytes("*ERR*"));
  EXPECT_EQ(bare.kind, GatewayAnswer::Kind::Refusal);
  EXPECT_EQ(bare.refusal, "");

  // The marker need not come first, and a reason without a closing zero runs to the end of the
  // data.
  auto unterminated = parse_gateway_refusal(bytes("xx*ERR*denied"));
  EXPECT_EQ(unterminated.refusal, "denied");

  EXPECT_EQ(parse_gateway_refusal({}).kind, GatewayAnswer::Kind::Nothing);
  EXPECT_EQ(parse_gateway_refusal(ByteBuffer(40, 0)).kind, GatewayAnswer::Kind::Nothing);

  auto other = parse_gateway_refusal(bytes("*ERR"));  // too short for the marker
  EXPECT_EQ(other.kind, GatewayAnswer::Kind::Unrecognised);
  EXPECT_EQ(other.bytes, bytes("*ERR"));
}

TEST(GatewayRecords, HexDumpAndPrintableCopy) {
  // The 36 spaces stand for the eleven absent bytes at three columns each, the extra gap after the
  // eighth byte and the two columns before the bar.
  EXPECT_EQ(hex_dump(bytes(std::string("A\0BC\n", 5)), 0, 5),
            "00000000  >41 00 42 43 0a" + std::string(36, ' ') + "|A.BC.|");
  EXPECT_EQ(hex_dump({}, 0, 0), "(empty payload)");
  // Exactly 16 bytes: one full line and no line feed after it.
  ByteBuffer sixteen(16);
  for (std::size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = std::uint8_t(0x41 + i);
  EXPECT_EQ(hex_dump(sixteen, 0, 16),
            "00000000  >41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|");
  // The context reaches back further than the focus offset, 15 - 16, so the start must stop at 0
  // and not wrap around.
  EXPECT_EQ(hex_dump(sixteen, 15, 16).substr(0, 8), "00000000");
  EXPECT_NE(hex_dump(sixteen, 15, 16).find(">50"), std::string::npos);

  ByteBuffer hundred(100);
  // Each byte equals its own offset, so the value after the marker tells which position was
  // marked.
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = std::uint8_t(i);
  // The byte at focus + context is still shown: offset 64 opens a fifth line, while all 100 bytes
  // would take seven.
  std::string dump = hex_dump(hundred, 0, 64);
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 4);  // five lines
  EXPECT_EQ(dump.substr(dump.rfind('\n') + 1, 8), "00000040");
  // Focus in the middle: lines from focus - context on, marker on the focus byte.
  std::string mid = hex_dump(hundred, 40, 8);
  // 40 - 8 = 32, which is 0x20, and 40 + 8 = 48 falls on the second line, at 0x30.
  EXPECT_EQ(mid.substr(0, 8), "00000020");
  EXPECT_NE(mid.find(">28"), std::string::npos);
  EXPECT_EQ(std::count(mid.begin(), mid.end(), '\n'), 1);

  // C2 85 is one control character, so its two bytes become a single dot; the printable two-byte
  // character stays.
  EXPECT_EQ(printable_copy("a\tb\x7F\xC2\x85\xC3\xA9"), "a.b..\xC3\xA9");
}

TEST(GatewayRecords, ErrorTexts) {
  EXPECT_EQ(ProtoError::from_io(IoError{0, "cannot resolve x:1"}).message(), "I/O error: cannot resolve x:1");
  EXPECT_EQ(ProtoError::connection_closed("gateway registration").message(),
            "connection closed by peer during gateway registration");
  EXPECT_EQ(ProtoError::unexpected_record("inbound request", "a 3-byte record").message(),
            "unexpected record during inbound request: a 3-byte record");
  EXPECT_EQ(ProtoError::gateway_refused("QUIB_REV", "denied").message(),
            "the gateway refused program ID QUIB_REV: denied (usually a missing reginfo entry)");
  // 4294967296 is 2^32, one more than a u32 can hold.
  EXPECT_EQ(ProtoError::from_table({"row width", 4294967296ull}).message(),
            "table row width of 4294967296 does not fit the wire header's u32");
  // EAGAIN is what a socket read reports when its receive time-out expires. Callers such as the
  // fuzz loop read on after a time-out but give up on other errors.
  EXPECT_TRUE(ProtoError::from_io(IoError::from_errno(EAGAIN)).is_timeout());
  EXPECT_FALSE(ProtoError::from_io(IoError::from_errno(ECONNRESET)).is_timeout());
  EXPECT_FALSE(ProtoError::connection_closed("x").is_timeout());
}

// A name the resolver cannot resolve carries the resolver's own text. A
// label of 64 bytes is no DNS name: the resolver refuses it without asking
// any name server.
TEST(GatewayRecords, ResolverFailureCarriesTheResolversText) {
  const std::string host = std::string(64, 'a') + ".example";
  auto r = connect_with_timeout(host, 3300, std::chrono::seconds(1));
  ASSERT_FALSE(r);
  const std::string prefix = "cannot resolve " + host + ":3300: ";
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().text.rfind(prefix, 0), 0u) << r.error().text;
  // The resolver's wording differs between systems, so only the presence of some text is checked.
  EXPECT_GT(r.error().text.size(), prefix.size()) << r.error().text;
}

TEST(GatewayRecords, EmptyProgramIdFailsBeforeConnecting) {
  ServerConfig c = default_server_config();
  c.gateway_host = "host.invalid";  // never resolved
  auto r = register_at_gateway(c);
  ASSERT_FALSE(r);
  // Had the host been looked up first, the error would be a "cannot resolve" text, so this message
  // also proves the order of the checks.
  EXPECT_EQ(r.error().message(), "unexpected record during gateway registration: an empty program ID");
}

TEST(GatewayRecords, DecodeTrimmedText) {
  EXPECT_EQ(decode_trimmed_text(bytes("  Z_DUCKDB_QUERY \t")), "Z_DUCKDB_QUERY");
  // FF cannot occur in UTF-8 and is replaced by U+FFFD, which encodes as EF BF BD.
  EXPECT_EQ(decode_trimmed_text(bytes("a\xFF")), "a\xEF\xBF\xBD");
  EXPECT_EQ(decode_trimmed_text(bytes("\xC2\xA0x\xE3\x80\x80")), "x");  // no-break and ideographic space
}
