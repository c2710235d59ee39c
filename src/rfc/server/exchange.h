// The inbound call exchange on a registered connection: reading one call
// (announcement, request, continuations) into an InboundCall, and answering
// it with a reply or an exception reply followed by the three records that
// end the conversation.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rfc/server/config.h"
#include "rfc/server/connection.h"
#include "rfc/server/error.h"
#include "rfc/wire/abap_type.h"
#include "rfc/wire/cpic.h"
#include "rfc/wire/expected.h"
#include "rfc/wire/value.h"

namespace quib_proto {

// Largest request message reassembled from a call's records.
inline constexpr std::uint64_t kMaxRequestMessage = kNiPayloadLimit;

struct RequestParameter {
  std::string name;
  ByteBuffer value;  // raw bytes, decoded by the parameter's type
};

// A decoded request.
struct InboundCall {
  std::string function_name;
  std::vector<RequestParameter> parameters;  // message order; names may repeat
  std::vector<std::string> requested;        // exports the caller wants back
};

// One table of a reply: rows are all texts or all byte arrays.
struct ReplyTable {
  std::string name;
  std::uint64_t row_width = 0;  // bytes per row
  std::variant<std::vector<std::string>, std::vector<ByteBuffer>> rows;
};

struct AbapException {
  std::string name;
};

struct AbapMessage {
  std::string message_class;
  std::string number;
  std::string type;
  std::vector<std::string> variables;  // the first four are sent
};

struct CallReply {
  std::vector<std::pair<std::string, RfcValue>> exports;  // in order
  std::vector<ReplyTable> tables;
};

// What a call handler answers: a reply, an ABAP exception or an ABAP message.
using CallOutcome = std::variant<CallReply, AbapException, AbapMessage>;

// How long read_inbound_call keeps reading once a call has begun. A read
// time-out between the records of a call is not idleness: reading goes on
// while `running` (when given) is true, and the call is given up only after
// `stall_limit` without a byte. A request message of more than
// `max_message` bytes is still read to its last record, without keeping the
// bytes past the limit, and then reported as RequestTooLarge: the
// conversation is at the point where it can be answered.
struct CallReadLimits {
  const std::atomic<bool>* running = nullptr;
  Duration stall_limit = std::chrono::seconds(60);
  std::uint64_t max_message = kMaxRequestMessage;
};

// The next call on the connection. A read time-out while waiting for the
// announcement is returned as the I/O error it is (idleness); a request past
// the limit as RequestTooLarge, after which an answer is due.
Expected<InboundCall, ProtoError> read_inbound_call(GatewayConnection& connection,
                                                    const CallReadLimits& limits = {});

// Checks one received record of the current call and returns its payload.
Expected<ByteView, ProtoError> check_appc_record(const GatewayConnection& connection, ByteView record,
                                                 std::string_view context);

// Never fails: unknown tags are skipped.
InboundCall decode_inbound_request(const std::vector<RfcProField>& fields);
// The same for fields read from `message`, without copying the largest
// parameter value when it is at least kTakeValueAtLeast bytes: `message`
// itself becomes that value (its bytes moved to its front, in place) and is
// left empty, so that a large payload is held once on its way to the handler.
inline constexpr std::size_t kTakeValueAtLeast = 64 * 1024;
InboundCall decode_inbound_request(const std::vector<RfcProField>& fields, ByteBuffer& message);

// The first request parameter named exactly `name`, decoded by `type` with 0
// decimals; std::nullopt when there is none.
std::optional<Expected<RfcValue, ValueError>> decode_request_parameter(const InboundCall& call,
                                                                       std::string_view name, AbapType type);

// Sends the exports (all when `requested` is empty, else those named there)
// and tables, then ends the conversation. Nothing is sent when the answer
// cannot be encoded.
Expected<std::monostate, ProtoError> send_server_reply(GatewayConnection& connection,
                                                       const std::vector<std::string>& requested,
                                                       const std::vector<std::pair<std::string, RfcValue>>& exports,
                                                       const std::vector<ReplyTable>& tables);

// Sends an ABAP exception or ABAP message, then ends the conversation.
Expected<std::monostate, ProtoError> send_exception_reply(GatewayConnection& connection,
                                                          const AbapException& exception);
Expected<std::monostate, ProtoError> send_exception_reply(GatewayConnection& connection,
                                                          const AbapMessage& message);

// Appends the fixed fields that open every answer.
void write_reply_header(std::string_view program_id, RfcProWriter& writer);

// Sends `payload` as ReplyData records of at most 28,000 bytes, each built
// from `header_template` with the conversation ID and the slice length.
Expected<std::monostate, ProtoError> send_appc_records(GatewayConnection& connection,
                                                       const AppcHeader& header_template, ByteView payload);

// Sends EndOfCall, ConversationEnd and ReadyForCall.
Expected<std::monostate, ProtoError> send_end_of_conversation(GatewayConnection& connection);

}  // namespace quib_proto
