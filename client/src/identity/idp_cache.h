// The fill-once memo of the identity-provider manager: one value per key,
// made by the first caller that asks for it and kept for the cache's
// lifetime, or for the time its keep rule gives it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "foundation/clock.h"

namespace halcyx {
namespace idp_internal {

// IdpCache keeps, per key, the value its fill made. The fill of a key runs
// once while threads that ask for the same key meanwhile wait for it and
// then receive the same value. A waiter waits on its key's entry alone,
// with the cache lock released, so a look-up of any other key never waits
// for a fill that is not its own. No two locks are ever held at once; a
// fill runs with no lock held and must not use the cache.
//
// A fill that throws leaves nothing behind: its exception reaches the
// caller whose fill it was, and the next caller of the key (one that was
// waiting included) runs a fill of its own. Fills report definite failures
// as values and throw only what must not be remembered (a cancellation, a
// time-out, a transport failure).
//
// A value is kept for good unless the keep rule given at construction
// limits it: a value it gives a time is filled again by the first look-up
// that comes that long (on the monotonic time of `now`) after it was made.
template <typename Key, typename Value>
class IdpCache {
 public:
  // KeepFor returns how long a value may be served, in nanoseconds, or
  // nullopt for as long as the cache lives.
  using KeepFor = std::function<std::optional<int64_t>(const Value&)>;

  struct Entry {
    enum class State { kFilling, kFilled, kAbandoned };
    std::mutex mutex;
    std::condition_variable settled;     // notified when state leaves kFilling
    State state = State::kFilling;       // guarded by mutex
    std::optional<Value> value;          // guarded by mutex; set with kFilled
    std::optional<int64_t> stale_at_ns;  // guarded by mutex; monotonic
  };

  // IdpCache with no keep rule keeps every value for its lifetime; with
  // one, `now` gives the monotonic time in nanoseconds.
  IdpCache() { entries_.max_load_factor(1.0f); }
  IdpCache(std::function<int64_t()> now, KeepFor keep_for)
      : now_(std::move(now)), keep_for_(std::move(keep_for)) {
    entries_.max_load_factor(1.0f);
  }
  virtual ~IdpCache() = default;
  IdpCache(const IdpCache&) = delete;
  IdpCache& operator=(const IdpCache&) = delete;

  // GetOrCreate returns a copy of the key's value and whether the entry
  // already existed; when there is none (or it went stale) it runs `fill`.
  // An empty `fill` throws std::bad_function_call and, like any fill that
  // throws, leaves no entry.
  std::pair<Value, bool> GetOrCreate(const Key& key, const std::function<Value()>& fill) {
    std::shared_ptr<Entry> entry;
    {
      std::unique_lock<std::mutex> cache_lock(mutex_);
      for (;;) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) break;
        const std::shared_ptr<Entry> existing = found->second;
        cache_lock.unlock();
        {
          std::unique_lock<std::mutex> entry_lock(existing->mutex);
          existing->settled.wait(entry_lock,
                                 [&] { return existing->state != Entry::State::kFilling; });
          if (existing->state == Entry::State::kFilled && !staleLocked(*existing)) {
            return {*existing->value, true};
          }
        }
        // The fill we waited for threw, or its value went stale: this
        // caller fills in its place unless another one already does.
        cache_lock.lock();
        const auto again = entries_.find(key);
        if (again != entries_.end() && again->second == existing) {
          entries_.erase(again);
          break;
        }
      }
      entry = std::make_shared<Entry>();
      entries_.emplace(key, entry);
    }
    try {
      if (!fill) throw std::bad_function_call();
      Value made = fill();
      std::optional<int64_t> stale_at;
      if (keep_for_) {
        if (const std::optional<int64_t> keep = keep_for_(made)) {
          stale_at = SaturatingAdd(now_(), *keep);
        }
      }
      std::lock_guard<std::mutex> entry_lock(entry->mutex);
      entry->value.emplace(std::move(made));
      entry->stale_at_ns = stale_at;
      entry->state = Entry::State::kFilled;
      entry->settled.notify_all();
      return {*entry->value, false};
    } catch (...) {
      {
        std::lock_guard<std::mutex> entry_lock(entry->mutex);
        entry->state = Entry::State::kAbandoned;
        entry->settled.notify_all();
      }
      std::lock_guard<std::mutex> relock(mutex_);
      const auto again = entries_.find(key);
      if (again != entries_.end() && again->second == entry) entries_.erase(again);
      throw;
    }
  }

  // Size counts the entries, those being filled and stale ones included.
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  bool staleLocked(const Entry& entry) const {
    return entry.stale_at_ns && now_() >= *entry.stale_at_ns;
  }

  const std::function<int64_t()> now_;
  const KeepFor keep_for_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<Entry>> entries_;  // guarded by mutex_
};

}  // namespace idp_internal
}  // namespace halcyx
