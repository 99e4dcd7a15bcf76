/*
 * Builds protobuf records for registering and revoking a device key and for a validity period that
 * binds two keys, and hashes the first two. Plain arguments become a record, the record becomes a
 * SHA-256 of its canonical CBOR encoding, and a registration's hash is then signed or verified
 * under a label. Signing and verifying both go through PostDeviceKeyHash, so equal arguments give
 * both sides the same hash. No state is kept between calls.
 */
#include "protocol/device_key_records/device_key_records.h"

#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/proto_field.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace device_key_records {

namespace {

using proto_field::AsString;

// FillCommon sets the four values a registration and a revocation share.
template <typename Record>
void FillCommon(Record* record, const std::string& user_id, const std::string& device_id,
                int64_t client_time, const tarnik::signing::PublicKey& device_key) {
  // A field added or dropped here changes the hash of both record types, and registration
  // signatures made before the change then no longer verify.
  record->mutable_uid()->set_value(user_id);
  record->mutable_device_id()->set_value(device_id);
  record->mutable_client_time()->set_unix_nanos(client_time);
  record->mutable_device_key()->set_value(AsString(device_key.bytes()));
}

}  // namespace

halcyxd::v1::PostDeviceKeyDIZU MakePostDeviceKeyRecord(
    const std::string& user_id, const std::string& device_id, int64_t client_time,
    const tarnik::signing::PublicKey& device_key) {
  halcyxd::v1::PostDeviceKeyDIZU out;
  FillCommon(&out, user_id, device_id, client_time, device_key);
  return out;
}

halcyxd::v1::RevokeDeviceKeyDIZU MakeRevokeDeviceKeyRecord(
    const std::string& user_id, const std::string& device_id, int64_t client_time,
    const tarnik::signing::PublicKey& device_key,
    const tarnik::signing::PublicKey& device_key_to_revoke) {
  halcyxd::v1::RevokeDeviceKeyDIZU out;
  FillCommon(&out, user_id, device_id, client_time, device_key);
  // Both keys have the same type, so the compiler accepts them swapped; the result would name the
  // wrong key as the one to revoke.
  out.mutable_device_key_to_revoke()->set_value(AsString(device_key_to_revoke.bytes()));
  return out;
}

halcyxd::v1::CACertificateDIZU MakeCACertificateRecord(int64_t start, int64_t end,
                                                       const tarnik::signing::p256::PublicKey& k,
                                                       const tarnik::signing::PublicKey& s) {
  halcyxd::v1::CACertificateDIZU out;
  // Both bounds are stored as given, so passing them in the right order and in nanoseconds is up
  // to the caller.
  out.mutable_lifespan()->mutable_start()->set_unix_nanos(start);
  out.mutable_lifespan()->mutable_end()->set_unix_nanos(end);
  out.mutable_k()->set_value(AsString(k.bytes()));
  out.mutable_s()->set_value(AsString(s.bytes()));
  return out;
}

tarnik::Hash32 PostDeviceKeyHash(const std::string& user_id, const std::string& device_id,
                                 int64_t client_time,
                                 const tarnik::signing::PublicKey& device_key) {
  return dizu::DizuHash(MakePostDeviceKeyRecord(user_id, device_id, client_time, device_key));
}

tarnik::Hash32 RevokeDeviceKeyHash(const std::string& user_id, const std::string& device_id,
                                   int64_t client_time,
                                   const tarnik::signing::PublicKey& device_key,
                                   const tarnik::signing::PublicKey& device_key_to_revoke) {
  return dizu::DizuHash(
      MakeRevokeDeviceKeyRecord(user_id, device_id, client_time, device_key, device_key_to_revoke));
}

tarnik::signing::DetachedSig SignPostDeviceKey(const tarnik::signing::KeyPair& new_key,
                                               const std::string& user_id,
                                               const std::string& device_id, int64_t client_time) {
  // The hashed key is taken from the signing pair itself, so the key registered and the key that
  // signs cannot differ.
  const tarnik::Hash32 hash =
      PostDeviceKeyHash(user_id, device_id, client_time, new_key.public_key);
  // VerifyPostDeviceKey passes the same label constant; change the two together or new signatures
  // stop verifying.
  return tarnik::signing::sign_hash(new_key, constants::kLabel1SharedClientSigPostDeviceKey, hash);
}

void VerifyPostDeviceKey(const tarnik::signing::PublicKey& device_key, const std::string& user_id,
                         const std::string& device_id, int64_t client_time,
                         const std::string& signature) {
  // Reading the signature first makes one of the wrong length throw before any hashing is done.
  const tarnik::signing::DetachedSig sig = pkps::ReadSignatureField(signature);
  const tarnik::Hash32 hash = PostDeviceKeyHash(user_id, device_id, client_time, device_key);
  // A mismatch is reported by an exception, so returning normally is the only sign of success. The
  // key that checks the signature is also part of the hashed record.
  tarnik::signing::verify_hash(device_key, constants::kLabel1SharedClientSigPostDeviceKey, hash,
                               sig);
}

}  // namespace device_key_records
}  // namespace halcyx
