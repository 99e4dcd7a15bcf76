// The host's persistent secret store (one per device) and in-memory store
// (one per host process): maps that record every call and can be told to
// fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host_interfaces.h"
#include "support/core/call_journal.h"
#include "support/core/secret_canary.h"

namespace halcyx {
namespace test {

// GetFault is what an injected fault makes a read answer.
enum class GetFault {
  kNotFound,  // answers false; the caller's buffer is left alone
  kThrow,     // throws std::runtime_error "<store>: injected failure of Get(<key>)"
  kCorrupt,   // answers true with every stored byte inverted (0xFF when none is stored)
};

// FakeStore is the map and the fault plan that both stores share. Every call
// of the library is recorded in the journal under the store's owner with
// its key, never its value ("Get(dev-seed)", "SetMemoryKV(k)"), and is
// checked against the main thread. Faults are looked up after the call is
// recorded: a fault for key "" matches every key, `times` -1 never runs out,
// and the oldest matching fault is used first. Safe from any thread; no
// callback runs under the store's lock.
class FakeStore {
 public:
  FakeStore(CallJournal* journal, std::string owner, std::string store_name);
  virtual ~FakeStore() = default;
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  // FailGet, FailSet and FailDelete inject a fault for the next `times`
  // calls on `key`. A failed write or delete throws std::runtime_error and
  // changes nothing.
  void FailGet(GetFault fault, const std::string& key = "", int times = -1);
  void FailSet(const std::string& key = "", int times = -1);
  void FailDelete(const std::string& key = "", int times = -1);
  // FailSetFor makes every write on `key` fail until `span` has passed on
  // the steady clock: a store that is unwritable for a while and then
  // recovers on its own.
  void FailSetFor(std::chrono::milliseconds span, const std::string& key = "");
  void ClearFaults();
  // InjectedFailures counts the calls an injected fault has failed so far.
  size_t InjectedFailures() const;

  // Put, Peek and Keys reach the map without recording or checks.
  void Put(const std::string& key, const std::vector<uint8_t>& value);
  std::optional<std::vector<uint8_t>> Peek(const std::string& key) const;
  std::vector<std::string> Keys() const;
  std::map<std::string, std::vector<uint8_t>> Contents() const;

  const std::string& Owner() const { return owner_; }

 protected:
  // Read answers `missing_found` with an empty value for a key not stored.
  bool read(const char* name, const std::string& key, std::vector<uint8_t>* value,
            bool missing_found);
  void write(const char* name, const std::string& key, const std::vector<uint8_t>& value);
  void erase(const char* name, const std::string& key);

 private:
  enum class Op { kGet, kSet, kDelete };
  struct Fault {
    Op op;
    GetFault get;
    std::string key;
    int times;
    // A fault with an end runs out then, whatever its `times`.
    std::optional<std::chrono::steady_clock::time_point> until;
  };

  void addFault(Fault fault);
  // takeFault consumes one use of the first fault that matches.
  std::optional<GetFault> takeFault(Op op, const std::string& key);
  [[noreturn]] void throwInjected(const char* name, const std::string& key) const;

  CallJournal* journal_;
  const std::string owner_;
  const std::string store_name_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<uint8_t>> values_;  // guarded by mutex_
  std::vector<Fault> faults_;                           // guarded by mutex_
  size_t injected_ = 0;                                 // guarded by mutex_
};

// FakeSecretStore is one device's secret store. A key that is not stored
// answers true with an empty value: to the library, false is a failed read.
// Watched by a canary, it registers every value of 8 bytes or more that the
// library stores, labelled "secret store <key>", so that secrets the library
// makes itself are looked for too.
class FakeSecretStore : public ISecretStore, public FakeStore {
 public:
  FakeSecretStore(CallJournal* journal, std::string owner)
      : FakeStore(journal, std::move(owner), "FakeSecretStore") {}

  // WatchWith names the canary (not owned; null: none).
  void WatchWith(SecretCanary* canary) { canary_ = canary; }

  void Set(const std::string& key, const std::vector<uint8_t>& value) override {
    write("Set", key, value);
    SecretCanary* canary = canary_;
    if (canary != nullptr && value.size() >= SecretCanary::kMinSecretSize) {
      canary->Register("secret store " + key, value);
    }
  }
  bool Get(const std::string& key, std::vector<uint8_t>* value) override {
    return read("Get", key, value, true);
  }
  void Delete(const std::string& key) override { erase("Delete", key); }

 private:
  std::atomic<SecretCanary*> canary_{nullptr};
};

// FakeMemoryStore is one host process's in-memory store: a key that is not
// stored answers false.
class FakeMemoryStore : public IMemoryStore, public FakeStore {
 public:
  FakeMemoryStore(CallJournal* journal, std::string owner)
      : FakeStore(journal, std::move(owner), "FakeMemoryStore") {}

  void SetMemoryKV(const std::string& key, const std::vector<uint8_t>& value) override {
    write("SetMemoryKV", key, value);
  }
  bool GetMemoryKV(const std::string& key, std::vector<uint8_t>* value) override {
    return read("GetMemoryKV", key, value, false);
  }
  void DeleteMemoryKV(const std::string& key) override { erase("DeleteMemoryKV", key); }
};

}  // namespace test
}  // namespace halcyx
