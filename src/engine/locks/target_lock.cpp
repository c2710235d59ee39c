/*
 * Grants each request a Guard over gate_ and, except for lock_all(), the entries of its table
 * keys. Entries are created on demand and counted in users, so a key leaves the map with its last
 * guard. map_mutex_ covers lookup and counting but not the wait for a table, so a blocked request
 * does not stall work on other tables.
 */
#include "engine/locks/target_lock.h"

#include <algorithm>

#include "engine/formats/formats.h"

namespace quib_rev {

std::string target_lock_key(std::string_view table) {
  const std::size_t dot = table.rfind('.');
  return to_lower_ascii(dot == std::string_view::npos ? table : table.substr(dot + 1));
}

TargetLocks::Iterator TargetLocks::enter(const std::string& key) {
  std::lock_guard<std::mutex> map_lock(map_mutex_);
  Iterator it = entries_.try_emplace(key).first;
  ++it->second.users;  // keeps the entry alive while its guard waits
  return it;
}

void TargetLocks::leave(Iterator it, bool shared) {
  if (shared) {
    it->second.mutex.unlock_shared();
  } else {
    it->second.mutex.unlock();
  }
  // The count drops only after the unlock; until then it keeps another leaving guard from erasing
  // the entry whose mutex is in use.
  std::lock_guard<std::mutex> map_lock(map_mutex_);
  if (--it->second.users == 0) entries_.erase(it);
}

TargetLocks::Guard TargetLocks::lock(std::string_view table) {
  return lock_tables({std::string(table)});
}

TargetLocks::Guard TargetLocks::lock_shared(std::string_view table) {
  gate_.lock_shared();
  // Built before enter(), so that an exception there still releases the gate.
  Guard guard(this, Gate::kShared);
  Iterator it = enter(target_lock_key(table));
  it->second.mutex.lock_shared();
  guard.tables_.emplace_back(it, true);
  return guard;
}

TargetLocks::Guard TargetLocks::lock_tables(const std::vector<std::string>& tables) {
  std::vector<std::string> keys;
  for (const std::string& t : tables) keys.push_back(target_lock_key(t));
  std::sort(keys.begin(), keys.end());
  // "MARA" and "main.mara" both become "mara"; locking that key twice would make the guard wait
  // for itself forever.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  gate_.lock_shared();
  Guard guard(this, Gate::kShared);  // from here on releases what it took
  for (const std::string& key : keys) {
    Iterator it = enter(key);
    it->second.mutex.lock();
    guard.tables_.emplace_back(it, false);
  }
  return guard;
}

TargetLocks::Guard TargetLocks::lock_all() {
  gate_.lock();
  return Guard(this, Gate::kAlone);
}

void TargetLocks::release(Gate gate, std::vector<std::pair<Iterator, bool>>& tables) {
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) leave(it->first, it->second);
  tables.clear();
  if (gate == Gate::kShared) gate_.unlock_shared();
  if (gate == Gate::kAlone) gate_.unlock();
}

std::size_t TargetLocks::size() const {
  std::lock_guard<std::mutex> map_lock(map_mutex_);
  return entries_.size();
}

std::size_t TargetLocks::waiting() const {
  std::size_t n = gate_.waiting();
  std::lock_guard<std::mutex> map_lock(map_mutex_);
  for (const auto& [key, entry] : entries_) n += entry.mutex.waiting();
  return n;
}

}  // namespace quib_rev
