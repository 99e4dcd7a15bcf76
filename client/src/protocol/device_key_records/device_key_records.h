#pragma once

#include <cstdint>
#include <string>

#include "protocol/halcyxd/v1/types.pb.h"
#include "tarnik/cpp/p256.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace device_key_records {

// The records below are only ever hashed: a signature covers the canonical
// hash, never the wire form. Each builder sets exactly the fields it names,
// each wrapper's value marked present also when empty or 0 (such a value then
// hashes as the empty map after its key), and never field 14 or 15.

// MakePostDeviceKeyRecord returns the signed body of a device-key
// registration: the user, the device's hardware identifier, the client's time
// (nanoseconds UTC, the same value the post request carries) and the new
// 34-byte tagged public signing key.
halcyxd::v1::PostDeviceKeyDIZU MakePostDeviceKeyRecord(
    const std::string& user_id, const std::string& device_id, int64_t client_time,
    const tarnik::signing::PublicKey& device_key);

// MakeRevokeDeviceKeyRecord returns the signed body of a revocation: the four
// values of a registration, the key of the revoking device, and the key to
// revoke.
halcyxd::v1::RevokeDeviceKeyDIZU MakeRevokeDeviceKeyRecord(
    const std::string& user_id, const std::string& device_id, int64_t client_time,
    const tarnik::signing::PublicKey& device_key,
    const tarnik::signing::PublicKey& device_key_to_revoke);

// MakeCACertificateRecord returns a validity period [start, end) binding a
// tagged P-256 public key and a tagged Ed25519 public key.
halcyxd::v1::CACertificateDIZU MakeCACertificateRecord(int64_t start, int64_t end,
                                                       const tarnik::signing::p256::PublicKey& k,
                                                       const tarnik::signing::PublicKey& s);

// The canonical hashes of the records above, built from the same arguments.
tarnik::Hash32 PostDeviceKeyHash(const std::string& user_id, const std::string& device_id,
                                 int64_t client_time, const tarnik::signing::PublicKey& device_key);
tarnik::Hash32 RevokeDeviceKeyHash(const std::string& user_id, const std::string& device_id,
                                   int64_t client_time,
                                   const tarnik::signing::PublicKey& device_key,
                                   const tarnik::signing::PublicKey& device_key_to_revoke);

// SignPostDeviceKey returns the new key's signature on its own registration:
// PostDeviceKeyHash under "Halcyx-1-SharedClient-Sig-PostDeviceKey", signed
// with `new_key`, whose public half is the key registered. The time is read
// once by the caller and goes unchanged into the request as well. Throws
// CryptoException as tarnik::signing::sign_hash does.
tarnik::signing::DetachedSig SignPostDeviceKey(const tarnik::signing::KeyPair& new_key,
                                               const std::string& user_id,
                                               const std::string& device_id, int64_t client_time);

// VerifyPostDeviceKey returns when `signature` (exactly 64 bytes) is
// `device_key`'s signature on the registration of itself with these values.
// Throws CryptoException 8 for a signature of another length or one that
// does not verify, 23 or 24 for a key whose tag is not an Ed25519 public key.
void VerifyPostDeviceKey(const tarnik::signing::PublicKey& device_key, const std::string& user_id,
                         const std::string& device_id, int64_t client_time,
                         const std::string& signature);

}  // namespace device_key_records
}  // namespace halcyx
