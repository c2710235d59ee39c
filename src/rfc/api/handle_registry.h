// A process-wide table of entries behind one mutex, keyed by numeric handles
// issued from a counter that only grows (handles are never reused).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quib_proto {

template <class Key, class Entry>
struct HandleRegistry {
  // Guards `next` and `entries`. Held only for one lookup or change, except
  // where a caller documents otherwise.
  std::mutex mutex;
  std::uint64_t next = 0;
  std::unordered_map<Key, Entry> entries;

  explicit HandleRegistry(std::uint64_t first) : next(first) {}

  // Issues the next handle and stores `entry` under it. Caller holds `mutex`.
  // Invariant: handles come out strictly increasing, one per call.
  Key issue_locked(Entry entry) {
    Key handle = static_cast<Key>(next++);
    entries.emplace(handle, std::move(entry));
    return handle;
  }

  Entry* find_locked(const Key& key) {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
  }
};

}  // namespace quib_proto
