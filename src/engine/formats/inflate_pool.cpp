// InflatePool: the inflate buffers of the packages, kept between them and
// counted in the shared budget.
//
// Invariant: an entry's lease holds at least the bytes written into its
// buffer by every package that used it ('written', of which the pages may be
// resident); a kept entry holds exactly them, and written <= capacity.
#include <algorithm>

#include "engine/formats/formats.h"

namespace quib_rev {

struct InflatePool::Use::Entry {
  explicit Entry(InflateBudget& budget) : lease(budget, 0) {}
  InflateBuffer buffer;
  InflateLease lease;
  std::size_t written = 0;
};

InflatePool::InflatePool(InflateBudget& budget, std::size_t keep) : budget_(budget), keep_(keep) {}

InflatePool::~InflatePool() = default;

InflatePool::Use::Use(InflatePool& pool, std::unique_ptr<Entry> entry)
    : pool_(&pool), entry_(std::move(entry)) {}

InflatePool::Use::Use(Use&& other) noexcept
    : pool_(other.pool_), entry_(std::move(other.entry_)) {}

InflatePool::Use::~Use() {
  if (entry_ != nullptr) pool_->put_back(std::move(entry_));
}

InflateBuffer& InflatePool::Use::buffer() { return entry_->buffer; }
InflateLease& InflatePool::Use::lease() { return entry_->lease; }

InflateRules InflatePool::Use::rules(std::size_t limit) {
  InflateRules r(limit, true, &entry_->lease);
  r.written = entry_->written;
  InflatePool* pool = pool_;
  r.reclaim = [pool] { return pool->release_unused() > 0; };
  return r;
}

InflatePool::Use InflatePool::take(std::size_t budget_capacity) {
  std::unique_ptr<Use::Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!unused_.empty()) {
      entry = std::move(unused_.back());
      unused_.pop_back();
    }
  }
  if (entry == nullptr) entry = std::make_unique<Use::Entry>(budget_);
  entry->lease.set_capacity(budget_capacity);
  return Use(*this, std::move(entry));
}

// What the entry keeps: at most keep_ bytes of its buffer, and no more than
// its lease can hold for the bytes written (the lease may give up the rest).
// The package wrote no byte its lease did not hold at the time.
void InflatePool::put_back(std::unique_ptr<Use::Entry> entry) {
  entry->buffer.trim(keep_);
  entry->written = std::min(std::max(entry->written, entry->lease.most_held()),
                            entry->buffer.capacity());
  const std::size_t held = entry->lease.hold_up_to(entry->written);
  if (held < entry->written) {
    entry->buffer.trim(held);
    entry->written = std::min(held, entry->buffer.capacity());
    entry->lease.hold_up_to(entry->written);
  }
  entry->lease.forget_most_held();
  std::lock_guard<std::mutex> lock(mutex_);
  unused_.push_back(std::move(entry));
}

std::size_t InflatePool::release_unused() {
  std::lock_guard<std::mutex> lock(mutex_);
  return release_unused_locked();
}

std::size_t InflatePool::release_unused_locked() {
  std::size_t bytes = 0;
  for (const std::unique_ptr<Use::Entry>& entry : unused_) bytes += entry->buffer.capacity();
  unused_.clear();  // each buffer unmapped, each lease given back
  return bytes;
}

std::size_t InflatePool::kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t bytes = 0;
  for (const std::unique_ptr<Use::Entry>& entry : unused_) bytes += entry->lease.held();
  return bytes;
}

}  // namespace quib_rev
