/*
 * A key's map entry is created on first use and erased when its last user leaves. enter counts the
 * caller under map_mutex_, the entry's own mutex is taken after that, and the Guard's destructor
 * calls release.
 */
#include "engine/target_lock.h"

#include "engine/formats/formats.h"

namespace quib_rev {

std::string target_lock_key(std::string_view table) {
  const std::size_t dot = table.rfind('.');
  return to_lower_ascii(dot == std::string_view::npos ? table : table.substr(dot + 1));
}

TargetLocks::Iterator TargetLocks::enter(std::string_view table) {
  std::lock_guard<std::mutex> map_lock(map_mutex_);
  Iterator it = entries_.try_emplace(target_lock_key(table)).first;
  ++it->second.users;  // keeps the entry alive while its guard waits
  return it;
}

TargetLocks::Guard TargetLocks::lock(std::string_view table) {
  Iterator it = enter(table);
  // Waiting without map_mutex_ keeps calls for other tables from stalling behind this one.
  it->second.mutex.lock();
  return Guard(this, it, false);
}

TargetLocks::Guard TargetLocks::lock_shared(std::string_view table) {
  Iterator it = enter(table);
  it->second.mutex.lock_shared();
  return Guard(this, it, true);
}

void TargetLocks::release(Iterator it, bool shared) {
  if (shared) {
    it->second.mutex.unlock_shared();
  } else {
    it->second.mutex.unlock();
  }
  // The unlock above comes first because at zero users the entry is erased, and its mutex must not
  // be destroyed while held.
  std::lock_guard<std::mutex> map_lock(map_mutex_);
  if (--it->second.users == 0) entries_.erase(it);
}

std::size_t TargetLocks::size() const {
  std::lock_guard<std::mutex> map_lock(map_mutex_);
  return entries_.size();
}

}  // namespace quib_rev
