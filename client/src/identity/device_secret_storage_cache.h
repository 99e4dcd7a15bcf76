// The process-lifetime cache of a user's device key: a later set-up of the
// same user on the same hardware, while the host keeps the library loaded,
// finds the key without the secret store or the key server. Only a cache:
// a missing record is never an error.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "foundation/context.h"
#include "foundation/records.h"
#include "keys/device_key.h"
#include "keys/device_secrets.h"
#include "tarnik/cpp/secret_buffer.h"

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

// removeEveryFlagVariant removes the user's records on `hardware_id` under
// all four combinations of the anonymous and ephemeral flags: forgetting a
// user on a device forgets them all. Throws what Remove throws; the records
// removed before it stay removed.
void removeEveryFlagVariant(IDeviceSecretStorageCache& cache, const std::shared_ptr<Context>& ctx,
                            const UserID& uid, const std::string& hardware_id);

// sealDeviceSecretRecord seals the record bytes `plain` stored under `name`
// (bound seal, context "Halcyx-1-ClientOnly-Seal-DeviceSecretCache",
// associated value SHA-256 of the name) under this load's key, made from
// the random source on first use. Throws CryptoException when the random
// source or the seal fails.
std::vector<uint8_t> sealDeviceSecretRecord(const std::string& name, tarnik::ByteSpan plain);
// openDeviceSecretRecord opens what sealDeviceSecretRecord made for `name`;
// nothing when the bytes do not open under this load's key and that name.
std::optional<tarnik::SecretBuffer> openDeviceSecretRecord(const std::string& name,
                                                           tarnik::ByteSpan sealed);

// MemoryStoreDeviceSecretStorageCache keeps the records in the host's
// in-memory store through the host adapter, which it does not own. No lock
// of its own: the adapter runs store calls at once on the host's main
// thread and queues writes and deletes from other threads.
//
// The host's store never sees a key in the clear: each record is sealed
// (the crypto layer's bound seal, bound to the record's name) under a
// random key that the library makes on first use and keeps only in its own
// memory for as long as it is loaded. An engine restarted in the same load
// finds its records; a record that does not open (sealed in an earlier
// load, or altered) reads as absent.
class MemoryStoreDeviceSecretStorageCache : public IDeviceSecretStorageCache {
 public:
  explicit MemoryStoreDeviceSecretStorageCache(VexoAppAdapter* adapter);
  ~MemoryStoreDeviceSecretStorageCache() override;

  // Add seals the record and hands it to the adapter's MemoryStoreSet.
  // Throws what sealing or the adapter throws.
  void Add(const std::shared_ptr<Context>& ctx, const UserID& uid, const std::string& hardware_id,
           const InitUserPersistentAuthOptions& options, const DeviceKey& key,
           const HXDeviceID& device_id) override;
  // Get reads the record with MemoryStoreGet (no meeting) and opens it.
  // Absent, or not opening: nothing. A record that opens but does not parse
  // throws ProtobufParseException 6001 naming client.DeviceSecretStorage;
  // the adapter's failures (time-out, refused context, shutdown) pass on.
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

// LocalDeviceSecretStorageCache keeps the same records, under the same
// names, in a map of its own process memory (the records in wiping
// buffers). One mutex serialises every operation, Get's parsing included.
class LocalDeviceSecretStorageCache : public IDeviceSecretStorageCache {
 public:
  LocalDeviceSecretStorageCache();
  ~LocalDeviceSecretStorageCache() override;

  void Add(const std::shared_ptr<Context>& ctx, const UserID& uid, const std::string& hardware_id,
           const InitUserPersistentAuthOptions& options, const DeviceKey& key,
           const HXDeviceID& device_id) override;
  // Get returns nothing for an absent record; a stored record that does not
  // parse throws ProtobufParseException 6001.
  std::optional<DeviceSecrets> Get(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                   const std::string& hardware_id,
                                   const InitUserPersistentAuthOptions& options) override;
  void Remove(const std::shared_ptr<Context>& ctx, const UserID& uid,
              const std::string& hardware_id,
              const InitUserPersistentAuthOptions& options) override;
  // Clear forgets every record.
  void Clear();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, tarnik::SecretBuffer> records_;  // guarded by mutex_
};

}  // namespace halcyx
