#include "rfc/wire/ni.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quib_proto {
namespace {

// An idle connection's buffer shrinks back towards this capacity.
constexpr std::uint64_t kShrinkFloor = 65536;
// Headroom above the payload limit that growth by doubling may use; beyond
// it the buffer grows only by what is needed.
constexpr std::uint64_t kGrowthSlack = 65536;

}  // namespace

std::string NiError::message() const {
  return "NI payload of " + std::to_string(length) + " bytes exceeds the configured limit of " +
         std::to_string(limit);
}

void ni_encode_frame(ByteView payload, ByteBuffer& out) {
  // A longer payload cannot be framed; no caller builds one (records are at
  // most 28,080 bytes), so reaching this is an internal fault.
  if (payload.size() > 0xFFFFFFFFull) std::abort();
  std::size_t base = out.size();
  out.resize(base + kNiLengthSize + payload.size());
  store_be32(out.data() + base, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + base + kNiLengthSize, payload.data(), payload.size());
}

NiBuffer::NiBuffer(std::uint64_t payload_limit) : payload_limit_(payload_limit) {}

NiBuffer::NiBuffer(NiBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      filled_(std::exchange(other.filled_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      read_position_(std::exchange(other.read_position_, 0)),
      payload_limit_(other.payload_limit_) {}

NiBuffer& NiBuffer::operator=(NiBuffer&& other) noexcept {
  if (this != &other) {
    bytes_ = std::move(other.bytes_);
    filled_ = std::exchange(other.filled_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    read_position_ = std::exchange(other.read_position_, 0);
    payload_limit_ = other.payload_limit_;
  }
  return *this;
}

void NiBuffer::reallocate(std::uint64_t new_capacity) {
  // Invariant kept: new_capacity >= filled_.
  std::unique_ptr<std::uint8_t[]> fresh;
  if (new_capacity > 0) {
    fresh.reset(new (std::nothrow) std::uint8_t[new_capacity]);
    if (!fresh) std::abort();  // out of memory: an internal fault, not a wire error
    if (filled_ > 0) std::memcpy(fresh.get(), bytes_.get(), filled_);
  }
  bytes_ = std::move(fresh);
  capacity_ = new_capacity;
}

void NiBuffer::reserve_for(std::uint64_t extra) {
  std::uint64_t needed = filled_ + extra;
  if (needed <= capacity_) return;
  // Double for amortised appends, but do not let doubling run far past what
  // one frame of the largest accepted size needs.
  std::uint64_t bound = payload_limit_ + kNiLengthSize + kGrowthSlack;
  std::uint64_t doubled = std::max<std::uint64_t>(capacity_ * 2, 4096);
  std::uint64_t target = std::max(needed, std::min(doubled, bound));
  reallocate(target);
}

void NiBuffer::append(ByteView received) {
  if (received.empty()) return;
  reserve_for(received.size());
  std::memcpy(bytes_.get() + filled_, received.data(), received.size());
  filled_ += received.size();
}

std::span<std::uint8_t> NiBuffer::prepare(std::size_t n) {
  reserve_for(n);
  return {bytes_.get() + filled_, n};
}

void NiBuffer::commit(std::size_t k) {
  if (filled_ + k > capacity_) std::abort();  // more than prepare() offered
  filled_ += k;
}

void NiBuffer::compact() {
  // Only once the consumed part is at least half the data, so a burst of
  // small frames does not move bytes on every take.
  if (read_position_ != 0 && read_position_ * 2 >= filled_) {
    std::uint64_t rest = filled_ - read_position_;
    if (rest > 0) std::memmove(bytes_.get(), bytes_.get() + read_position_, rest);
    filled_ = rest;
    read_position_ = 0;
  }
}

void NiBuffer::shrink() {
  compact();
  std::uint64_t unconsumed_count = filled_ - read_position_;
  if (capacity_ > kShrinkFloor && unconsumed_count * 4 < capacity_) {
    std::uint64_t target = std::max(unconsumed_count, kShrinkFloor);
    std::uint64_t reduced = std::max(filled_, target);
    if (target < capacity_ && reduced < capacity_) reallocate(reduced);
  }
}

Expected<std::optional<ByteView>, NiError> NiBuffer::take_frame() {
  compact();
  std::uint64_t available = filled_ - read_position_;
  if (available < kNiLengthSize) return std::optional<ByteView>{};
  const std::uint8_t* head = bytes_.get() + read_position_;
  std::uint64_t length = load_be32(head);
  if (length > payload_limit_) return unexpected(NiError{length, payload_limit_});
  if (available - kNiLengthSize < length) return std::optional<ByteView>{};
  read_position_ += kNiLengthSize + length;
  return std::optional<ByteView>(ByteView(head + kNiLengthSize, length));
}

}  // namespace quib_proto
