// NI framing: every NI frame is a 4-byte big-endian payload length followed
// by that many payload bytes. NiBuffer cuts the received byte stream of one
// gateway connection into frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rfc/wire/bytes.h"
#include "rfc/wire/expected.h"

namespace quib_proto {

// Largest NI payload a gateway connection accepts (256 MiB).
inline constexpr std::uint64_t kNiPayloadLimit = 0x10000000;
// Size of the NI length prefix.
inline constexpr std::size_t kNiLengthSize = 4;

// A frame announced a payload longer than the buffer's limit.
struct NiError {
  std::uint64_t length = 0;  // the announced payload length
  std::uint64_t limit = 0;   // the buffer's payload_limit

  // "NI payload of <length> bytes exceeds the configured limit of <limit>"
  std::string message() const;
};

// Appends the 4-byte big-endian length of `payload` and then the payload.
// A payload of more than 0xFFFFFFFF bytes cannot be framed and aborts the
// process (an internal fault: callers never build one).
void ni_encode_frame(ByteView payload, ByteBuffer& out);

// Receive buffer of one gateway connection.
//
// Invariants: read_position() <= filled() <= capacity(); the bytes in
// [read_position(), filled()) are received and not yet handed out. Lengths are
// 64-bit throughout, and no length read off the wire causes an allocation:
// memory grows only with bytes actually appended.
class NiBuffer {
 public:
  explicit NiBuffer(std::uint64_t payload_limit = kNiPayloadLimit);

  // A moved-from buffer is empty and keeps its payload limit.
  NiBuffer(NiBuffer&& other) noexcept;
  NiBuffer& operator=(NiBuffer&& other) noexcept;

  // Appends bytes read from the socket.
  void append(ByteView received);

  // Returns a writable area of at least `n` bytes after the filled part, for
  // reading from a socket without an extra copy; commit(k) then marks the
  // first k <= n bytes of it as received.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t k);

  // One complete frame's payload; std::nullopt when no complete frame is
  // buffered yet; NiError when the next frame announces more than
  // payload_limit bytes (reported as soon as its 4 length bytes are here).
  // The view stays valid until the next call on the buffer. A failed frame
  // is not consumed, so every later call fails the same way. The capacity is
  // kept from frame to frame, so a stream of large frames is not regathered
  // into fresh memory each time; shrink() gives it back.
  Expected<std::optional<ByteView>, NiError> take_frame();

  // For a connection gone idle: compacts, and when the capacity exceeds
  // 64 KiB and four times the unconsumed bytes, reduces it to the larger of
  // those bytes and 64 KiB.
  void shrink();

  std::uint64_t payload_limit() const { return payload_limit_; }
  std::uint64_t read_position() const { return read_position_; }
  std::uint64_t filled() const { return filled_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t unconsumed() const { return filled_ - read_position_; }

 private:
  void compact();
  void reallocate(std::uint64_t new_capacity);
  void reserve_for(std::uint64_t extra);

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint64_t filled_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t read_position_ = 0;
  std::uint64_t payload_limit_;
};

// The names the protocol description uses for the two buffer operations.
inline void ni_append(NiBuffer& buffer, ByteView received) { buffer.append(received); }
inline Expected<std::optional<ByteView>, NiError> ni_take_frame(NiBuffer& buffer) {
  return buffer.take_frame();
}

}  // namespace quib_proto
