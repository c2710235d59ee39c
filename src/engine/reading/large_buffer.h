// Internal: memory of large answers. A large transient buffer (a query's
// array text) is backed by 2 MiB pages when first touched, so that filling one costs a
// few hundred page faults instead of thousands; only a hint to the kernel.
#pragma once

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quib_rev {

inline void prefer_huge_pages(void* p, std::size_t n) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = 2u << 20;
  if (p == nullptr || n < 2 * kHugePage) return;
  // Only whole huge pages inside the buffer.
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + n) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

// A text of exactly 'n' bytes, all of them written by 'fill' (given the
// text's first byte). The bytes are not zeroed before: 'fill' may write its
// parts on several threads, each touching its own pages first. Large texts
// are backed by huge pages (prefer_huge_pages).
std::string text_written_by(std::size_t n, const std::function<void(char*)>& fill);

// Pieces of at least this many bytes in all make a large answer.
inline constexpr std::size_t kReleaseAfterBytes = 32u << 20;

// For use after a large answer of 'answer_bytes' (its pieces freed, the
// answer itself still held): the memory the pieces took stays with the C
// library's allocator as a reserve for the next answer, which would
// otherwise fault every page of it in again; but when the allocator holds
// more than twice the answer's size unused, all of it goes back to the
// system, so that the answer and the reserve stay within three times the
// answer while the answer travels.
inline void keep_bounded_reserve(std::size_t answer_bytes) noexcept {
#if defined(__GLIBC__)
  if (answer_bytes < kReleaseAfterBytes) return;
  if (mallinfo2().fordblks > 2 * answer_bytes) (void)malloc_trim(0);
#else
  (void)answer_bytes;
#endif
}

}  // namespace quib_rev
