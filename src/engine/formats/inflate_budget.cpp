// InflateLease: one package's share of the shared inflate budget.
//
// Invariant: the budget's used_ is the sum of held_ over its live leases, and
// a lease grows only by a compare-and-swap that keeps used_ within the
// lease's capacity at the time; shrinking is always allowed.
#include <algorithm>

#include "engine/formats/formats.h"

namespace quib_rev {

std::size_t InflateLease::hold_up_to(std::size_t n) {
  if (n <= held_) {
    budget_.used_.fetch_sub(held_ - n);
    held_ = n;
    return held_;
  }
  std::size_t used = budget_.used_.load();
  std::size_t now = used;
  std::size_t grant = 0;
  do {
    now = used;
    // Room in the budget beside what the other leases hold.
    const std::size_t free = capacity_ > used ? capacity_ - used : 0;
    grant = std::min(n - held_, free);
    if (grant == 0) return held_;
  } while (!budget_.used_.compare_exchange_weak(used, now + grant));
  held_ += grant;
  most_held_ = std::max(most_held_, held_);
  const std::size_t total = now + grant;
  std::size_t peak = budget_.peak_.load();
  while (peak < total && !budget_.peak_.compare_exchange_weak(peak, total)) {
  }
  return held_;
}

}  // namespace quib_rev
