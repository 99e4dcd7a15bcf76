// The user's long-term device key: reused from the process's cache, else
// loaded from the host's secret store (sealed under a key only the key
// server keeps), else made, posted to the key server and stored.
#pragma once

#include <memory>

#include "core/global_context.h"
#include "core/user_services.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "identity/device_secret_storage_cache.h"

namespace halcyx {

// LegacyDeviceKeyPoster is a user's device-key poster. It keeps no key of
// its own: the key lives in the user's context, which outlives the poster,
// as does the cache; neither is owned. No lock of its own: set-ups run one
// at a time on the main object's worker thread, and the context guards the
// key.
//
// The secret store keeps the key under the "UDK1" name of the user, the
// hardware and the caller's anonymous and ephemeral flags. An ephemeral key
// is kept in the clear (its name is also listed under "UEDKS"); any other is
// the serialised key sealed with the bound seal (context
// "Halcyx-1-ClientOnly-KDF-SecretStore", associated value 32 zero bytes)
// under HKDF-SHA256 of the key's key-wrapping key (salt 32 zero bytes, info
// "Halcyx-1-ClientOnly-KDF-SecretStoreEncryptionKeyFromKWK"). The
// key-wrapping key is 32 random bytes made with the key and kept only by the
// key server, so the stored record alone does not open.
//
// The cache records sit under the caller's flags too, so an anonymous or
// ephemeral set-up never picks up a regular user's key.
class LegacyDeviceKeyPoster : public IDeviceKeyPoster, public Contextified, public LabelingLogger {
 public:
  LegacyDeviceKeyPoster(GlobalContext* gctx, IDeviceSecretStorageCache& cache);
  ~LegacyDeviceKeyPoster() override;

  // EnsureDeviceKey leaves a device key in the context: the one it holds
  // already (nothing is asked), else the cached one, else the stored one
  // opened with the key-wrapping key the key server serves, else a new key
  // once the key server has taken it. Off a worker context it throws
  // InternalError code 1, reason 65, and touches nothing.
  //
  // What the stored record cannot give is replaced: no record, a key server
  // without a key-wrapping key for the device (a 404 answer), a record that
  // does not open or holds a key of the old format, an ephemeral record
  // that does not parse. Every other failure propagates and leaves the
  // stored record as it was: a failed cache or secret-store read (reasons
  // 88 and 87, the host's own failure, a refusal at shutdown, a read
  // dropped at the shutdown flush) and a key-wrapping-key fetch that fails
  // otherwise (another HTTP answer, transport, deadline, cancellation, an
  // unreadable answer). Without a key-server client a new key is refused
  // with ClientException code 1, reason 63. A failed post propagates and
  // the record written for the new key is deleted again (an ephemeral one
  // stays); the context then holds no key and the cache no record.
  void EnsureDeviceKey(const std::shared_ptr<Context>& ctx,
                       const InitUserPersistentAuthOptions& options) override;
  // RotateDeviceKey always throws ClientException code 1, reason 130.
  void RotateDeviceKey(const std::shared_ptr<Context>& ctx) override;
  // ClearDeviceKeyLocal queues the deletion of the stored record of the
  // options the context keeps, removes their cache record and clears the
  // context's key. Throws what queuing or the cache throws, before the key
  // is cleared.
  void ClearDeviceKeyLocal(const std::shared_ptr<Context>& ctx) override;
  // ClearCache removes the user's cache records on this hardware, under
  // every combination of the anonymous and ephemeral flags, then clears the
  // context's device key (its key-change handlers run). The secret store is
  // not touched. Never waits, so it may run on the host's main thread.
  // Throws what the cache's Remove throws, before the key is cleared, and
  // what a key-change handler throws.
  void ClearCache(const std::shared_ptr<Context>& ctx) override;

 private:
  // loadDeviceKeyFromSecretStore returns true when it gave the context a key.
  bool loadDeviceKeyFromSecretStore(const std::shared_ptr<Context>& ctx,
                                    const InitUserPersistentAuthOptions& options);
  void makeAndPostDeviceKeyMaybeStore(const std::shared_ptr<Context>& ctx,
                                      const InitUserPersistentAuthOptions& options);

  IDeviceSecretStorageCache& cache_;
};

}  // namespace halcyx
