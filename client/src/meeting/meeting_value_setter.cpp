/*
 * Writes meeting values through the app adapter, either waiting for the host to echo them or not.
 * In the acknowledging setter the blocking calls narrow down to setMeetingValues, which files one
 * promise per value in pending_, sends the writes and waits on the futures. OnMeetingValueChanged
 * fulfils the promise whose meeting, key and value match, and Shutdown fails those still waiting;
 * both share mutex_ with the registration and the cleanup. The async calls send without filing
 * anything. The dummy setter forwards its writes and reports success without an echo.
 */
#include "meeting/meeting_value_setter.h"

#include <stdexcept>
#include <utility>

#include "core/vexo_app_adapter.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/scope_exit.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {
namespace {

constexpr int32_t kDuplicateKeyReason = 89;

}  // namespace

AckingMeetingValueSetter::AckingMeetingValueSetter(VexoAppAdapter* va, ILogger* logger)
    : LabelingLogger(logger, "AckingMeetingValueSetter"), va_(va) {}

void AckingMeetingValueSetter::SetMeetingValue(const std::shared_ptr<Context>& ctx,
                                               const MeetingDesc& desc, const std::string& key,
                                               const std::vector<uint8_t>& value) {
  // The empty old value makes this a plain write, not conditional on what the store holds.
  SetMeetingValue(ctx, desc, key, value, {}, default_timeout_);
}

void AckingMeetingValueSetter::SetMeetingValue(const std::shared_ptr<Context>& ctx,
                                               const MeetingDesc& desc, const std::string& key,
                                               const std::vector<uint8_t>& value,
                                               const std::vector<uint8_t>& old_value,
                                               std::chrono::seconds timeout) {
  SetMeetingValues(ctx, desc, {OutboundMeetingValue(key, value, old_value, timeout)});
}

bool AckingMeetingValueSetter::SetMeetingValues(const std::shared_ptr<Context>& ctx,
                                                const MeetingDesc& desc,
                                                const std::vector<OutboundMeetingValue>& values) {
  // False means that an echo did not come in time or that the setter was already shut down. A
  // Shutdown during the wait surfaces as SetterShutdownError from the future instead.
  if (!setMeetingValues(ctx, desc, values)) throw SetMeetingValueException();
  return true;
}

// The value's hash is part of the key, so an echo of another value under the same meeting key does
// not complete the wait. The old value is not: two writes of the same new value share one entry
// name even when their conditions differ.
std::string AckingMeetingValueSetter::pendingKey(const MeetingDesc& desc, const std::string& key,
                                                 const std::vector<uint8_t>& value) {
  const tarnik::Hash32 hash = tarnik::sha256::sha256(value);
  return desc.mid + key + hexEncode(std::vector<uint8_t>(hash.begin(), hash.end()));
}

bool AckingMeetingValueSetter::setMeetingValues(const std::shared_ptr<Context>& ctx,
                                                const MeetingDesc& desc,
                                                const std::vector<OutboundMeetingValue>& values) {
  // The echo arrives on the host's main thread, so a wait on that thread would hold up the very
  // call that ends it.
  RequireWorkerThread(ctx, "setMeetingValues", __LINE__);
  const size_t n = values.size();
  // Reserved to their final size so that the table's pointers to the
  // promises stay valid while entries are added.
  std::vector<std::promise<bool>> promises;
  std::vector<std::future<bool>> futures;
  std::vector<std::string> keys;
  std::vector<std::chrono::seconds> timeouts;
  promises.reserve(n);
  futures.reserve(n);
  keys.reserve(n);
  timeouts.reserve(n);
  // Counts the entries really filed, which can be fewer than the promises made. If the third value
  // is a duplicate, three promises exist but registered is 2, and the cleanup looks at the first
  // two only.
  size_t registered = 0;
  // Declared after the promises, so it runs while they exist. It removes
  // only entries that point to this call's promises: an entry of another
  // call under a key this call found taken stays.
  const ScopeExit cleanup([&] {
    // Taking the lock here also waits out an echo or Shutdown that is still using one of the
    // promises, before they are destroyed.
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < registered; ++i) {
      const auto it = pending_.find(keys[i]);
      // Once an echo has erased this call's entry, another call may file the same key; the pointer
      // comparison tells the two apart.
      if (it != pending_.end() && it->second == &promises[i]) pending_.erase(it);
    }
  });

  // The values are hashed before the lock is taken, so this work does not delay an echo that needs
  // mutex_.
  for (const auto& v : values) {
    keys.push_back(pendingKey(desc, v.get_key(), v.get_value()));
    timeouts.push_back(v.get_timeout());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the same lock as the registration: either this call sees the flag, or Shutdown
    // sees all of this call's entries and fails them.
    if (shut_down_) return false;
    for (size_t i = 0; i < n; ++i) {
      promises.emplace_back();
      // Taken now, so that the waits below touch only the futures while
      // the echo and Shutdown use the promises.
      futures.push_back(promises.back().get_future());
      // This catches a key awaited by another call as well as a repeat within the batch. The throw
      // comes before any write is sent, and the cleanup takes back the entries filed so far.
      if (pending_.count(keys[i]) != 0) {
        throw InternalError(1, "duplicate key found for setMeetingValues", kDuplicateKeyReason);
      }
      pending_.emplace(keys[i], &promises[i]);
      ++registered;
    }
  }

  // Every value is registered before the first write leaves, so an echo
  // that comes at once finds its entry.
  makeSetCall(ctx, desc, values);

  const int64_t unit_ns = timeout_unit_ns_.load();
  for (size_t i = 0; i < n; ++i) {
    // Each value's time starts when its turn comes, not when it was written. Two values with a
    // timeout of 5 can therefore take up to 10 units together, while one already echoed passes at
    // once.
    const auto deadline = SteadyDeadline(std::chrono::steady_clock::now(),
                                         SaturatingMul(timeouts[i].count(), unit_ns));
    // The remaining values are not waited for, though all the writes have been sent and may still
    // take effect. The cleanup drops their entries, so a late echo finds nothing.
    if (futures[i].wait_until(deadline) != std::future_status::ready) return false;
    futures[i].get();  // rethrows the failure Shutdown stored
  }
  return true;
}

void AckingMeetingValueSetter::makeSetCall(const std::shared_ptr<Context>& ctx,
                                           const MeetingDesc& desc,
                                           const std::vector<OutboundMeetingValue>& values) {
  // Writes go out in list order, and an exception from one leaves the earlier ones sent.
  for (const auto& v : values) {
    va_->SetMeetingValue(ctx, desc, v.get_key(), v.get_value(), v.get_old_value());
  }
}

void AckingMeetingValueSetter::SetMeetingValueAsync(const std::shared_ptr<Context>& ctx,
                                                    const MeetingDesc& desc, const std::string& key,
                                                    const std::vector<uint8_t>& value,
                                                    const std::vector<uint8_t>& old_value) {
  // The timeout only fills the field; makeSetCall does not read it, and a lost write goes
  // unreported.
  makeSetCall(ctx, desc, {OutboundMeetingValue(key, value, old_value, default_timeout_)});
}

void AckingMeetingValueSetter::SetMeetingValueAsync(const std::shared_ptr<Context>& ctx,
                                                    const MeetingDesc& desc, const std::string& key,
                                                    const std::vector<uint8_t>& value) {
  SetMeetingValueAsync(ctx, desc, key, value, {});
}

void AckingMeetingValueSetter::SetMeetingValuesAsync(
    const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
    const std::vector<OutboundMeetingValue>& values) {
  makeSetCall(ctx, desc, values);
}

void AckingMeetingValueSetter::OnMeetingValueChanged(const std::shared_ptr<Context>& /*ctx*/,
                                                     const MeetingDesc& desc,
                                                     const std::string& key,
                                                     const std::vector<uint8_t>& value) {
  // Held until the entry is erased, so the waiter, whose cleanup needs this lock, cannot destroy
  // the promise while set_value runs.
  std::lock_guard<std::mutex> lock(mutex_);
  // After Shutdown every awaited promise already holds its failure, and
  // setting it again would throw on the host's main thread.
  if (shut_down_ || pending_.empty()) return;
  const auto it = pending_.find(pendingKey(desc, key, value));
  if (it == pending_.end()) return;
  it->second->set_value(true);
  // Erasing the entry makes a repeated echo harmless: a second set_value on the same promise would
  // throw.
  pending_.erase(it);
}

void AckingMeetingValueSetter::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second pass could meet entries whose waiters have not left yet, and set_exception throws on
  // a promise that already holds a result.
  if (shut_down_) return;
  shut_down_ = true;
  // The entries stay: each waiter removes its own as it leaves.
  for (const auto& entry : pending_) {
    entry.second->set_exception(
        std::make_exception_ptr(SetterShutdownError()));
  }
}

// --- DummyMeetingValueSetter ---------------------------------------------------

DummyMeetingValueSetter::DummyMeetingValueSetter(VexoAppAdapter* va) : va_(va) {}

void DummyMeetingValueSetter::SetMeetingValue(const std::shared_ptr<Context>& ctx,
                                              const MeetingDesc& desc, const std::string& key,
                                              const std::vector<uint8_t>& value) {
  va_->SetMeetingValue(ctx, desc, key, value, {});
}

void DummyMeetingValueSetter::SetMeetingValue(const std::shared_ptr<Context>& ctx,
                                              const MeetingDesc& desc, const std::string& key,
                                              const std::vector<uint8_t>& value,
                                              const std::vector<uint8_t>& old_value,
                                              std::chrono::seconds /*timeout*/) {
  va_->SetMeetingValue(ctx, desc, key, value, old_value);
}

// True says only that the writes were handed to the adapter, not that the store took them.
bool DummyMeetingValueSetter::SetMeetingValues(const std::shared_ptr<Context>& ctx,
                                               const MeetingDesc& desc,
                                               const std::vector<OutboundMeetingValue>& values) {
  SetMeetingValuesAsync(ctx, desc, values);
  return true;
}

void DummyMeetingValueSetter::SetMeetingValueAsync(const std::shared_ptr<Context>& ctx,
                                                   const MeetingDesc& desc, const std::string& key,
                                                   const std::vector<uint8_t>& value,
                                                   const std::vector<uint8_t>& old_value) {
  va_->SetMeetingValue(ctx, desc, key, value, old_value);
}

void DummyMeetingValueSetter::SetMeetingValueAsync(const std::shared_ptr<Context>& ctx,
                                                   const MeetingDesc& desc, const std::string& key,
                                                   const std::vector<uint8_t>& value) {
  va_->SetMeetingValue(ctx, desc, key, value, {});
}

void DummyMeetingValueSetter::SetMeetingValuesAsync(
    const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
    const std::vector<OutboundMeetingValue>& values) {
  for (const auto& v : values) {
    va_->SetMeetingValue(ctx, desc, v.get_key(), v.get_value(), v.get_old_value());
  }
}

// Nothing is filed for an echo to complete, so changes are ignored.
void DummyMeetingValueSetter::OnMeetingValueChanged(const std::shared_ptr<Context>& /*ctx*/,
                                                    const MeetingDesc& /*desc*/,
                                                    const std::string& /*key*/,
                                                    const std::vector<uint8_t>& /*value*/) {}

void DummyMeetingValueSetter::Shutdown() {}

}  // namespace halcyx
