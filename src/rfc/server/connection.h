// GatewayConnection: one registered TCP connection to the gateway, owned by
// one worker thread, and sending and receiving NI frames on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rfc/server/config.h"
#include "rfc/server/error.h"
#include "rfc/wire/appc.h"
#include "rfc/wire/bytes.h"
#include "rfc/wire/expected.h"
#include "rfc/wire/ni.h"

namespace quib_proto {

// Invariant: while `fd` >= 0 the socket's read time-out is io_timeout,
// except during the single refusal read of a registration.
class GatewayConnection {
 public:
  GatewayConnection(int fd, std::string program_id);
  GatewayConnection(GatewayConnection&& other) noexcept;
  GatewayConnection& operator=(GatewayConnection&& other) noexcept;
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;
  // Closes the socket without a Close record; close_connection sends one.
  ~GatewayConnection();

  int fd = -1;
  NiBuffer buffer{kNiPayloadLimit};
  std::string program_id;  // written into every reply header
  // A CallAnnouncement that arrived during registration; the first record of
  // the first call.
  std::optional<ByteBuffer> pending_announcement;
  ConversationId conversation_id{};  // of the current call; zero until the first
  std::uint64_t bytes_received = 0;  // every byte read from the socket
  // Where the records of a request are gathered into its message. A request
  // with a large value hands the buffer over as that value (see
  // decode_inbound_request), which is thus never copied; the next request
  // then reserves request_size_hint bytes, the size of the one before, at
  // once instead of growing step by step. Other requests leave the buffer
  // with its capacity for the next; an idle connection releases it.
  ByteBuffer request_message;
  std::size_t request_size_hint = 0;
};

// Connects, sends the registration records and judges the gateway's answer.
Expected<GatewayConnection, ProtoError> register_at_gateway(const ServerConfig& config);

// Sends a Close record (ignoring whether that worked) and closes the socket.
void close_connection(GatewayConnection& connection);

// The payload of the next NI frame. A read of 0 bytes is ConnectionClosed
// with `context`; a read time-out is an I/O error for which is_timeout holds.
Expected<ByteBuffer, ProtoError> recv_ni_frame(GatewayConnection& connection, std::string_view context);

// As recv_ni_frame, without copying: the payload is viewed inside the
// connection's receive buffer and stays valid until the next receive.
Expected<ByteView, ProtoError> recv_ni_frame_view(GatewayConnection& connection, std::string_view context);

// Sends one NI frame; an I/O error on failure.
Expected<std::monostate, ProtoError> send_ni_frame(GatewayConnection& connection, ByteView payload);

// One APPC record to send: an 80-byte header and a payload (which may be
// empty). The payload view must stay valid until the send returns.
struct OutRecord {
  AppcHeader header;
  ByteView payload;
};
// Sends each record as one NI frame, in order, gathering them into as few
// socket writes as possible; the first failure ends the sending.
Expected<std::monostate, ProtoError> send_records(GatewayConnection& connection,
                                                  const std::vector<OutRecord>& records);

}  // namespace quib_proto
