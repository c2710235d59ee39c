// APPC records: an 80-byte header naming the record's type and conversation,
// followed by the payload. Builders for the headers this program sends and
// the split of a reply payload into records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rfc/wire/bytes.h"

namespace quib_proto {

inline constexpr std::size_t kAppcHeaderSize = 80;
// Largest payload of one ReplyData record.
inline constexpr std::size_t kAppcMaxRecordPayload = 28000;

// Byte 1 of an APPC header.
enum class AppcRequestType : std::uint8_t {
  CallAnnouncement = 0xCF,     // received: opens an inbound call
  Request = 0x03,              // received: first part of the request
  RequestContinuation = 0x09,  // received: further parts of the request
  ReplyData = 0x08,            // sent: part of a (exception) reply message
  EndOfCall = 0x0B,            // sent: first of the three call-ending records
  ConversationEnd = 0xD2,      // sent: second of them
  ReadyForCall = 0xD1,         // sent: after registration; third call-ending record
  Close = 0xD0,                // sent: before closing a gateway connection
};

using ConversationId = std::array<std::uint8_t, 8>;

// Trailers (bytes 76..79) of the records sent.
enum class AppcTrailer : std::uint32_t {
  Reply = 0xFFFF0009,           // ReplyData of a reply, EndOfCall
  ExceptionReply = 0xFFFF0005,  // ReplyData of an exception reply
  ConversationEnd = 0xFFFF0004,
  Control = 0xFFFFFFFF,  // ReadyForCall, Close
};

// Field offsets inside the header.
inline constexpr std::size_t kAppcTypeOffset = 1;
inline constexpr std::size_t kAppcConversationEndFlagOffset = 30;
inline constexpr std::size_t kAppcConversationIdOffset = 40;
inline constexpr std::size_t kAppcSentLengthOffset = 48;      // records sent
inline constexpr std::size_t kAppcReceivedLengthOffset = 56;  // records received
inline constexpr std::size_t kAppcRequestEndOffset = 60;      // request records received
inline constexpr std::size_t kAppcTrailerOffset = 76;

// The 80 header bytes of an APPC record, with accessors for the fields this
// program reads and writes. Multi-byte numbers are big-endian.
struct AppcHeader {
  std::array<std::uint8_t, kAppcHeaderSize> bytes{};

  // The first 80 bytes of `record`, or nothing when it is shorter.
  static std::optional<AppcHeader> parse(ByteView record);

  std::uint8_t type_byte() const { return bytes[kAppcTypeOffset]; }
  ConversationId conversation_id() const;
  // Payload length of a received record (offset 56).
  std::uint32_t received_payload_length() const;
  // True when the 4 bytes at offset 60 of a received request record are all
  // zero, i.e. a RequestContinuation record follows.
  bool continuation_follows() const;
  // Payload length of a record to send (offset 48).
  void set_sent_payload_length(std::uint32_t length);
  void set_conversation_id(const ConversationId& id);
};

// ReadyForCall or Close: the given type, byte 30 = 1, "H0000001" at 40, 80 at
// 48, trailer FF FF FF FF.
AppcHeader build_control_header(AppcRequestType type);
// ConversationEnd: type 0xD2, byte 30 = 1, the ID at 40, 80 at 48, trailer
// FF FF 00 04.
AppcHeader build_conversation_id_header(const ConversationId& id);
// ReplyData template: type 0x08, the ID at 40, `payload_length` at 48,
// trailer Reply or ExceptionReply.
AppcHeader build_reply_data_header(const ConversationId& id, AppcTrailer trailer,
                                   std::uint32_t payload_length = 0);
// EndOfCall: type 0x0B, the ID at 40, 0 at 48, trailer FF FF 00 09.
AppcHeader build_end_of_call_header(const ConversationId& id);

// Consecutive slices of `payload`, one per ReplyData record: 28,000 bytes
// each, the last holding the rest. The empty payload gives one empty slice.
std::vector<ByteView> split_payload_chunks(ByteView payload);

}  // namespace quib_proto
