#include "identity/device_key_poster.h"

#include <string>

#include "foundation/errors.h"

namespace halcyx {

namespace {

[[noreturn]] void notYetBuilt(const char* operation) {
  throw InternalError(1, std::string("LegacyDeviceKeyPoster::") + operation + ": not yet built",
                      error_reason::kNone);
}

}  // namespace

LegacyDeviceKeyPoster::LegacyDeviceKeyPoster(GlobalContext* gctx, IDeviceSecretStorageCache& cache)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "LegacyDeviceKeyPoster"),
      cache_(cache) {}

LegacyDeviceKeyPoster::~LegacyDeviceKeyPoster() = default;

void LegacyDeviceKeyPoster::EnsureDeviceKey(const std::shared_ptr<Context>& /*ctx*/,
                                            const InitUserPersistentAuthOptions& /*options*/) {
  notYetBuilt("EnsureDeviceKey");
}

void LegacyDeviceKeyPoster::RotateDeviceKey(const std::shared_ptr<Context>& /*ctx*/) {
  notYetBuilt("RotateDeviceKey");
}

void LegacyDeviceKeyPoster::ClearDeviceKeyLocal(const std::shared_ptr<Context>& /*ctx*/) {
  notYetBuilt("ClearDeviceKeyLocal");
}

void LegacyDeviceKeyPoster::ClearCache(const std::shared_ptr<Context>& ctx) {
  const UserID uid = gctx_->GetUID();
  const std::string hardware_id = gctx_->GetHardwareID();
  // Records are kept per flag combination, so an anonymous or ephemeral
  // set-up never picks up a regular user's key; forgetting the user on this
  // hardware means forgetting all four.
  for (const bool is_anonymous : {false, true}) {
    for (const bool is_ephemeral : {false, true}) {
      InitUserPersistentAuthOptions options;
      options.is_anonymous = is_anonymous;
      options.is_ephemeral = is_ephemeral;
      cache_.Remove(ctx, uid, hardware_id, options);
    }
  }
  gctx_->setDeviceKey(nullptr);
}

bool LegacyDeviceKeyPoster::loadDeviceKeyFromSecretStore(
    const std::shared_ptr<Context>& /*ctx*/, const InitUserPersistentAuthOptions& /*options*/) {
  notYetBuilt("loadDeviceKeyFromSecretStore");
}

void LegacyDeviceKeyPoster::makeAndPostDeviceKeyMaybeStore(
    const std::shared_ptr<Context>& /*ctx*/, const InitUserPersistentAuthOptions& /*options*/) {
  notYetBuilt("makeAndPostDeviceKeyMaybeStore");
}

}  // namespace halcyx
