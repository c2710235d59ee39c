#include "engine/target_lock.h"

#include "engine/formats/formats.h"

namespace quib_rev {

std::string target_lock_key(std::string_view table) {
  const std::size_t dot = table.rfind('.');
  return to_lower_ascii(dot == std::string_view::npos ? table : table.substr(dot + 1));
}

TargetLocks::Guard TargetLocks::lock(std::string_view table) {
  std::map<std::string, Entry>::iterator it;
  {
    std::lock_guard<std::mutex> map_lock(map_mutex_);
    it = entries_.try_emplace(target_lock_key(table)).first;
    ++it->second.users;  // keeps the entry alive while this guard waits
  }
  it->second.mutex.lock();
  return Guard(this, it);
}

void TargetLocks::release(std::map<std::string, Entry>::iterator it) {
  it->second.mutex.unlock();
  std::lock_guard<std::mutex> map_lock(map_mutex_);
  if (--it->second.users == 0) entries_.erase(it);
}

std::size_t TargetLocks::size() const {
  std::lock_guard<std::mutex> map_lock(map_mutex_);
  return entries_.size();
}

}  // namespace quib_rev
