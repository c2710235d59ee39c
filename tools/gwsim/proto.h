// The simulator's own encoding and decoding of the gateway's byte formats:
// NI frames, APPC records and RFC_PRO fields. Written independently of the
// server library so that each is checked against the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gwsim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Thrown for any deviation from the protocol, and for I/O failures; the text
// is the reason printed on standard error.
struct ProtocolError {
  std::string reason;
};

// --- byte helpers -----------------------------------------------------------
void put_be16(Bytes& out, uint16_t v);
void put_be32(Bytes& out, uint32_t v);
uint16_t get_be16(const uint8_t* p);
uint32_t get_be32(const uint8_t* p);
std::string hex(const uint8_t* p, size_t n);
std::string hex(const Bytes& b);
std::optional<Bytes> unhex(const std::string& text);

// --- text -------------------------------------------------------------------
bool valid_utf8(const Bytes& b);
Bytes utf16le(const std::string& utf8);  // UTF-8 in, UTF-16LE out (no BOM)
// UTF-16LE in, UTF-8 out; nullopt for an odd length or broken surrogates.
std::optional<std::string> from_utf16le(const Bytes& b);

// --- APPC record types ------------------------------------------------------
enum : uint8_t {
  kCallAnnouncement = 0xCF,
  kRequest = 0x03,
  kRequestContinuation = 0x09,
  kReplyData = 0x08,
  kEndOfCall = 0x0B,
  kConversationEnd = 0xD2,
  kReadyForCall = 0xD1,
  kClose = 0xD0,
};
constexpr size_t kHeaderSize = 80;
constexpr size_t kMaxReplyChunk = 28000;
// A gateway forwards a request in records of at most this many payload bytes.
constexpr size_t kMaxRequestChunk = 28000;

// An 80-byte header of a record the gateway sends: `type` at 1, the
// conversation ID at 40, the payload length at 56 and `more` (zero when a
// continuation record follows) at 60.
Bytes gateway_header(uint8_t type, const std::string& conv_id, uint32_t payload_len, bool last);

// --- RFC_PRO ----------------------------------------------------------------
struct Field {
  uint16_t tag;
  Bytes value;
};
void put_field(Bytes& out, uint16_t tag, const Bytes& value);
void put_field(Bytes& out, uint16_t tag, const std::string& value);
void put_end(Bytes& out);
// Where a field's value stands in its message: bytes [at, at + len).
struct FieldView {
  uint16_t tag;
  size_t at, len;
};
// Reads every field up to the end marker; throws ProtocolError on any fault.
std::vector<Field> read_fields(const Bytes& message);
// The same without copying the values.
std::vector<FieldView> read_field_views(const Bytes& message);

// --- connection ---------------------------------------------------------------
// A blocking socket read and written with deadlines.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  // Sends bytes whole; throws on failure.
  void send_all(const Bytes& bytes);
  // Sends the pieces one after the other, whole, gathering them into as few
  // system calls as the kernel allows; throws on failure.
  void send_pieces(const std::vector<std::pair<const uint8_t*, size_t>>& pieces);
  // The next NI frame's payload. Throws ProtocolError on EOF (text "closed"),
  // I/O error or when `deadline` passes (text starting "timed out").
  Bytes recv_frame(Clock::time_point deadline, const std::string& what);
  // The same into `payload`, reusing its capacity.
  void recv_frame_into(Bytes& payload, Clock::time_point deadline, const std::string& what);
  // The same in place: the payload's `size` bytes inside the receive buffer,
  // valid until the next receive on this connection.
  const uint8_t* recv_frame_view(size_t& size, Clock::time_point deadline, const std::string& what);
  // True when bytes (or EOF) are waiting; waits at most `ms` milliseconds.
  bool readable(int ms);
  // Closes the socket at once (both directions).
  void close_now();
  bool closed() const { return fd_ < 0; }

 private:
  void fill(Clock::time_point deadline, const std::string& what);
  int fd_;
  Bytes buf_;        // received bytes are [pos_, end_)
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Wraps a payload in an NI frame.
void append_frame(Bytes& out, const Bytes& payload);

}  // namespace gwsim
