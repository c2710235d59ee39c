// A reader/writer lock that admits its requests in the order they arrive.
//
// std::shared_mutex lets a new shared holder in while an exclusive request
// waits, so a steady stream of shared holders (insert packages arriving over
// several registrations) can keep a writer (a keyed package, an UPDATE)
// waiting for as long as the stream lasts. Here every request takes a ticket
// and is admitted in ticket order: shared requests that follow each other
// are admitted together, an exclusive request waits only for the holders
// admitted before it, and every request that arrives after a waiting
// exclusive one waits behind it. Neither kind can starve the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quib_rev {

class FairSharedMutex {
 public:
  FairSharedMutex() = default;
  FairSharedMutex(const FairSharedMutex&) = delete;
  FairSharedMutex& operator=(const FairSharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  // Succeed only when the lock could be granted at once and no request is
  // waiting before this one.
  bool try_lock();
  bool try_lock_shared();

  // Requests waiting to be admitted now.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  // Invariant: tickets [admitted_, issued_) belong to waiting requests, in
  // arrival order; only the one numbered admitted_ may be admitted next.
  std::uint64_t issued_ = 0;
  std::uint64_t admitted_ = 0;
  std::size_t readers_ = 0;  // shared holders
  bool writer_ = false;      // an exclusive holder
};

}  // namespace quib_rev
