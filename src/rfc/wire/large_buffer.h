// Large transient buffers. A buffer of many megabytes that is filled once
// (a reply value, a converted text) pays a page fault for every 4 KiB it
// touches; backed by 2 MiB pages it pays a few hundred instead of thousands.
#pragma once

#include <cstddef>

namespace quib_proto {

// Buffers smaller than this are left alone.
inline constexpr std::size_t kLargeBufferBytes = 4u << 20;

// Asks the kernel to back the whole 2 MiB blocks inside [p, p + n) with huge
// pages when they are first touched. Only a hint: it changes no byte and
// ignores every failure. Call it before the buffer is written.
void prefer_huge_pages(void* p, std::size_t n) noexcept;

// Reserves room for `n` elements in a std::string or std::vector that holds
// no elements yet, with the hint above when the room is large.
template <class Container>
void reserve_large(Container& c, std::size_t n) {
  c.reserve(n);
  if (n * sizeof(typename Container::value_type) >= kLargeBufferBytes)
    prefer_huge_pages(c.data(), c.capacity() * sizeof(typename Container::value_type));
}

}  // namespace quib_proto
