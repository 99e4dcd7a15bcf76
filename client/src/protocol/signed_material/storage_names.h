// Names of the records in the host's secret store, and anonymous user
// identifiers.
//
// A secret-store name is the prefix, ":" and the 64 lower-case hex digits of
// SHA-256 over "<user>:<device>", with ":<is_anonymous>:<is_ephemeral>"
// appended when either flag is set. Records already stored under these names
// are found again only if the text stays byte for byte the same, so the
// format is fixed. The user and device cannot be read back from a name, and
// an anonymous or ephemeral run of the same user and device gets names of its
// own.
//
// The meeting-value key of a key pack, pkpHashToMeetingValueKey, is declared
// in "protocol/meeting_seed/key_pack.h".
#pragma once

#include <string>

#include "foundation/records.h"

namespace halcyx {

// getSecretStoreKeyForPrefix returns the secret-store name under `prefix` for
// `uid` on the device `device_id` (the hardware identifier of the user's own
// device) with the flags `is_anonymous` and `is_ephemeral` of `options`; no
// other option enters the name. Fails only as SHA-256 does (CryptoException
// 2, 3 or 4 when libcrypto refuses to start).
std::string getSecretStoreKeyForPrefix(const std::string& prefix, const UserID& uid,
                                       const std::string& device_id,
                                       const InitUserPersistentAuthOptions& options);

// The device key under "UDK1" (the older record) and "UDK2".
std::string getLegacySecretStoreKeyForDeviceKey(const UserID& uid, const std::string& device_id,
                                                const InitUserPersistentAuthOptions& options);
std::string getSecretStoreKeyForDeviceKey(const UserID& uid, const std::string& device_id,
                                          const InitUserPersistentAuthOptions& options);

// The device identifier under "UDID" and the identity-provider details under
// "UIDPD"; both with default options (every flag false).
std::string getLegacySecretStoreKeyForDeviceID(const UserID& uid, const std::string& device_id);
std::string getSecretStoreKeyForIdpDetails(const UserID& uid, const std::string& device_id);

// anonymousUID returns a new user identifier "anon_" + the unpadded URL-safe
// base64 of eight secure random bytes: 16 characters. Throws CryptoException
// 22 when the random source fails.
UserID anonymousUID();

}  // namespace halcyx
