// The tasks through which worker code reaches the host's secret store:
// storing a device key (and, for an ephemeral one, keeping the list of saved
// ephemeral device keys under "UEDKS"), storing, reading and deleting one
// value. They belong to no particular meeting, so no meeting's shutdown
// stops them, and they reach the store through the manager's wrapper, which
// puts "dev-" in front of every name in development mode.
//
// The writing tasks are flushable: a device key posted but still queued
// when the manager shuts down reaches the store in the shutdown flush
// instead of being lost. The read is not: its waiter sees the broken
// promise.
//
// The list is read, changed and written without a lock: all secret-store
// tasks run one after another on the main thread.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/task.h"
#include "foundation/context.h"
#include "foundation/records.h"

namespace halcyx {

class Manager;

// SecretStoreSetDeviceKeyTask stores a serialised device key under `key`.
// For an ephemeral key it then adds `key` (without any "dev-") to the list
// of saved ephemeral device keys: a name already listed leaves the list
// unwritten; when the list reaches 51 names its 25 oldest are deleted from
// the store, in list order, and dropped. A failed Set of the key or Get of
// the list fails the task; a list that does not parse is logged at level 4
// ("failed to get saved ephemeral keys: " + the error) and rebuilt from
// `key`; any later failure of the list update is logged the same way and
// the task still succeeds. Fails with InternalError code 1 when the input
// has no ISecretStore. The value is wiped when the task is destroyed.
class SecretStoreSetDeviceKeyTask : public MeetingTask {
 public:
  SecretStoreSetDeviceKeyTask(const std::string& key, const UserID& uid,
                              const std::string& hardware_id, const std::vector<uint8_t>& value,
                              bool ephemeral);
  // This form takes the value over, so that a key in the clear is not
  // copied on its way into the task.
  SecretStoreSetDeviceKeyTask(const std::string& key, const UserID& uid,
                              const std::string& hardware_id, std::vector<uint8_t>&& value,
                              bool ephemeral);
  ~SecretStoreSetDeviceKeyTask() override;

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "SecretStoreSetDeviceKeyTask"; }
  bool IsFlushable() const override { return true; }

  // The user and device the key belongs to; the run does not need them.
  const UserID& Uid() const { return uid_; }
  const std::string& HardwareId() const { return hardware_id_; }

 private:
  void updateSavedEphemeralKeys(ISecretStore& store, const TaskInput& input);

  std::string key_;
  UserID uid_;
  std::string hardware_id_;
  std::vector<uint8_t> value_;
  bool ephemeral_;
};

// SecretStoreSetTask stores one value; a failure of the store fails the
// task. Fails with InternalError code 1 when the input has no ISecretStore.
// The value is wiped when the task is destroyed.
class SecretStoreSetTask : public MeetingTask {
 public:
  SecretStoreSetTask(const std::string& key, const std::vector<uint8_t>& value);
  ~SecretStoreSetTask() override;

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "SecretStoreSetTask"; }
  bool IsFlushable() const override { return true; }

 private:
  std::string key_;
  std::vector<uint8_t> value_;
};

// SecretStoreDeleteTask deletes one value; a failure of the store fails the
// task. Fails with InternalError code 1 when the input has no ISecretStore.
class SecretStoreDeleteTask : public MeetingTask {
 public:
  explicit SecretStoreDeleteTask(const std::string& key);

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "SecretStoreDeleteTask"; }
  bool IsFlushable() const override { return true; }

 private:
  std::string key_;
};

// SecretStoreGetTask reads one value and hands it, or the failure, to its
// promise; its Run fails only when the promise cannot take the failure. A
// failed run makes the manager keep the task for its task delay.
class SecretStoreGetTask : public MeetingTask {
 public:
  // Result is what the store gave; `found` is true exactly when `value` is
  // not empty.
  struct Result {
    std::vector<uint8_t> value;
    bool found = false;
  };

  SecretStoreGetTask(const std::string& key, std::promise<Result> promise);

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "SecretStoreGetTask"; }
  bool DelayDeallocate() override { return failed_; }

  // RunSync reads `key` from any thread into `*value` (replacing what it
  // held) and returns whether a value is stored. A main-thread context reads
  // at once and never waits; any other pushes the read (a refusal of the
  // manager passes to the caller) and waits on the steady clock for the
  // manager's host read time-out (5 s), then throws InternalError code 1,
  // reason 87, "SecretStoreGet timed out". A host Get that answers false
  // throws InternalError code 1, reason 88, "failed to access secret
  // store"; a host Get that throws passes its exception on; a read dropped
  // unrun at the shutdown flush gives std::future_error. `*value` is left
  // alone on every failure.
  static bool RunSync(Manager& manager, const std::shared_ptr<Context>& ctx, const std::string& key,
                      std::vector<uint8_t>& value);

 private:
  std::string key_;
  std::promise<Result> promise_;
  bool failed_ = false;
};

}  // namespace halcyx
