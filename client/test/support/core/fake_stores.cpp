/*
 * Keeps a map from keys to bytes behind one mutex and makes chosen calls on it fail. A library
 * call enters through read, write or erase, which journals it first, then asks takeFault whether a
 * planned fault applies, and only then touches the map. Tests plan faults with the Fail methods
 * and reach the map directly through Put, Peek, Keys and Contents, so their own accesses use up no
 * fault.
 */
#include "support/core/fake_stores.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace halcyx {
namespace test {

FakeStore::FakeStore(CallJournal* journal, std::string owner, std::string store_name)
    : journal_(journal), owner_(std::move(owner)), store_name_(std::move(store_name)) {}

void FakeStore::addFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FakeStore::FailGet(GetFault fault, const std::string& key, int times) {
  addFault(Fault{Op::kGet, fault, key, times, std::nullopt});
}

void FakeStore::FailSet(const std::string& key, int times) {
  // The read fault is only a filler here: write and erase look at whether takeFault returned
  // anything, not at which kind.
  addFault(Fault{Op::kSet, GetFault::kThrow, key, times, std::nullopt});
}

void FakeStore::FailDelete(const std::string& key, int times) {
  addFault(Fault{Op::kDelete, GetFault::kThrow, key, times, std::nullopt});
}

void FakeStore::FailSetFor(std::chrono::milliseconds span, const std::string& key) {
  // With -1 uses, only the deadline or ClearFaults ends this fault.
  addFault(Fault{Op::kSet, GetFault::kThrow, key, -1, std::chrono::steady_clock::now() + span});
}

size_t FakeStore::InjectedFailures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return injected_;
}

void FakeStore::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void FakeStore::Put(const std::string& key, const std::vector<uint8_t>& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}

std::optional<std::vector<uint8_t>> FakeStore::Peek(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeStore::Keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& kv : values_) keys.push_back(kv.first);
  return keys;
}

std::map<std::string, std::vector<uint8_t>> FakeStore::Contents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

std::optional<GetFault> FakeStore::takeFault(Op op, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Expired faults go first so that the loop below cannot pick one; a fault whose end equals `now`
  // already counts as expired.
  faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                               [&](const Fault& f) { return f.until && *f.until <= now; }),
                faults_.end());
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (!it->key.empty() && it->key != key) || it->times == 0) continue;
    // Copied out before the erase below, which invalidates the iterator.
    const GetFault fault = it->get;
    // With `times` 2, the first match leaves 1 and the second reaches 0 and removes the fault; a
    // negative count is left as it is.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    ++injected_;
    return fault;
  }
  return std::nullopt;
}

void FakeStore::throwInjected(const char* name, const std::string& key) const {
  throw std::runtime_error(store_name_ + ": injected failure of " + name + "(" + key + ")");
}

bool FakeStore::read(const char* name, const std::string& key, std::vector<uint8_t>* value,
                     bool missing_found) {
  journal_->Call(owner_, name, std::string(name) + "(" + key + ")");
  const auto fault = takeFault(Op::kGet, key);
  if (fault == GetFault::kThrow) throwInjected(name, key);
  if (fault == GetFault::kNotFound) return false;
  // Locked only now because takeFault locks the same non-recursive mutex itself.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(key);
  if (fault == GetFault::kCorrupt) {
    // A stored empty value has no bytes to invert, so it comes back empty, still with true.
    std::vector<uint8_t> bad = it == values_.end() ? std::vector<uint8_t>{0x00} : it->second;
    // The cast is needed because ~ works on int: 0x0F becomes 0xF0 once cut back to a byte.
    for (auto& b : bad) b = static_cast<uint8_t>(~b);
    *value = std::move(bad);
    return true;
  }
  if (it == values_.end()) {
    // Without `missing_found` the caller's buffer keeps what it held.
    if (missing_found) value->clear();
    return missing_found;
  }
  *value = it->second;
  return true;
}

void FakeStore::write(const char* name, const std::string& key, const std::vector<uint8_t>& value) {
  journal_->Call(owner_, name, std::string(name) + "(" + key + ")");
  if (takeFault(Op::kSet, key)) throwInjected(name, key);
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}

void FakeStore::erase(const char* name, const std::string& key) {
  journal_->Call(owner_, name, std::string(name) + "(" + key + ")");
  if (takeFault(Op::kDelete, key)) throwInjected(name, key);
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(key);
}

}  // namespace test
}  // namespace halcyx
