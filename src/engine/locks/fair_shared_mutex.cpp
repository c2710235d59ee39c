/*
 * Numbers each request from issued_ and admits it once admitted_ reaches that number and the
 * current holders allow it. A successful try call draws and admits its ticket in one step, so it
 * never leaves a gap that would block later tickets.
 */
#include "engine/locks/fair_shared_mutex.h"

namespace quib_rev {

void FairSharedMutex::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  const std::uint64_t ticket = issued_++;
  turn_.wait(guard, [&] { return admitted_ == ticket && !writer_ && readers_ == 0; });
  writer_ = true;
  ++admitted_;  // the next request waits for unlock(), which wakes it
}

void FairSharedMutex::unlock() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    writer_ = false;
  }
  turn_.notify_all();
}

void FairSharedMutex::lock_shared() {
  std::unique_lock<std::mutex> guard(mutex_);
  const std::uint64_t ticket = issued_++;
  // With a reader inside and a writer waiting on ticket 1, a reader with ticket 2 stays out
  // because admitted_ is still 1.
  turn_.wait(guard, [&] { return admitted_ == ticket && !writer_; });
  ++readers_;
  ++admitted_;
  guard.unlock();
  // A shared request right behind this one may come in with it.
  turn_.notify_all();
}

void FairSharedMutex::unlock_shared() {
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    last = --readers_ == 0;
  }
  // Only an exclusive request waits on readers_, and it needs zero, so earlier departures wake
  // nobody.
  if (last) turn_.notify_all();
}

bool FairSharedMutex::try_lock() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (admitted_ != issued_ || writer_ || readers_ != 0) return false;
  ++issued_;
  ++admitted_;
  writer_ = true;
  return true;
}

bool FairSharedMutex::try_lock_shared() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (admitted_ != issued_ || writer_) return false;
  ++issued_;
  ++admitted_;
  ++readers_;
  return true;
}

std::size_t FairSharedMutex::waiting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<std::size_t>(issued_ - admitted_);
}

}  // namespace quib_rev
