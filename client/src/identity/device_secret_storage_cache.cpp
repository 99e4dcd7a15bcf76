#include "identity/device_secret_storage_cache.h"

#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {

namespace {

std::string escapeNamePiece(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '_') {
      out += "%5F";
    } else {
      out += c;
    }
  }
  return out;
}

const char* flagText(bool flag) { return flag ? "true" : "false"; }

[[noreturn]] void notYetBuilt(const char* operation) {
  throw InternalError(1, std::string("MemoryStoreDeviceSecretStorageCache::") + operation +
                             ": not yet built",
                      error_reason::kNone);
}

}  // namespace

IDeviceSecretStorageCache::~IDeviceSecretStorageCache() = default;

std::string deviceSecretCacheName(const UserID& uid, const std::string& hardware_id,
                                  const InitUserPersistentAuthOptions& options) {
  return std::string(constants::kDeviceSecretCachePrefix) + escapeNamePiece(uid) + "_" +
         escapeNamePiece(hardware_id) + "_" + flagText(options.is_anonymous) + "_" +
         flagText(options.is_ephemeral);
}

MemoryStoreDeviceSecretStorageCache::MemoryStoreDeviceSecretStorageCache(VexoAppAdapter* adapter)
    : adapter_(adapter) {}

MemoryStoreDeviceSecretStorageCache::~MemoryStoreDeviceSecretStorageCache() = default;

void MemoryStoreDeviceSecretStorageCache::Add(const std::shared_ptr<Context>& /*ctx*/,
                                              const UserID& /*uid*/,
                                              const std::string& /*hardware_id*/,
                                              const InitUserPersistentAuthOptions& /*options*/,
                                              const DeviceKey& /*key*/,
                                              const HXDeviceID& /*device_id*/) {
  notYetBuilt("Add");
}

std::optional<DeviceSecrets> MemoryStoreDeviceSecretStorageCache::Get(
    const std::shared_ptr<Context>& /*ctx*/, const UserID& /*uid*/,
    const std::string& /*hardware_id*/, const InitUserPersistentAuthOptions& /*options*/) {
  notYetBuilt("Get");
}

void MemoryStoreDeviceSecretStorageCache::Remove(const std::shared_ptr<Context>& ctx,
                                                 const UserID& uid,
                                                 const std::string& hardware_id,
                                                 const InitUserPersistentAuthOptions& options) {
  adapter_->MemoryStoreDelete(ctx, deviceSecretCacheName(uid, hardware_id, options));
}

}  // namespace halcyx
