// The fill-once memo of the identity-provider manager: one value per key,
// made by the first caller that asks for it and kept for the cache's
// lifetime.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace halcyx {
namespace idp_internal {

// IdpCache keeps, per key, the value its fill made. The fill of a key runs
// under that key's entry lock, so threads that ask for the key meanwhile
// wait (holding the cache lock, so every other look-up of the cache waits
// too) and then receive the same value. Lock order: the cache lock, then an
// entry lock; a fill runs with only its entry lock held and must not use
// the cache.
//
// A fill that throws leaves nothing behind: its exception reaches the
// caller whose fill it was, and the next caller of the key (one that was
// waiting included) runs a fill of its own. Fills report definite failures
// as values and throw only what must not be remembered (a cancellation, a
// time-out, a transport failure).
template <typename Key, typename Value>
class IdpCache {
 public:
  struct Entry {
    std::mutex mutex;
    std::optional<Value> value;  // guarded by mutex; set once the fill returned
    bool abandoned = false;      // guarded by mutex; the fill threw
  };

  IdpCache() { entries_.max_load_factor(1.0f); }
  virtual ~IdpCache() = default;
  IdpCache(const IdpCache&) = delete;
  IdpCache& operator=(const IdpCache&) = delete;

  // GetOrCreate returns a copy of the key's value and whether the entry
  // already existed; on the first call for the key it runs `fill`. An empty
  // `fill` throws std::bad_function_call and, like any fill that throws,
  // leaves no entry.
  std::pair<Value, bool> GetOrCreate(const Key& key, const std::function<Value()>& fill) {
    std::unique_lock<std::mutex> cache_lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
      const std::shared_ptr<Entry> entry = found->second;
      std::unique_lock<std::mutex> entry_lock(entry->mutex);
      if (!entry->abandoned) return {*entry->value, true};
      // The fill we waited for threw; this caller fills in its place.
      entries_.erase(found);
    }
    const auto entry = std::make_shared<Entry>();
    entries_.emplace(key, entry);
    std::unique_lock<std::mutex> entry_lock(entry->mutex);
    cache_lock.unlock();
    try {
      if (!fill) throw std::bad_function_call();
      entry->value.emplace(fill());
    } catch (...) {
      entry->abandoned = true;
      entry_lock.unlock();
      std::lock_guard<std::mutex> relock(mutex_);
      const auto again = entries_.find(key);
      if (again != entries_.end() && again->second == entry) entries_.erase(again);
      throw;
    }
    return {*entry->value, false};
  }

  // Size counts the entries, those being filled included.
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<Entry>> entries_;  // guarded by mutex_
};

}  // namespace idp_internal
}  // namespace halcyx
