// The records of a gateway registration and the judging of the gateway's
// answer: pure functions over bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rfc/wire/bytes.h"

namespace quib_proto {

inline constexpr std::size_t kRegistrationPacketSize = 64;
inline constexpr std::size_t kIdentificationBlockSize = 512;

// The TCP port of a gateway service: a decimal port, or "sapgw" followed by
// an instance number n for 3300 + n (mod 65536); anything unparsable is 3300.
std::uint16_t gateway_port(std::string_view service);

// The 64-byte first payload of a registration. `local_ipv4` is the socket's
// local IPv4 address, most significant octet first in the value's high byte
// (0 for IPv6).
ByteBuffer build_registration_packet(std::string_view program_id, std::string_view local_host,
                                     std::uint32_t local_ipv4);

// The 512-byte second payload: host name and program ID, each cut to 127
// bytes, zero-terminated and blank-padded to 128, then 256 blanks.
ByteBuffer build_identification_block(std::string_view program_id, std::string_view local_host);

// The gateway's answer after the ReadyForCall record, past its 80-byte header.
struct GatewayAnswer {
  enum class Kind : std::uint8_t { Nothing, Refusal, Unrecognised };
  Kind kind = Kind::Nothing;
  std::string refusal;  // Refusal: the first text of at least 2 bytes, trimmed
  ByteBuffer bytes;     // Unrecognised: a copy of the bytes
};
GatewayAnswer parse_gateway_refusal(ByteView bytes);

// `text` with every character below U+0020 or from U+007F to U+009F replaced
// by '.'. The text must be valid UTF-8.
std::string printable_copy(std::string_view text);

// Hex dump lines of 16 bytes around `focus` (from the line holding
// focus - context to the one holding min(focus + context, n - 1)), with '>'
// marking the focus byte; "(empty payload)" for no bytes.
std::string hex_dump(ByteView bytes, std::size_t focus, std::size_t context);

// The bytes read as UTF-8 (U+FFFD for invalid sequences) with white space
// removed at both ends.
std::string decode_trimmed_text(ByteView bytes);

}  // namespace quib_proto
