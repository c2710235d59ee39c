/*
 * Builds and reads the fixed 80-byte headers of APPC records and cuts payloads into record-sized
 * slices. The builders start from one shared base header and then fill in the conversation ID,
 * length and end flag as their record type needs. On the receiving side, parse copies the header
 * bytes and the accessors pick fields out of that copy by offset. The payload length sits at a
 * different offset in sent and received records, so the setter and the getter do not mirror each
 * other.
 */
#include "rfc/wire/appc.h"

#include <algorithm>
#include <cstring>

namespace quib_proto {
namespace {

// Bytes 0..5 of every record sent: 0x06, the type, 07 00 FF FF.
AppcHeader base_header(AppcRequestType type, AppcTrailer trailer) {
  // The byte array is value-initialised, so any byte the builders leave alone goes out as zero.
  AppcHeader h;
  h.bytes[0] = 0x06;
  h.bytes[kAppcTypeOffset] = static_cast<std::uint8_t>(type);
  h.bytes[2] = 0x07;
  h.bytes[3] = 0x00;
  h.bytes[4] = 0xFF;
  h.bytes[5] = 0xFF;
  store_be32(h.bytes.data() + kAppcTrailerOffset, static_cast<std::uint32_t>(trailer));
  return h;
}

}  // namespace

std::optional<AppcHeader> AppcHeader::parse(ByteView record) {
  if (record.size() < kAppcHeaderSize) return std::nullopt;
  AppcHeader h;
  std::memcpy(h.bytes.data(), record.data(), kAppcHeaderSize);
  return h;
}

ConversationId AppcHeader::conversation_id() const {
  ConversationId id;
  std::memcpy(id.data(), bytes.data() + kAppcConversationIdOffset, id.size());
  return id;
}

std::uint32_t AppcHeader::received_payload_length() const {
  return load_be32(bytes.data() + kAppcReceivedLengthOffset);
}

bool AppcHeader::continuation_follows() const {
  return load_be32(bytes.data() + kAppcRequestEndOffset) == 0;
}

void AppcHeader::set_sent_payload_length(std::uint32_t length) {
  store_be32(bytes.data() + kAppcSentLengthOffset, length);
}

void AppcHeader::set_conversation_id(const ConversationId& id) {
  std::memcpy(bytes.data() + kAppcConversationIdOffset, id.data(), id.size());
}

AppcHeader build_control_header(AppcRequestType type) {
  AppcHeader h = base_header(type, AppcTrailer::Control);
  h.bytes[kAppcConversationEndFlagOffset] = 1;
  // Copies exactly eight characters, which fills the ID field without the terminating null.
  std::memcpy(h.bytes.data() + kAppcConversationIdOffset, "H0000001", 8);
  // The length here is that of the header itself, 80, whereas a ReplyData header carries its
  // payload length.
  h.set_sent_payload_length(static_cast<std::uint32_t>(kAppcHeaderSize));
  return h;
}

AppcHeader build_conversation_id_header(const ConversationId& id) {
  AppcHeader h = base_header(AppcRequestType::ConversationEnd, AppcTrailer::ConversationEnd);
  h.bytes[kAppcConversationEndFlagOffset] = 1;
  h.set_conversation_id(id);
  h.set_sent_payload_length(static_cast<std::uint32_t>(kAppcHeaderSize));
  return h;
}

AppcHeader build_reply_data_header(const ConversationId& id, AppcTrailer trailer,
                                   std::uint32_t payload_length) {
  AppcHeader h = base_header(AppcRequestType::ReplyData, trailer);
  h.set_conversation_id(id);
  h.set_sent_payload_length(payload_length);
  return h;
}

AppcHeader build_end_of_call_header(const ConversationId& id) {
  AppcHeader h = base_header(AppcRequestType::EndOfCall, AppcTrailer::Reply);
  h.set_conversation_id(id);
  return h;
}

std::vector<ByteView> split_payload_chunks(ByteView payload) {
  std::vector<ByteView> slices;
  // The loop below would yield nothing for an empty payload, so one empty slice is added to give
  // the caller a record to send.
  if (payload.empty()) {
    slices.push_back(payload);
    return slices;
  }
  // Rounds the division up: 60,000 bytes reserve 3 slices, of 28,000, 28,000 and 4,000 bytes. The
  // slices are views, so the payload must outlive them.
  slices.reserve((payload.size() + kAppcMaxRecordPayload - 1) / kAppcMaxRecordPayload);
  for (std::size_t at = 0; at < payload.size(); at += kAppcMaxRecordPayload) {
    slices.push_back(payload.subspan(at, std::min(kAppcMaxRecordPayload, payload.size() - at)));
  }
  return slices;
}

}  // namespace quib_proto
