// Byte views and buffers shared by the wire codecs, and big-/little-endian
// loads and stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quib_proto {

using ByteView = std::span<const std::uint8_t>;
using ByteBuffer = std::vector<std::uint8_t>;

inline std::uint16_t load_be16(const std::uint8_t* p) {
  // The bytes are promoted to int before the shift, so the high byte is kept; the cast narrows the
  // sum again.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
  // Each byte is widened to an unsigned 32-bit value first, which keeps a top byte of 0x80 or more
  // out of an int's sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Starts at p[7], the most significant byte, so 01 followed by seven zero bytes loads as 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace quib_proto
