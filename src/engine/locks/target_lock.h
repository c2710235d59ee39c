// engine/locks: the locks that writes take (one lock per target table, the
// write gate above them, the fair reader/writer lock they are built on), the
// locks of SQL handed over by a caller, and the rule that a caller's
// transaction ends within its call. Of the engine it includes only its own
// headers and engine/formats; the rest of the engine (the root, cdc/,
// loading/, reading/) uses it, never the other way round.
//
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
// ("Unaligned fetch in validity and main column data for update"); for the
// same reason the SQL that callers hand over (queries, cursors, an ingest's
// boot SQL and DDL) takes the lock of every table it writes.
//
// Above the tables stands one write gate: every guard holds it shared,
// except lock_all(), which holds it alone, for writes whose tables are not
// known (DDL such as DROP or ALTER, statements DuckDB cannot plan ahead).
//
// All locks here are fair (FairSharedMutex): a waiting exclusive request is
// admitted before shared requests that arrive after it, so a keyed write
// waits only for the packages already inside, never for a stream of new
// ones.
//
// Order, so that no two guards wait for each other in a circle: the gate
// first, then the tables in the order of their keys. A guard takes all its
// locks at once, and a thread holds at most one guard of one TargetLocks at
// a time (a second request could wait behind a request that waits for the
// first guard); work that needs several tables takes them in one call.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/locks/fair_shared_mutex.h"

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
  // lock() of every table of 'tables' (each key once, in key order).
  Guard lock_tables(const std::vector<std::string>& tables);
  // The write gate alone: blocks until no other guard is held, and keeps
  // every new guard waiting until released.
  Guard lock_all();

  // Keys currently held or waited for (for tests).
  std::size_t size() const;
  // Requests for the gate or a table that are waiting now (for tests).
  std::size_t waiting() const;

 private:
  struct Entry {
    FairSharedMutex mutex;
    std::size_t users = 0;  // guards holding or waiting; guarded by map_mutex_
  };
  using Iterator = std::map<std::string, Entry>::iterator;
  enum class Gate { kNone, kShared, kAlone };

  Iterator enter(const std::string& key);
  void leave(Iterator it, bool shared);
  void release(Gate gate, std::vector<std::pair<Iterator, bool>>& tables);

  FairSharedMutex gate_;
  mutable std::mutex map_mutex_;
  std::map<std::string, Entry> entries_;  // node-based: iterators stay valid
};

// Holds what one request took, released in reverse order when it goes. An
// empty guard (default-constructed or moved from) holds nothing.
class TargetLocks::Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept
      : owner_(other.owner_), gate_(other.gate_), tables_(std::move(other.tables_)) {
    other.owner_ = nullptr;
    other.tables_.clear();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    if (owner_ != nullptr) owner_->release(gate_, tables_);
  }

 private:
  friend class TargetLocks;
  Guard(TargetLocks* owner, Gate gate) : owner_(owner), gate_(gate) {}
  TargetLocks* owner_ = nullptr;
  Gate gate_ = Gate::kNone;
  std::vector<std::pair<Iterator, bool>> tables_;  // (entry, shared), in locking order
};

// The key under which 'table' is locked.
std::string target_lock_key(std::string_view table);

}  // namespace quib_rev
