// The process-lifetime cache of a user's device key: a later set-up of the
// same user on the same hardware, while the host keeps the library loaded,
// finds the key without the secret store or the key server. Only a cache:
// a missing record is never an error.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/context.h"
#include "foundation/records.h"
#include "keys/device_key.h"
#include "keys/device_secrets.h"

namespace halcyx {

class VexoAppAdapter;

// IDeviceSecretStorageCache keeps one device-secret record per user,
// hardware identifier and the options' anonymous and ephemeral flags.
class IDeviceSecretStorageCache {
 public:
  virtual ~IDeviceSecretStorageCache();
  // Add stores `key` and `device_id` under the record's name, replacing an
  // earlier record.
  virtual void Add(const std::shared_ptr<Context>& ctx, const UserID& uid,
                   const std::string& hardware_id, const InitUserPersistentAuthOptions& options,
                   const DeviceKey& key, const HXDeviceID& device_id) = 0;
  // Get returns the record, or nothing when none is stored.
  virtual std::optional<DeviceSecrets> Get(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                           const std::string& hardware_id,
                                           const InitUserPersistentAuthOptions& options) = 0;
  // Remove forgets the record; an absent one is ignored.
  virtual void Remove(const std::shared_ptr<Context>& ctx, const UserID& uid,
                      const std::string& hardware_id,
                      const InitUserPersistentAuthOptions& options) = 0;
};

// deviceSecretCacheName returns the record's name: "dkc_", the user, "_",
// the hardware identifier, "_", the anonymous flag, "_", the ephemeral flag
// (each "true" or "false"). "%" and "_" inside the two identifiers are
// written "%25" and "%5F", so that no two users or devices share a name
// ("a_b" on "c" and "a" on "b_c" differ) while plain identifiers keep the
// plain form ("dkc_u1_hw1_false_false"). Never fails.
std::string deviceSecretCacheName(const UserID& uid, const std::string& hardware_id,
                                  const InitUserPersistentAuthOptions& options);

// MemoryStoreDeviceSecretStorageCache keeps the records in the host's
// in-memory store through the host adapter, which it does not own. No lock
// of its own: the adapter runs store calls at once on the host's main
// thread and queues writes and deletes from other threads.
class MemoryStoreDeviceSecretStorageCache : public IDeviceSecretStorageCache {
 public:
  explicit MemoryStoreDeviceSecretStorageCache(VexoAppAdapter* adapter);
  ~MemoryStoreDeviceSecretStorageCache() override;

  // Add is not built yet: it throws InternalError code 1 naming "Add".
  void Add(const std::shared_ptr<Context>& ctx, const UserID& uid, const std::string& hardware_id,
           const InitUserPersistentAuthOptions& options, const DeviceKey& key,
           const HXDeviceID& device_id) override;
  // Get is not built yet: it throws InternalError code 1 naming "Get".
  std::optional<DeviceSecrets> Get(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                   const std::string& hardware_id,
                                   const InitUserPersistentAuthOptions& options) override;
  // Remove deletes the record's name from the memory store. Throws what the
  // adapter's MemoryStoreDelete throws.
  void Remove(const std::shared_ptr<Context>& ctx, const UserID& uid,
              const std::string& hardware_id,
              const InitUserPersistentAuthOptions& options) override;

 private:
  VexoAppAdapter* adapter_;
};

}  // namespace halcyx
