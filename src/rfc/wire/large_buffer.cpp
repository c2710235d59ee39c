#include "rfc/wire/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace quib_proto {
namespace {

constexpr std::uintptr_t kHugePage = 2u << 20;

}  // namespace

void prefer_huge_pages(void* p, std::size_t n) noexcept {
#if defined(MADV_HUGEPAGE)
  if (p == nullptr || n < kLargeBufferBytes) return;
  // Only whole huge pages inside the buffer: the advice applies to whole
  // pages, and memory outside the buffer is not ours to advise.
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + n) & ~(kHugePage - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace quib_proto
