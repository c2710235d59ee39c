// One lock per target table for the writes that read the target to decide
// what to change: upsert and merge packages, snapshot merges and CDC applies.
//
// DuckDB runs concurrent transactions optimistically: two keyed applies to
// one table that start together each see the table without the other's rows
// (and insert the same keys twice where the table has no primary key), or one
// of them fails with a write conflict. Held from before BEGIN until after
// COMMIT or ROLLBACK, this lock makes such writes run one after the other, so
// their result is that of some serial order. Plain inserts take no lock.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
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

  // Keys currently held or waited for (for tests).
  std::size_t size() const;

 private:
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;  // guards holding or waiting; guarded by map_mutex_
  };
  void release(std::map<std::string, Entry>::iterator it);

  mutable std::mutex map_mutex_;
  std::map<std::string, Entry> entries_;  // node-based: iterators stay valid
};

class TargetLocks::Guard {
 public:
  Guard(Guard&& other) noexcept : owner_(other.owner_), it_(other.it_) { other.owner_ = nullptr; }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    if (owner_ != nullptr) owner_->release(it_);
  }

 private:
  friend class TargetLocks;
  Guard(TargetLocks* owner, std::map<std::string, Entry>::iterator it) : owner_(owner), it_(it) {}
  TargetLocks* owner_;
  std::map<std::string, Entry>::iterator it_;
};

// The key under which 'table' is locked.
std::string target_lock_key(std::string_view table);

}  // namespace quib_rev
