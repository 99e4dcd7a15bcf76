#include "identity/device_key_poster.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/manager.h"
#include "core/secret_store_tasks.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "keys/device_key.h"
#include "keys/secret_key.h"
#include "keys/secret_key_seed.h"
#include "protocol/signed_material/signed_material.h"
#include "protocol/signed_material/storage_names.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

namespace {

constexpr int32_t kNoKeyServerClientReason = 63;
constexpr int32_t kNotImplementedReason = 130;
constexpr int32_t kNoKeyWrappingKeyStatus = 404;

// The bound value of the stored record's seal: none is needed, since the
// record's name already ties it to its user and device.
const SecretKey::AssociatedValue kRecordBinding{};

// secretStoreKey is the key that seals a stored device key: derived from the
// key-wrapping key, which only the key server keeps.
SecretKey secretStoreKey(const SecretKeySeedBase& kwk) {
  return SecretKey(kwk.DeriveSecretKey(
      constants::kLabel1ClientOnlyKDFSecretStoreEncryptionKeyFromKWK, SecretKeySeedBase::Salt32{}));
}

// openStoredKey opens a sealed record; the crypto layer's exceptions say
// that it does not open.
DeviceKey openStoredKey(const SecretKeySeedBase& kwk, const tarnik::SecretBuffer& record) {
  const tarnik::SecretBuffer plain(secretStoreKey(kwk).DecryptWithBoundKey(
      constants::kLabel1ClientOnlyKDFSecretStore, kRecordBinding, record.span()));
  return DeviceKey::Parse(plain.span());
}

bool isNoKeyWrappingKey(const HTTPResponseException& e) {
  return e.http_info()->http_status == kNoKeyWrappingKeyStatus;
}

// storedForm is what the secret store keeps of a new key.
std::vector<uint8_t> storedForm(const DeviceKey& key, const SecretKeySeedBase& kwk,
                                bool is_ephemeral) {
  if (is_ephemeral) return key.Serialize();
  const tarnik::SecretBuffer serialized(key.Serialize());
  return secretStoreKey(kwk).EncryptWithBoundKey(constants::kLabel1ClientOnlyKDFSecretStore,
                                                 kRecordBinding, serialized.span());
}

}  // namespace

LegacyDeviceKeyPoster::LegacyDeviceKeyPoster(GlobalContext* gctx, IDeviceSecretStorageCache& cache)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "LegacyDeviceKeyPoster"),
      cache_(cache) {}

LegacyDeviceKeyPoster::~LegacyDeviceKeyPoster() = default;

void LegacyDeviceKeyPoster::EnsureDeviceKey(const std::shared_ptr<Context>& ctx,
                                            const InitUserPersistentAuthOptions& options) {
  RequireWorkerThread(ctx, "EnsureDeviceKey", __LINE__);
  if (gctx_->HasDeviceKey()) return;
  if (loadDeviceKeyFromSecretStore(ctx, options)) return;
  makeAndPostDeviceKeyMaybeStore(ctx, options);
}

void LegacyDeviceKeyPoster::RotateDeviceKey(const std::shared_ptr<Context>& /*ctx*/) {
  throw ClientException(1, "RotateDeviceKey: RotateDeviceKey not implemented",
                        kNotImplementedReason);
}

void LegacyDeviceKeyPoster::ClearDeviceKeyLocal(const std::shared_ptr<Context>& ctx) {
  const UserID uid = gctx_->GetUID();
  const std::string hardware_id = gctx_->GetHardwareID();
  const InitUserPersistentAuthOptions options = gctx_->GetInitAuthOptions();
  gctx_->GetManager()->PushTask(
      ctx, std::make_unique<SecretStoreDeleteTask>(
               getLegacySecretStoreKeyForDeviceKey(uid, hardware_id, options)));
  cache_.Remove(ctx, uid, hardware_id, options);
  gctx_->setDeviceKey(nullptr);
}

void LegacyDeviceKeyPoster::ClearCache(const std::shared_ptr<Context>& ctx) {
  const UserID uid = gctx_->GetUID();
  const std::string hardware_id = gctx_->GetHardwareID();
  // Records are kept per flag combination, so an anonymous or ephemeral
  // set-up never picks up a regular user's key.
  removeEveryFlagVariant(cache_, ctx, uid, hardware_id);
  gctx_->setDeviceKey(nullptr);
}

bool LegacyDeviceKeyPoster::loadDeviceKeyFromSecretStore(
    const std::shared_ptr<Context>& ctx, const InitUserPersistentAuthOptions& options) {
  const UserID uid = gctx_->GetUID();
  const std::string hardware_id = gctx_->GetHardwareID();

  if (std::optional<DeviceSecrets> cached = cache_.Get(ctx, uid, hardware_id, options)) {
    gctx_->setDeviceKey(std::make_unique<DeviceKey>(cached->device_key()));
    return true;
  }

  const std::string name = getLegacySecretStoreKeyForDeviceKey(uid, hardware_id, options);
  std::vector<uint8_t> read;
  const bool found = SecretStoreGetTask::RunSync(*gctx_->GetManager(), ctx, name, read);
  const tarnik::SecretBuffer record(std::move(read));
  if (!found) return false;

  std::optional<DeviceKey> key;
  if (options.is_ephemeral) {
    try {
      key.emplace(DeviceKey::Parse(record.span()));
    } catch (const std::exception&) {
      return false;
    }
  } else {
    std::optional<SecretKeySeedBase> kwk;
    try {
      kwk.emplace(gctx_->GetHXClient()->GetKeyWrappingKey(ctx));
    } catch (const HTTPResponseException& e) {
      // Any other failure to learn the key-wrapping key leaves the question
      // open: replacing the record then could destroy the user's only key.
      if (isNoKeyWrappingKey(e)) return false;
      throw;
    }
    try {
      key.emplace(openStoredKey(*kwk, record));
    } catch (const tarnik::CryptoException&) {
      return false;
    } catch (const OldDeviceKeyException&) {
      return false;
    }
  }

  gctx_->setDeviceKey(std::make_unique<DeviceKey>(*key));
  cache_.Add(ctx, uid, hardware_id, options, *key, HXDeviceID());
  return true;
}

void LegacyDeviceKeyPoster::makeAndPostDeviceKeyMaybeStore(
    const std::shared_ptr<Context>& ctx, const InitUserPersistentAuthOptions& options) {
  if (!gctx_->HasHXClient()) {
    throw ClientException(
        1, "makeAndPostDeviceKeyMaybeStore: InitUserPersistentAuth must be called first",
        kNoKeyServerClientReason);
  }
  const UserID uid = gctx_->GetUID();
  const std::string hardware_id = gctx_->GetHardwareID();
  const DeviceKey key = DeviceKey::KeyGen();
  const SecretKeySeedBase kwk = SecretKeySeedBase::KeyGen();

  // The record is written before the key server hears of the key, so that
  // a key the server knows is never missing from the store, and deleted
  // again behind the write when the post fails: the main thread runs both
  // in the order they were pushed.
  const std::string name = getLegacySecretStoreKeyForDeviceKey(uid, hardware_id, options);
  Manager& manager = *gctx_->GetManager();
  manager.PushTask(ctx, std::make_unique<SecretStoreSetDeviceKeyTask>(
                            name, uid, hardware_id, storedForm(key, kwk, options.is_ephemeral),
                            options.is_ephemeral));
  try {
    const int64_t client_time = gctx_->GetClock()->UTCnow();
    const tarnik::signing::PublicKey public_key = key.PublicSigningKey();
    const tarnik::signing::DetachedSig sig =
        key.Sign(constants::kLabel1SharedClientSigPostDeviceKey,
                 postDeviceKeySigHash(uid, hardware_id, client_time, public_key));
    gctx_->GetHXClient()->PostDeviceKey(ctx, public_key, client_time, sig, kwk,
                                        options.is_ephemeral, options.is_anonymous);
  } catch (const std::exception&) {
    if (!options.is_ephemeral) {
      try {
        manager.PushTask(ctx, std::make_unique<SecretStoreDeleteTask>(name));
      } catch (const std::exception&) {
        // A manager that refuses the delete has shut down. The record it
        // flushed opens under no key-wrapping key the server serves, so the
        // next set-up replaces it; the post's failure is what the caller
        // must hear.
      }
    }
    throw;
  }

  gctx_->setDeviceKey(std::make_unique<DeviceKey>(key));
  cache_.Add(ctx, uid, hardware_id, options, key, HXDeviceID());
}

}  // namespace halcyx
