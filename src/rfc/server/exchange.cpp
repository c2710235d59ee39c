#include "rfc/server/exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <deque>

#include "rfc/server/registration_records.h"
#include "rfc/wire/tags.h"
#include "rfc/wire/types.h"
#include "rfc/wire/utf.h"

namespace quib_proto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAnnouncementContext = "inbound call announcement";
constexpr const char* kRequestContext = "inbound request";
constexpr const char* kContinuationContext = "inbound request continuation";
constexpr const char* kReplyContext = "server reply";

std::string type_text(std::uint8_t type) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", type);
  return std::string("function ") + buf;
}

std::string seconds_text(Duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", std::chrono::duration<double>(d).count());
  return buf;
}

// The next frame of a call that has begun. A read time-out here is not
// idleness: keep reading while the server runs, and give the call up only
// after `stall_limit` without a byte.
Expected<ByteView, ProtoError> recv_in_call(GatewayConnection& c, const char* context,
                                              const CallReadLimits& limits) {
  auto last_progress = Clock::now();
  std::uint64_t seen = c.bytes_received;
  while (true) {
    auto frame = recv_ni_frame_view(c, context);
    if (frame || !frame.error().is_timeout()) return frame;
    if (limits.running != nullptr && !limits.running->load())
      return unexpected(ProtoError::unexpected_record(context, "the server stopped in the middle of the call"));
    auto now = Clock::now();
    if (c.bytes_received != seen) {
      seen = c.bytes_received;
      last_progress = now;
    } else if (now - last_progress >= limits.stall_limit) {
      return unexpected(ProtoError::unexpected_record(
          context, "no byte arrived for " + seconds_text(limits.stall_limit) + " s in the middle of the call"));
    }
  }
}

void write_text(RfcProWriter& w, std::uint16_t tag, std::string_view text) {
  ByteBuffer units = encode_utf16le(text);
  rfcpro_write_field(w, tag, units);
}

std::string value_text(const RfcValue& v) {
  return v.is_int() ? std::to_string(v.int_value()) : std::string("a value");
}

// An answer being built. Its fields are written into `writer`, except the
// values of large Bytes exports: those stay in the export and are sent from
// there (as are large texts sent as UTF-8), so a large answer is not copied
// into the message. Each cut puts
// external bytes after the first `at` bytes of writer.out.
//
// Invariant: cuts are in increasing order of `at`, and the message is
// writer.out with each cut's bytes inserted at its offset.
struct AnswerMessage {
  struct Cut {
    std::size_t at;
    ByteView bytes;
  };
  RfcProWriter writer = rfcpro_writer_new();
  std::vector<Cut> cuts;
};

// Values at least this long are sent from where they are.
constexpr std::size_t kGatherAtLeast = 64 * 1024;

// Writes one field with the reply byte form of `value` (which has one).
void write_value_field(AnswerMessage& m, std::uint16_t tag, const RfcValue& value) {
  const ByteView bytes = value.is_bytes()         ? ByteView(value.bytes())
                         : value.is_utf8_reply() ? value.utf8_reply_bytes()
                                                 : ByteView();
  if (bytes.size() < kGatherAtLeast) {
    rfcpro_write_value(m.writer, tag, value);
    return;
  }
  if (bytes.size() > 0xFFFFFFFFull) {
    // As the writer does: the field is left out and the answer fails.
    if (!m.writer.deferred) {
      RfcProError e;
      e.kind = RfcProError::Kind::ValueTooLong;
      e.length = bytes.size();
      m.writer.deferred = e;
    }
    return;
  }
  std::uint8_t head[8];
  const std::size_t head_size = rfcpro_field_head(tag, bytes.size(), head);
  ByteBuffer& out = m.writer.out;
  out.insert(out.end(), head, head + head_size);
  m.cuts.push_back(AnswerMessage::Cut{out.size(), bytes});
  out.insert(out.end(), head, head + 2);
}

// The message as consecutive pieces: writer.out cut at each cut, with the
// cut's bytes in between. Empty pieces are left out.
std::vector<ByteView> message_pieces(const ByteBuffer& own, const std::vector<AnswerMessage::Cut>& cuts) {
  std::vector<ByteView> pieces;
  std::size_t from = 0;
  auto add = [&pieces](ByteView v) {
    if (!v.empty()) pieces.push_back(v);
  };
  for (const AnswerMessage::Cut& cut : cuts) {
    add(ByteView(own).subspan(from, cut.at - from));
    add(cut.bytes);
    from = cut.at;
  }
  add(ByteView(own).subspan(from));
  return pieces;
}

// Sends the finished answer message, given as pieces, as ReplyData records
// with `trailer`, followed by the three records that end the call, in one
// gathered write. The records are the message's consecutive slices of
// kAppcMaxRecordPayload bytes, the last one holding the rest (one empty
// record for an empty message). A slice inside one piece is sent from there;
// only a slice that spans pieces is copied together.
Expected<std::monostate, ProtoError> send_answer(GatewayConnection& c, const std::vector<ByteView>& pieces,
                                                 AppcTrailer trailer) {
  std::uint64_t total = 0;
  for (ByteView p : pieces) total += p.size();
  std::vector<OutRecord> records;
  records.reserve(std::size_t(total / kAppcMaxRecordPayload) + 4);
  std::deque<ByteBuffer> joined;  // slices that span pieces; addresses stay put
  std::size_t piece = 0, offset = 0;  // the next unsent byte
  std::uint64_t sent = 0;
  do {
    const std::size_t len = std::size_t(std::min<std::uint64_t>(kAppcMaxRecordPayload, total - sent));
    ByteView slice;
    if (len > 0 && pieces[piece].size() - offset >= len) {
      slice = pieces[piece].subspan(offset, len);
      offset += len;
    } else if (len > 0) {
      ByteBuffer& buf = joined.emplace_back();
      buf.reserve(len);
      while (buf.size() < len) {
        const std::size_t take = std::min(len - buf.size(), pieces[piece].size() - offset);
        buf.insert(buf.end(), pieces[piece].begin() + offset, pieces[piece].begin() + offset + take);
        offset += take;
        if (offset == pieces[piece].size() && buf.size() < len) {
          ++piece;
          offset = 0;
        }
      }
      slice = ByteView(buf);
    }
    if (piece < pieces.size() && offset == pieces[piece].size()) {
      ++piece;
      offset = 0;
    }
    sent += len;
    records.push_back(OutRecord{build_reply_data_header(c.conversation_id, trailer, std::uint32_t(len)), slice});
  } while (sent < total);
  records.push_back(OutRecord{build_end_of_call_header(c.conversation_id), {}});
  records.push_back(OutRecord{build_conversation_id_header(c.conversation_id), {}});
  records.push_back(OutRecord{build_control_header(AppcRequestType::ReadyForCall), {}});
  return send_records(c, records);
}

Expected<std::monostate, ProtoError> write_table(RfcProWriter& w, const ReplyTable& t, std::uint32_t number) {
  constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;
  std::uint64_t count = std::visit([](const auto& rows) { return std::uint64_t(rows.size()); }, t.rows);
  if (t.row_width > kU32Max) return unexpected(ProtoError::from_table({"row width", t.row_width}));
  if (count > kU32Max) return unexpected(ProtoError::from_table({"row count", count}));
  write_text(w, TAG_TABLE_NAME, t.name);
  std::uint8_t num[4], head[8];
  store_be32(num, number);
  rfcpro_write_field(w, TAG_TABLE_NUMBER, ByteView(num, 4));
  store_be32(head, std::uint32_t(t.row_width));
  store_be32(head + 4, std::uint32_t(count));
  rfcpro_write_field(w, TAG_TABLE_HEADER, ByteView(head, 8));
  if (auto* texts = std::get_if<std::vector<std::string>>(&t.rows)) {
    // Text rows: exactly row_width / 2 UTF-16 units, cut or blank-padded.
    const std::size_t units = std::size_t(t.row_width / 2);
    ByteBuffer row;
    for (const std::string& text : *texts) {
      std::u16string u = utf8_to_utf16(text);
      u.resize(units, u' ');
      row.resize(units * 2);
      for (std::size_t i = 0; i < units; ++i) {
        row[2 * i] = std::uint8_t(u[i]);
        row[2 * i + 1] = std::uint8_t(u[i] >> 8);
      }
      rfcpro_write_field(w, TAG_TABLE_ROW, row);
    }
  } else {
    // Byte rows: as they are, zero-padded up to row_width when shorter.
    for (const ByteBuffer& bytes : std::get<std::vector<ByteBuffer>>(t.rows)) {
      if (bytes.size() >= t.row_width) {
        rfcpro_write_field(w, TAG_TABLE_ROW, bytes);
      } else {
        ByteBuffer row = bytes;
        row.resize(std::size_t(t.row_width), 0);
        rfcpro_write_field(w, TAG_TABLE_ROW, row);
      }
    }
  }
  return std::monostate{};
}

// Closes the message with the trailer field and the end marker; the writer's
// deferred error, when there is one, instead.
Expected<std::monostate, ProtoError> finish_answer(RfcProWriter& w) {
  static const std::uint8_t zeros[8] = {};
  rfcpro_write_field(w, TAG_REPLY_TRAILER, ByteView(zeros, 8));
  if (w.deferred) return unexpected(ProtoError::from_rfcpro(*w.deferred));
  static constexpr std::uint8_t kEnd[6] = {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
  w.out.insert(w.out.end(), kEnd, kEnd + 6);
  return std::monostate{};
}

Expected<std::monostate, ProtoError> send_finished(GatewayConnection& c, AnswerMessage& m, AppcTrailer trailer) {
  if (auto r = finish_answer(m.writer); !r) return unexpected(std::move(r.error()));
  return send_answer(c, message_pieces(m.writer.out, m.cuts), trailer);
}

}  // namespace

Expected<ByteView, ProtoError> check_appc_record(const GatewayConnection& c, ByteView record,
                                                 std::string_view context) {
  const std::size_t n = record.size();
  if (n < kAppcHeaderSize)
    return unexpected(ProtoError::unexpected_record(std::string(context), "a " + std::to_string(n) + "-byte record"));
  ByteView id = record.subspan(kAppcConversationIdOffset, 8);
  if (!std::equal(id.begin(), id.end(), c.conversation_id.begin()))
    return unexpected(ProtoError::unexpected_record(
        std::string(context), "conversation " + utf8_lossy(id) + ", but the announcement opened " +
                                  utf8_lossy(ByteView(c.conversation_id.data(), 8))));
  std::uint64_t declared = load_be32(&record[kAppcReceivedLengthOffset]);
  if (declared > n - kAppcHeaderSize)
    return unexpected(ProtoError::unexpected_record(
        std::string(context), "a record declaring " + std::to_string(declared) + " payload bytes with " +
                                  std::to_string(n - kAppcHeaderSize) + " present"));
  return record.subspan(kAppcHeaderSize, std::size_t(declared));
}

// Steps 2 and 3: checks the announcement and opens its conversation.
static Expected<std::monostate, ProtoError> open_conversation(GatewayConnection& c, ByteView announcement) {
  if (announcement.size() < kAppcHeaderSize)
    return unexpected(ProtoError::unexpected_record(kAnnouncementContext,
                                                    "a " + std::to_string(announcement.size()) + "-byte record"));
  if (announcement[kAppcTypeOffset] != std::uint8_t(AppcRequestType::CallAnnouncement))
    return unexpected(ProtoError::unexpected_record(kAnnouncementContext, type_text(announcement[kAppcTypeOffset])));
  std::copy_n(announcement.begin() + kAppcConversationIdOffset, 8, c.conversation_id.begin());
  return std::monostate{};
}

// The function module a request names, read from the fields at its start
// (a request over the limit is kept only that far); empty when they do not
// show it. The name comes before the parameters.
static std::string function_named_in(ByteView message) {
  auto reader = rfcpro_reader_new(message);
  if (!reader) return std::string();
  while (true) {
    auto field = rfcpro_read_field(*reader);
    if (!field || !*field || (*field)->tag == TAG_PARAM_NAME) return std::string();
    if ((*field)->tag == TAG_FUNCTION_NAME) return decode_trimmed_text((*field)->value);
  }
}

Expected<InboundCall, ProtoError> read_inbound_call(GatewayConnection& c, const CallReadLimits& limits) {
  // 1-3: the announcement opens the conversation.
  if (c.pending_announcement) {
    ByteBuffer announcement = std::move(*c.pending_announcement);
    c.pending_announcement.reset();
    if (auto r = open_conversation(c, announcement); !r) return unexpected(std::move(r.error()));
  } else {
    auto frame = recv_ni_frame_view(c, kAnnouncementContext);
    if (!frame) {
      // Idle: a connection that waits for calls keeps no large buffer.
      if (frame.error().is_timeout()) {
        c.request_message = ByteBuffer();
        c.buffer.shrink();
      }
      return unexpected(std::move(frame.error()));
    }
    if (auto r = open_conversation(c, *frame); !r) return unexpected(std::move(r.error()));
  }

  // 4: the first request record. Records are viewed in the receive buffer
  // and their payloads gathered straight into the connection's message
  // buffer, whose capacity is kept from the calls before.
  // A request past limits.max_message is read to its last record all the
  // same, its bytes past the limit dropped, so that the call can still be
  // answered (and the function it names read from its start).
  ByteBuffer& message = c.request_message;
  message.clear();
  // A buffer that the last request's value took over: room for a request of
  // its size at once, rather than growing (and copying) step by step.
  if (message.capacity() < c.request_size_hint) message.reserve(c.request_size_hint);
  std::uint64_t total = 0;  // payload bytes of the call's request records
  auto gather = [&](ByteView part) {
    total += part.size();
    const std::uint64_t room = limits.max_message - std::min<std::uint64_t>(message.size(), limits.max_message);
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), room));
    message.insert(message.end(), part.begin(), part.begin() + kept);
  };
  auto record = recv_in_call(c, kRequestContext, limits);
  if (!record) return unexpected(std::move(record.error()));
  std::uint8_t type = record->size() < 2 ? 0 : (*record)[kAppcTypeOffset];
  if (type != std::uint8_t(AppcRequestType::Request))
    return unexpected(ProtoError::unexpected_record(kRequestContext, type_text(type)));
  auto payload = check_appc_record(c, *record, kRequestContext);
  if (!payload) return unexpected(std::move(payload.error()));
  gather(*payload);
  bool more = AppcHeader::parse(*record)->continuation_follows();

  // 5: continuations while the last record's bytes 60..63 are all zero.
  while (more) {
    record = recv_in_call(c, kContinuationContext, limits);
    if (!record) return unexpected(std::move(record.error()));
    type = record->size() < 2 ? 0 : (*record)[kAppcTypeOffset];
    if (type != std::uint8_t(AppcRequestType::RequestContinuation))
      return unexpected(ProtoError::unexpected_record(
          kContinuationContext, type_text(type) + " where a continuation was due; " +
                                    std::to_string(total) + " bytes reassembled so far"));
    payload = check_appc_record(c, *record, kContinuationContext);
    if (!payload) return unexpected(std::move(payload.error()));
    gather(*payload);
    more = AppcHeader::parse(*record)->continuation_follows();
  }
  if (total > limits.max_message) {
    std::string function_name = function_named_in(message);
    message.clear();
    return unexpected(ProtoError::request_too_large(total, limits.max_message, std::move(function_name)));
  }

  // 6-7: the message and its fields.
  auto reader = rfcpro_reader_new(message);
  if (!reader) return unexpected(ProtoError::from_rfcpro(reader.error()));
  auto fields = rfcpro_read_fields(*reader);
  if (!fields) return unexpected(ProtoError::from_rfcpro(fields.error()));
  c.request_size_hint = message.size();
  return decode_inbound_request(*fields, message);
}

namespace {

// The fields as a call. The value of `taken` (one of `fields`, or null) is
// left empty, and the index of its parameter is put into `taken_at` (which
// stays untouched when that value is no parameter's).
InboundCall decode_fields(const std::vector<RfcProField>& fields, const RfcProField* taken,
                          std::size_t* taken_at) {
  InboundCall call;
  std::optional<std::string> pending_name;
  for (const RfcProField& f : fields) {
    switch (f.tag) {
      case TAG_FUNCTION_NAME:
        if (call.function_name.empty()) call.function_name = decode_trimmed_text(f.value);
        break;
      case TAG_PARAM_NAME:
        pending_name = decode_trimmed_text(f.value);
        break;
      case TAG_PARAM_VALUE:
        if (pending_name) {
          if (&f == taken) {
            *taken_at = call.parameters.size();
            call.parameters.push_back(RequestParameter{std::move(*pending_name), ByteBuffer()});
          } else {
            call.parameters.push_back(RequestParameter{std::move(*pending_name), ByteBuffer(f.value.begin(), f.value.end())});
          }
          pending_name.reset();
        }
        break;
      case TAG_REQUESTED_PARAM:
        call.requested.push_back(decode_trimmed_text(f.value));
        break;
      default:
        break;
    }
  }
  return call;
}

}  // namespace

InboundCall decode_inbound_request(const std::vector<RfcProField>& fields) {
  return decode_fields(fields, nullptr, nullptr);
}

InboundCall decode_inbound_request(const std::vector<RfcProField>& fields, ByteBuffer& message) {
  const RfcProField* largest = nullptr;
  for (const RfcProField& f : fields) {
    const auto begin = reinterpret_cast<std::uintptr_t>(message.data());
    const auto at = reinterpret_cast<std::uintptr_t>(f.value.data());
    const bool inside = at >= begin && at - begin <= message.size() &&
                        f.value.size() <= message.size() - (at - begin);
    if (f.tag == TAG_PARAM_VALUE && inside && f.value.size() >= kTakeValueAtLeast &&
        (largest == nullptr || f.value.size() > largest->value.size()))
      largest = &f;
  }
  constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t at = kNone;
  InboundCall call = decode_fields(fields, largest, &at);
  if (at != kNone) {
    // Every other value is copied out by now; the message is the value's.
    std::memmove(message.data(), largest->value.data(), largest->value.size());
    message.resize(largest->value.size());
    call.parameters[at].value.swap(message);
  }
  return call;
}

std::optional<Expected<RfcValue, ValueError>> decode_request_parameter(const InboundCall& call, std::string_view name,
                                                                       AbapType type) {
  for (const RequestParameter& p : call.parameters)
    if (p.name == name) return decode_request_value(p.value, type, 0);
  return std::nullopt;
}

void write_reply_header(std::string_view program_id, RfcProWriter& w) {
  static const std::uint8_t f0101[] = {0x03, 0x01, 0x01, 0x05, 0x04, 0x01, 0x00, 0x03};
  static const std::uint8_t f0103[] = {0x00, 0x00, 0x0E, 0x0B};
  static const std::uint8_t f0106[] = {0x04, 0x01, 0x00, 0x03, 0x00, 0x0A, 0x02, 0x00, 0x00, 0x00, 0x23};
  rfcpro_write_field(w, 0x0101, ByteView(f0101, sizeof f0101));
  rfcpro_write_field(w, 0x0103, ByteView(f0103, sizeof f0103));
  rfcpro_write_field(w, 0x0106, ByteView(f0106, sizeof f0106));
  write_text(w, 0x0007, "127.0.0.1");
  write_text(w, 0x0018, "::1");
  write_text(w, 0x0011, "E");
  write_text(w, 0x0012, "753");
  write_text(w, 0x0013, "793 127.0.0.1");
  write_text(w, TAG_FUNCTION_NAME, program_id);
}

Expected<std::monostate, ProtoError> send_server_reply(GatewayConnection& c, const std::vector<std::string>& requested,
                                                       const std::vector<std::pair<std::string, RfcValue>>& exports,
                                                       const std::vector<ReplyTable>& tables) {
  AnswerMessage m;
  write_reply_header(c.program_id, m.writer);
  for (const auto& [name, value] : exports) {
    if (!requested.empty() && std::find(requested.begin(), requested.end(), name) == requested.end()) continue;
    if (!has_reply_form(value))
      return unexpected(ProtoError::unexpected_record(
          kReplyContext, "export " + name + " is " + value_text(value) +
                             ", which does not fit ABAP's INT4; pass RfcValue::Bytes for a wider field"));
    write_text(m.writer, TAG_PARAM_NAME, name);
    write_value_field(m, TAG_PARAM_VALUE, value);
  }
  std::uint32_t number = 0;
  for (const ReplyTable& t : tables)
    if (auto r = write_table(m.writer, t, ++number); !r) return unexpected(std::move(r.error()));
  return send_finished(c, m, AppcTrailer::Reply);
}

Expected<std::monostate, ProtoError> send_exception_reply(GatewayConnection& c, const AbapException& exception) {
  AnswerMessage m;
  write_reply_header(c.program_id, m.writer);
  write_text(m.writer, TAG_EXCEPTION_KEY, exception.name);
  return send_finished(c, m, AppcTrailer::ExceptionReply);
}

Expected<std::monostate, ProtoError> send_exception_reply(GatewayConnection& c, const AbapMessage& message) {
  AnswerMessage m;
  RfcProWriter& w = m.writer;
  write_reply_header(c.program_id, w);
  write_text(w, TAG_MESSAGE_CLASS, message.message_class);
  write_text(w, TAG_MESSAGE_TYPE, message.type);
  write_text(w, TAG_MESSAGE_NUMBER, message.number);
  for (std::size_t i = 0; i < message.variables.size() && i < 4; ++i)
    write_text(w, std::uint16_t(TAG_MESSAGE_V1 + i), message.variables[i]);
  rfcpro_write_field(w, TAG_MESSAGE_END, ByteView());
  return send_finished(c, m, AppcTrailer::ExceptionReply);
}

Expected<std::monostate, ProtoError> send_appc_records(GatewayConnection& c, const AppcHeader& header_template,
                                                       ByteView payload) {
  std::vector<OutRecord> records;
  for (ByteView slice : split_payload_chunks(payload)) {
    AppcHeader h = header_template;
    h.set_conversation_id(c.conversation_id);
    h.set_sent_payload_length(std::uint32_t(slice.size()));
    records.push_back(OutRecord{h, slice});
  }
  return send_records(c, records);
}

Expected<std::monostate, ProtoError> send_end_of_conversation(GatewayConnection& c) {
  std::vector<OutRecord> records{
      OutRecord{build_end_of_call_header(c.conversation_id), {}},
      OutRecord{build_conversation_id_header(c.conversation_id), {}},
      OutRecord{build_control_header(AppcRequestType::ReadyForCall), {}},
  };
  return send_records(c, records);
}

}  // namespace quib_proto
