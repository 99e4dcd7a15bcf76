/*
 * Carries reads, writes and deletes of the host's secret store as tasks. The writing and deleting
 * tasks let an exception from the store leave Run, which fails the task, while the reading task
 * catches it and passes it on through a promise. RunSync joins both ends of a read: it makes the
 * promise, sends it off inside a task and awaits the future. Storing an ephemeral device key has a
 * second step, which updates a stored list of such keys and deletes the old ones that fall off it.
 */
#include "core/secret_store_tasks.h"

#include <exception>
#include <optional>
#include <utility>

#include "core/manager.h"
#include "core/task_helpers.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/proto_bytes.h"
#include "protocol/local_records/saved_ephemeral_keys.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

namespace {

constexpr int32_t kSecretStoreGetTimedOut = 87;
constexpr int32_t kSecretStoreAccess = 88;
constexpr char kSecretStore[] = "ISecretStore";

// Without a log callback the line is dropped, so callers need no check of their own.
void logError(const TaskInput& input, const std::string& line) {
  if (input.app_common != nullptr) input.app_common->OnHalcyxLog(line, LogLevel::kError);
}

}  // namespace

// --- storing a device key ----------------------------------------------------------

SecretStoreSetDeviceKeyTask::SecretStoreSetDeviceKeyTask(const std::string& key, const UserID& uid,
                                                         const std::string& hardware_id,
                                                         const std::vector<uint8_t>& value,
                                                         bool ephemeral)
    : MeetingTask(NoParticularMeeting{}),
      key_(key),
      uid_(uid),
      hardware_id_(hardware_id),
      value_(value),
      ephemeral_(ephemeral) {}

SecretStoreSetDeviceKeyTask::SecretStoreSetDeviceKeyTask(const std::string& key, const UserID& uid,
                                                         const std::string& hardware_id,
                                                         std::vector<uint8_t>&& value,
                                                         bool ephemeral)
    : MeetingTask(NoParticularMeeting{}),
      key_(key),
      uid_(uid),
      hardware_id_(hardware_id),
      value_(std::move(value)),
      ephemeral_(ephemeral) {}

// Runs for a task dropped from the queue as well, so the key bytes are cleared whether or not they
// were ever stored.
SecretStoreSetDeviceKeyTask::~SecretStoreSetDeviceKeyTask() { tarnik::wipe_bytes(&value_); }

std::vector<std::unique_ptr<Task>> SecretStoreSetDeviceKeyTask::Run(const TaskInput& input) {
  if (isMeetingShutDown(input)) return {};
  ISecretStore& store = RequireInput(input.secret_store, Printf(), kSecretStore);
  // The key goes in before the list is touched: if this Set throws, the list does not gain a name
  // that has no stored value.
  store.Set(key_, value_);
  if (ephemeral_) updateSavedEphemeralKeys(store, input);
  return {};
}

void SecretStoreSetDeviceKeyTask::updateSavedEphemeralKeys(ISecretStore& store,
                                                           const TaskInput& input) {
  // A failed read of the list fails the task; the key itself is stored.
  std::vector<uint8_t> stored;
  const bool found = store.Get(constants::kSecretStoreKeySavedEphemeralDeviceKeys, &stored);
  try {
    // A read that found nothing is the empty list.
    const std::optional<std::string> list =
        found ? std::optional<std::string>(bytesToProtoBytes(stored)) : std::nullopt;
    // The list holds `key_` as given, without a development prefix. The Delete calls below pass
    // listed names back through the same wrapper, which adds the prefix itself; a prefixed name in
    // the list would get it twice.
    const local_records::SavedEphemeralKeysUpdate update =
        local_records::AddSavedEphemeralDeviceKey(list, key_);
    // No return here: a list that failed to parse can come with both an error and a rebuilt value,
    // which still has to be written below.
    if (update.error) logError(input, *update.error);
    // Old keys are deleted before the shortened list is written. If a Delete throws, the stored
    // list still names them, so a later update can prune them again. With 50 names stored, a new
    // one makes 51; 25 are deleted here and the list written next holds 26.
    for (const std::string& old : update.pruned) store.Delete(old);
    // No value means that the name was already listed and the stored list can stay as it is.
    if (update.value) {
      store.Set(constants::kSecretStoreKeySavedEphemeralDeviceKeys,
                protoBytesToBytes(*update.value));
    }
  } catch (const std::exception& e) {
    // The key is stored; a list that cannot be kept only costs the bound.
    logError(input, std::string(local_records::kSavedEphemeralKeysErrorPrefix) + e.what());
  }
}

// --- storing and deleting one value -----------------------------------------------

SecretStoreSetTask::SecretStoreSetTask(const std::string& key, const std::vector<uint8_t>& value)
    : MeetingTask(NoParticularMeeting{}), key_(key), value_(value) {}

SecretStoreSetTask::~SecretStoreSetTask() { tarnik::wipe_bytes(&value_); }

std::vector<std::unique_ptr<Task>> SecretStoreSetTask::Run(const TaskInput& input) {
  // Does not stop this task in practice, since a task of no particular meeting gets false here.
  if (isMeetingShutDown(input)) return {};
  RequireInput(input.secret_store, Printf(), kSecretStore).Set(key_, value_);
  return {};
}

SecretStoreDeleteTask::SecretStoreDeleteTask(const std::string& key)
    : MeetingTask(NoParticularMeeting{}), key_(key) {}

std::vector<std::unique_ptr<Task>> SecretStoreDeleteTask::Run(const TaskInput& input) {
  if (isMeetingShutDown(input)) return {};
  RequireInput(input.secret_store, Printf(), kSecretStore).Delete(key_);
  return {};
}

// --- reading one value --------------------------------------------------------------

SecretStoreGetTask::SecretStoreGetTask(const std::string& key, std::promise<Result> promise)
    : MeetingTask(NoParticularMeeting{}), key_(key), promise_(std::move(promise)) {}

std::vector<std::unique_ptr<Task>> SecretStoreGetTask::Run(const TaskInput& input) {
  // Everything that can fail sits inside the try, because the waiter learns of a failure only
  // through the promise.
  try {
    thrownOnMeetingShutDown(input, Printf());
    ISecretStore& store = RequireInput(input.secret_store, Printf(), kSecretStore);
    Result result;
    // A false answer counts as a failed read, not as a missing value; a missing one shows as true
    // with `value` left empty. Bytes the store may have written before failing are wiped, as the
    // throw destroys `result`.
    if (!store.Get(key_, &result.value)) {
      tarnik::wipe_bytes(&result.value);
      throw InternalError(1, "failed to access secret store", kSecretStoreAccess);
    }
    result.found = !result.value.empty();
    // Moving hands the buffer itself to the waiter, so no second copy of the secret is left behind
    // here.
    promise_.set_value(std::move(result));
  } catch (...) {
    // Set before the promise is touched, so the flag holds even if set_exception throws.
    failed_ = true;
    promise_.set_exception(std::current_exception());
  }
  return {};
}

bool SecretStoreGetTask::RunSync(Manager& manager, const std::shared_ptr<Context>& ctx,
                                 const std::string& key, std::vector<uint8_t>& value) {
  std::promise<Result> promise;
  // The future has to be taken first: once the promise has moved into the task, this local one has
  // no shared state.
  std::future<Result> future = promise.get_future();
  Result result =
      RunAndAwait(manager, ctx, std::make_unique<SecretStoreGetTask>(key, std::move(promise)),
                  future, "SecretStoreGet timed out", kSecretStoreGetTimedOut);
  // Reached only after a successful read, which is why a failure leaves the caller's `value`
  // alone. A read that found nothing does replace it, with an empty vector.
  value = std::move(result.value);
  return result.found;
}

}  // namespace halcyx
