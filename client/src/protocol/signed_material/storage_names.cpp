/*
 * Derives the names under which records are kept in the secret store, and makes up anonymous user
 * identifiers. The four named getters differ only in the prefix they pass and in whether they take
 * the caller's options or default ones; getSecretStoreKeyForPrefix does all the formatting and
 * hashing.
 */
#include "protocol/signed_material/storage_names.h"

#include <array>
#include <cstdint>

#include "foundation/base64.h"
#include "foundation/enum_names.h"
#include "foundation/hex.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/random.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {

std::string getSecretStoreKeyForPrefix(const std::string& prefix, const UserID& uid,
                                       const std::string& device_id,
                                       const InitUserPersistentAuthOptions& options) {
  std::string body = uid + ":" + device_id;
  // Nothing is appended in the common case, so names written before the
  // flags existed are still found.
  if (options.is_anonymous || options.is_ephemeral) {
    // Both flags are written even if just one is set, each in its fixed place, so an anonymous run
    // and an ephemeral run of one user and device get different names.
    body += ":" + to_string(options.is_anonymous) + ":" + to_string(options.is_ephemeral);
  }
  const tarnik::Hash32 hash = tarnik::sha256::sha256(body);
  // The prefix stays outside the hash: records of different kinds for the same user, device and
  // flags share the 64 digits and differ only in the text before them.
  return prefix + ":" + hexEncode(std::string(hash.begin(), hash.end()));
}

std::string getLegacySecretStoreKeyForDeviceKey(const UserID& uid, const std::string& device_id,
                                                const InitUserPersistentAuthOptions& options) {
  return getSecretStoreKeyForPrefix(constants::kSecretStorePrefixDeviceKeyLegacy, uid, device_id,
                                    options);
}

std::string getSecretStoreKeyForDeviceKey(const UserID& uid, const std::string& device_id,
                                          const InitUserPersistentAuthOptions& options) {
  return getSecretStoreKeyForPrefix(constants::kSecretStorePrefixDeviceKey, uid, device_id,
                                    options);
}

std::string getLegacySecretStoreKeyForDeviceID(const UserID& uid, const std::string& device_id) {
  return getSecretStoreKeyForPrefix(constants::kSecretStorePrefixDeviceIdLegacy, uid, device_id,
                                    InitUserPersistentAuthOptions());
}

std::string getSecretStoreKeyForIdpDetails(const UserID& uid, const std::string& device_id) {
  return getSecretStoreKeyForPrefix(constants::kSecretStorePrefixIdpDetails, uid, device_id,
                                    InitUserPersistentAuthOptions());
}

UserID anonymousUID() {
  std::array<uint8_t, 8> random{};
  tarnik::random::random_bytes(random.data(), random.size());
  // Eight bytes are 64 bits, which take 11 base64 characters at 6 bits each without padding; with
  // the 5 of "anon_" that gives 16.
  return UserID("anon_" + base64::encode_url(std::string(random.begin(), random.end())));
}

}  // namespace halcyx
