// One lock per target table for the writes that read the target to decide
// what to change: upsert and merge packages, snapshot merges and CDC applies.
//
// DuckDB runs concurrent transactions optimistically: two keyed applies to
// one table that start together each see the table without the other's rows
// (and insert the same keys twice where the table has no primary key), or one
// of them fails with a write conflict. Held from before BEGIN until after
// COMMIT or ROLLBACK, this lock makes such writes run one after the other, so
// their result is that of some serial order.
//
// Plain insert packages take the lock shared: they run in parallel with each
// other, never beside a keyed apply of the same table. DuckDB (1.4) fails an
// UPDATE of rows whose storage a concurrent append to the same table is
// growing with an internal error that invalidates the whole database
// ("Unaligned fetch in validity and main column data for update").
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quib_rev {

class TargetLocks {
 public:
  class Guard;

  // Blocks until no other guard holds 'table'. Names that reach one table
  // share a lock: the key is the last dotted part of the name, ASCII
  // lower-cased (so "MARA", "main.MARA" and "mara" meet; tables of equal name
  // in other schemas also share it, which only costs them parallelism).
  Guard lock(std::string_view table);
  // Blocks until no guard of lock() holds 'table'; other shared guards of the
  // table may be held at the same time.
  Guard lock_shared(std::string_view table);

  // Keys currently held or waited for (for tests).
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_mutex mutex;
    std::size_t users = 0;  // guards holding or waiting; guarded by map_mutex_
  };
  using Iterator = std::map<std::string, Entry>::iterator;
  Iterator enter(std::string_view table);
  void release(Iterator it, bool shared);

  mutable std::mutex map_mutex_;
  std::map<std::string, Entry> entries_;  // node-based: iterators stay valid
};

class TargetLocks::Guard {
 public:
  Guard(Guard&& other) noexcept : owner_(other.owner_), it_(other.it_), shared_(other.shared_) {
    other.owner_ = nullptr;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    if (owner_ != nullptr) owner_->release(it_, shared_);
  }

 private:
  friend class TargetLocks;
  Guard(TargetLocks* owner, Iterator it, bool shared) : owner_(owner), it_(it), shared_(shared) {}
  TargetLocks* owner_;
  Iterator it_;
  bool shared_;
};

// The key under which 'table' is locked.
std::string target_lock_key(std::string_view table);

}  // namespace quib_rev
