/*
 * Turns a device key and its device id into one named record and keeps it in either of two stores.
 * Both stores share the name builder and the encoder, so a record is found again only under the
 * same user, hardware and pair of flags. The host-backed store seals the encoded bytes before
 * handing them over and opens them after reading, with the record's name feeding both steps. The
 * in-process store keeps the encoded bytes in a map behind a mutex and ignores the context it is
 * given.
 */
#include "identity/device_secret_storage_cache.h"

#include <utility>
#include <vector>

#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/sealing.h"
#include "tarnik/cpp/sha256.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {

namespace {

// Works in one pass over the input, so a percent sign it writes is never escaped again. Escaping
// the percent sign as well keeps the mapping one-to-one: "a_b" becomes "a%5Fb", while a literal
// "a%5Fb" becomes "a%255Fb".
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

namespace symmetric = tarnik::encryption::symmetric;

// Sealing and opening must pass the same context, or no record opens.
constexpr char kSealContext[] = "Halcyx-1-ClientOnly-Seal-DeviceSecretCache";

// loadKey is the key of this load of the library: made once, never stored
// or handed out, wiped when the library is unloaded.
const symmetric::SecretKey& loadKey() {
  // A function-local static is initialised once even when threads race for it; if generation
  // throws, the next call tries again.
  static const symmetric::SecretKey key = symmetric::generate_key();
  return key;
}

// Ties a sealed record to its name: bytes copied under another name do not open there.
symmetric::AssociatedValue boundTo(const std::string& name) { return tarnik::sha256::sha256(name); }

tarnik::SecretBuffer encodeRecord(const DeviceKey& key, const HXDeviceID& device_id) {
  return DeviceSecrets(key, device_id).Serialize();
}

}  // namespace

IDeviceSecretStorageCache::~IDeviceSecretStorageCache() = default;

std::string deviceSecretCacheName(const UserID& uid, const std::string& hardware_id,
                                  const InitUserPersistentAuthOptions& options) {
  // User "a_b" on hardware "c%d" with only the anonymous flag set gives the prefix followed by
  // "a%5Fb_c%25d_true_false".
  return std::string(constants::kDeviceSecretCachePrefix) + escapeNamePiece(uid) + "_" +
         escapeNamePiece(hardware_id) + "_" + flagText(options.is_anonymous) + "_" +
         flagText(options.is_ephemeral);
}

void removeEveryFlagVariant(IDeviceSecretStorageCache& cache, const std::shared_ptr<Context>& ctx,
                            const UserID& uid, const std::string& hardware_id) {
  // Runs false/false, false/true, true/false, true/true (anonymous first), so a throw from the
  // third Remove leaves both anonymous records in place.
  for (const bool is_anonymous : {false, true}) {
    for (const bool is_ephemeral : {false, true}) {
      InitUserPersistentAuthOptions options;
      options.is_anonymous = is_anonymous;
      options.is_ephemeral = is_ephemeral;
      cache.Remove(ctx, uid, hardware_id, options);
    }
  }
}

std::vector<uint8_t> sealDeviceSecretRecord(const std::string& name, tarnik::ByteSpan plain) {
  return symmetric::encrypt_with_bound_key(loadKey(), kSealContext, boundTo(name), plain);
}

std::optional<tarnik::SecretBuffer> openDeviceSecretRecord(const std::string& name,
                                                           tarnik::ByteSpan sealed) {
  try {
    // The key is fetched inside the try, so a CryptoException from making it also reads as a
    // record that does not open. Other exceptions pass through.
    return tarnik::SecretBuffer(
        symmetric::decrypt_with_bound_key(loadKey(), kSealContext, boundTo(name), sealed));
  } catch (const tarnik::CryptoException&) {
    return std::nullopt;
  }
}

MemoryStoreDeviceSecretStorageCache::MemoryStoreDeviceSecretStorageCache(VexoAppAdapter* adapter)
    : adapter_(adapter) {}

MemoryStoreDeviceSecretStorageCache::~MemoryStoreDeviceSecretStorageCache() = default;

void MemoryStoreDeviceSecretStorageCache::Add(const std::shared_ptr<Context>& ctx,
                                              const UserID& uid, const std::string& hardware_id,
                                              const InitUserPersistentAuthOptions& options,
                                              const DeviceKey& key, const HXDeviceID& device_id) {
  const std::string name = deviceSecretCacheName(uid, hardware_id, options);
  const tarnik::SecretBuffer record = encodeRecord(key, device_id);
  // The name used for sealing must be the one stored under, because Get derives the binding from
  // the name it looks up.
  adapter_->MemoryStoreSet(ctx, name, sealDeviceSecretRecord(name, record.span()));
}

std::optional<DeviceSecrets> MemoryStoreDeviceSecretStorageCache::Get(
    const std::shared_ptr<Context>& ctx, const UserID& uid, const std::string& hardware_id,
    const InitUserPersistentAuthOptions& options) {
  const std::string name = deviceSecretCacheName(uid, hardware_id, options);
  std::vector<uint8_t> sealed;
  if (!adapter_->MemoryStoreGet(ctx, name, &sealed, std::nullopt)) return std::nullopt;
  const std::optional<tarnik::SecretBuffer> record = openDeviceSecretRecord(name, sealed);
  if (!record) return std::nullopt;
  return DeviceSecrets::Parse(record->span());
}

void MemoryStoreDeviceSecretStorageCache::Remove(const std::shared_ptr<Context>& ctx,
                                                 const UserID& uid,
                                                 const std::string& hardware_id,
                                                 const InitUserPersistentAuthOptions& options) {
  adapter_->MemoryStoreDelete(ctx, deviceSecretCacheName(uid, hardware_id, options));
}

LocalDeviceSecretStorageCache::LocalDeviceSecretStorageCache() = default;

LocalDeviceSecretStorageCache::~LocalDeviceSecretStorageCache() = default;

void LocalDeviceSecretStorageCache::Add(const std::shared_ptr<Context>& /*ctx*/, const UserID& uid,
                                        const std::string& hardware_id,
                                        const InitUserPersistentAuthOptions& options,
                                        const DeviceKey& key, const HXDeviceID& device_id) {
  // Encoded before the lock is taken: a failure here leaves the earlier record untouched, and
  // other callers do not wait for the encoding.
  tarnik::SecretBuffer record = encodeRecord(key, device_id);
  const std::string name = deviceSecretCacheName(uid, hardware_id, options);
  std::lock_guard<std::mutex> lock(mutex_);
  // Plain insertion would keep an earlier key under this name; this call overwrites it.
  records_.insert_or_assign(name, std::move(record));
}

std::optional<DeviceSecrets> LocalDeviceSecretStorageCache::Get(
    const std::shared_ptr<Context>& /*ctx*/, const UserID& uid, const std::string& hardware_id,
    const InitUserPersistentAuthOptions& options) {
  const std::string name = deviceSecretCacheName(uid, hardware_id, options);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = records_.find(name);
  if (found == records_.end()) return std::nullopt;
  // The span points into the map's own buffer, so parsing must finish before the lock is released;
  // otherwise a concurrent Remove, Clear or Add could free or replace those bytes.
  return DeviceSecrets::Parse(found->second.span());
}

void LocalDeviceSecretStorageCache::Remove(const std::shared_ptr<Context>& /*ctx*/,
                                           const UserID& uid, const std::string& hardware_id,
                                           const InitUserPersistentAuthOptions& options) {
  const std::string name = deviceSecretCacheName(uid, hardware_id, options);
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing by name does nothing when no such record exists.
  records_.erase(name);
}

void LocalDeviceSecretStorageCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

}  // namespace halcyx
