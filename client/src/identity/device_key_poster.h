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
// as does the cache; neither is owned. No lock of its own.
class LegacyDeviceKeyPoster : public IDeviceKeyPoster, public Contextified, public LabelingLogger {
 public:
  LegacyDeviceKeyPoster(GlobalContext* gctx, IDeviceSecretStorageCache& cache);
  ~LegacyDeviceKeyPoster() override;

  // EnsureDeviceKey is not built yet: it throws InternalError code 1 naming
  // "EnsureDeviceKey".
  void EnsureDeviceKey(const std::shared_ptr<Context>& ctx,
                       const InitUserPersistentAuthOptions& options) override;
  // RotateDeviceKey is not built yet: it throws InternalError code 1 naming
  // "RotateDeviceKey".
  virtual void RotateDeviceKey(const std::shared_ptr<Context>& ctx);
  // ClearDeviceKeyLocal is not built yet: it throws InternalError code 1
  // naming "ClearDeviceKeyLocal".
  virtual void ClearDeviceKeyLocal(const std::shared_ptr<Context>& ctx);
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
