/*
 * Opens, registers, uses and closes a TCP connection to the gateway. register_at_gateway connects,
 * sends three frames and then reads with a separate time-out, because silence means acceptance;
 * judge_answer sorts what does arrive into acceptance, refusal or a call that came early and is
 * kept on the connection. Receiving goes through the connection's own buffer, so bytes read beyond
 * one frame serve the next receive. Failures come back as ProtoError values.
 */
#include "rfc/server/connection.h"

#include <sys/uio.h>
#include <unistd.h>

#include <utility>

#include "rfc/server/registration_records.h"
#include "rfc/server/socket_io.h"
#include "rfc/wire/utf.h"

namespace quib_proto {
namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr const char* kRegistrationContext = "gateway registration";

}  // namespace

GatewayConnection::GatewayConnection(int socket, std::string program) : fd(socket), program_id(std::move(program)) {}

// Leaves -1 in the source, so its destructor does not close the socket that now belongs here. A
// new field must be added to this list and to the move assignment.
GatewayConnection::GatewayConnection(GatewayConnection&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      buffer(std::move(other.buffer)),
      program_id(std::move(other.program_id)),
      pending_announcement(std::move(other.pending_announcement)),
      conversation_id(other.conversation_id),
      bytes_received(other.bytes_received),
      request_message(std::move(other.request_message)),
      request_size_hint(other.request_size_hint) {}

GatewayConnection& GatewayConnection::operator=(GatewayConnection&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed without a Close record. The self-assignment test above
    // keeps this from closing the very socket being moved.
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    buffer = std::move(other.buffer);
    program_id = std::move(other.program_id);
    pending_announcement = std::move(other.pending_announcement);
    conversation_id = other.conversation_id;
    bytes_received = other.bytes_received;
    request_message = std::move(other.request_message);
    request_size_hint = other.request_size_hint;
  }
  return *this;
}

GatewayConnection::~GatewayConnection() {
  if (fd >= 0) ::close(fd);
}

Expected<ByteBuffer, ProtoError> recv_ni_frame(GatewayConnection& c, std::string_view context) {
  auto frame = recv_ni_frame_view(c, context);
  if (!frame) return unexpected(std::move(frame.error()));
  // The view ends with the next receive, so callers that keep a frame, as judge_answer does with
  // an early announcement, need this copy.
  return ByteBuffer(frame->begin(), frame->end());
}

Expected<ByteView, ProtoError> recv_ni_frame_view(GatewayConnection& c, std::string_view context) {
  while (true) {
    // Buffered bytes are tried before the socket: if one read brought two whole frames, the second
    // call returns without reading, where a read first could block until the time-out.
    auto frame = c.buffer.take_frame();
    if (!frame) return unexpected(ProtoError::from_ni(frame.error()));
    if (frame->has_value()) return **frame;
    auto room = c.buffer.prepare(kReadChunk);
    auto n = read_some(c.fd, room.data(), kReadChunk);
    if (!n) {
      // Closes the prepare with nothing received. After a time-out a later call can go on with the
      // bytes committed before.
      c.buffer.commit(0);
      return unexpected(ProtoError::from_io(n.error()));
    }
    c.buffer.commit(*n);
    // The peer has ended the stream; a frame received only in part is given up as well.
    if (*n == 0) return unexpected(ProtoError::connection_closed(std::string(context)));
    c.bytes_received += *n;
  }
}

Expected<std::monostate, ProtoError> send_records(GatewayConnection& c, const std::vector<OutRecord>& records) {
  // Per record: the NI length and the header in one small buffer, then the
  // payload in place.
  std::vector<std::array<std::uint8_t, kNiLengthSize + kAppcHeaderSize>> heads(records.size());
  std::vector<iovec> iov;
  iov.reserve(records.size() * 2);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const OutRecord& r = records[i];
    // The length counts header and payload but not its own bytes: an 80-byte header with a
    // 100-byte payload gives 180.
    store_be32(heads[i].data(), std::uint32_t(kAppcHeaderSize + r.payload.size()));
    std::copy(r.header.bytes.begin(), r.header.bytes.end(), heads[i].begin() + kNiLengthSize);
    // Points into heads, which has its full size from the start; growing it here would leave
    // earlier entries dangling.
    iov.push_back(iovec{heads[i].data(), heads[i].size()});
    // iovec has no const form, hence the cast; sending only reads the bytes. An empty payload adds
    // no entry, so three records of which one is empty give five.
    if (!r.payload.empty()) iov.push_back(iovec{const_cast<std::uint8_t*>(r.payload.data()), r.payload.size()});
  }
  auto done = write_all(c.fd, iov.data(), iov.size());
  if (!done) return unexpected(ProtoError::from_io(done.error()));
  return std::monostate{};
}

Expected<std::monostate, ProtoError> send_ni_frame(GatewayConnection& c, ByteView payload) {
  std::uint8_t length[kNiLengthSize];
  store_be32(length, std::uint32_t(payload.size()));
  iovec iov[2] = {{length, kNiLengthSize}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  auto done = write_all(c.fd, iov, 2);
  if (!done) return unexpected(ProtoError::from_io(done.error()));
  return std::monostate{};
}

void close_connection(GatewayConnection& c) {
  // Makes a second call harmless, for instance after a failure path has closed the connection
  // already.
  if (c.fd < 0) return;
  AppcHeader close = build_control_header(AppcRequestType::Close);
  (void)send_ni_frame(c, ByteView(close.bytes.data(), close.bytes.size()));
  ::close(c.fd);
  // Keeps the destructor from closing the same number again, which by then may belong to another
  // socket. The lines below drop what was received on the old connection.
  c.fd = -1;
  c.buffer = NiBuffer(kNiPayloadLimit);
  c.pending_announcement.reset();
  c.request_message = ByteBuffer();
}

// Judges the frame (or failure) that followed the registration records.
static Expected<std::monostate, ProtoError> judge_answer(GatewayConnection& c,
                                                         Expected<ByteBuffer, ProtoError> answer) {
  if (!answer) {
    if (answer.error().is_timeout()) return std::monostate{};  // silence: accepted
    return unexpected(std::move(answer.error()));
  }
  ByteBuffer& frame = *answer;
  // The size is checked before the type byte is read. A call can arrive straight after
  // registration, which proves acceptance; the frame is stored because it is the first record of
  // that call.
  if (frame.size() >= kAppcHeaderSize &&
      frame[kAppcTypeOffset] == std::uint8_t(AppcRequestType::CallAnnouncement)) {
    c.pending_announcement = std::move(frame);
    return std::monostate{};
  }
  ByteView rest;
  // A frame no longer than the header leaves rest empty; one of 100 bytes leaves the 20 after the
  // 80-byte header.
  if (frame.size() > kAppcHeaderSize) rest = ByteView(frame).subspan(kAppcHeaderSize);
  GatewayAnswer judged = parse_gateway_refusal(rest);
  switch (judged.kind) {
    case GatewayAnswer::Kind::Nothing:
      return std::monostate{};
    case GatewayAnswer::Kind::Refusal:
      return unexpected(ProtoError::gateway_refused(c.program_id, judged.refusal));
    case GatewayAnswer::Kind::Unrecognised: {
      // The error text carries the answer in printable form and as hex, the latter cut at 64
      // bytes: for a 200-byte answer it names 200 but dumps the first 64.
      const ByteBuffer& b = judged.bytes;
      std::string detail = "a " + std::to_string(b.size()) +
                           "-byte answer that is neither an acceptance nor a refusal: " +
                           printable_copy(utf8_lossy(ByteView(b))) + " / " +
                           hex_dump(b, 0, std::min<std::size_t>(b.size(), 64));
      return unexpected(ProtoError::unexpected_record(kRegistrationContext, std::move(detail)));
    }
  }
  return std::monostate{};
}

Expected<GatewayConnection, ProtoError> register_at_gateway(const ServerConfig& config) {
  // Checked before connecting, so no socket has to be cleaned up.
  if (config.program_id.empty())
    return unexpected(ProtoError::unexpected_record(kRegistrationContext, "an empty program ID"));

  const std::uint16_t port = gateway_port(config.gateway_service);
  auto fd = connect_with_timeout(config.gateway_host, port, config.connect_timeout);
  if (!fd) {
    // The address tried is named: a gateway that is down, or a host or
    // service set wrong, shows in the failure itself.
    IoError e = std::move(fd.error());
    e.text = "connecting to gateway host " + config.gateway_host + ", service " + config.gateway_service +
             " (port " + std::to_string(port) + "): " + e.text;
    return unexpected(ProtoError::from_io(std::move(e)));
  }
  std::uint32_t ipv4 = 0;
  {
    // No GatewayConnection owns the descriptor yet, so each early return has to close it here.
    // Nothing has been sent at this point, and no Close record is either.
    auto fail = [&](const IoError& e) {
      ::close(*fd);
      return unexpected(ProtoError::from_io(e));
    };
    if (auto r = set_no_delay(*fd); !r) return fail(r.error());
    if (auto r = set_read_timeout(*fd, config.io_timeout); !r) return fail(r.error());
    if (auto r = set_write_timeout(*fd, config.io_timeout); !r) return fail(r.error());
    auto ip = local_ipv4(*fd);
    if (!ip) return fail(ip.error());
    ipv4 = *ip;
  }

  // From here on every failure closes the connection with a Close record.
  GatewayConnection c(*fd, config.program_id);
  auto fail = [&](ProtoError e) {
    close_connection(c);
    return unexpected(std::move(e));
  };
  ByteBuffer packet = build_registration_packet(config.program_id, config.local_host, ipv4);
  if (auto r = send_ni_frame(c, packet); !r) return fail(r.error());
  // Only the arrival of a frame counts, its content is not looked at. Here a time-out is a
  // failure, unlike in the read after the last record.
  if (auto r = recv_ni_frame(c, "registration handshake"); !r) return fail(r.error());
  ByteBuffer ident = build_identification_block(config.program_id, config.local_host);
  if (auto r = send_ni_frame(c, ident); !r) return fail(r.error());
  AppcHeader ready = build_control_header(AppcRequestType::ReadyForCall);
  if (auto r = send_ni_frame(c, ByteView(ready.bytes.data(), ready.bytes.size())); !r) return fail(r.error());

  // The next read waits refusal_wait instead of io_timeout, since silence is the usual sign of
  // success: with the default, a registration the gateway does not answer takes 2 seconds here.
  if (auto r = set_read_timeout(c.fd, config.refusal_wait); !r) return fail(ProtoError::from_io(r.error()));
  auto answer = recv_ni_frame(c, kRegistrationContext);
  // Restored before the answer is judged, so an accepted connection leaves with io_timeout in
  // force. If this fails, the registration fails whatever the answer was.
  if (auto r = set_read_timeout(c.fd, config.io_timeout); !r) return fail(ProtoError::from_io(r.error()));
  if (auto judged = judge_answer(c, std::move(answer)); !judged) return fail(judged.error());
  return c;
}

}  // namespace quib_proto
