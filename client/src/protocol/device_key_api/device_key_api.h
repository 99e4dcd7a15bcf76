#pragma once

#include <cstdint>
#include <string>

#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "tarnik/cpp/secret_buffer.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace device_key_api {

// The key server's device-key endpoints: a registration and a revocation are
// sent with POST, the key-wrapping key is fetched with GET.
inline constexpr char kPostDeviceKeyEndpoint[] = "deviceKey";
inline constexpr char kGetKeyWrappingKeyEndpoint[] = "kwk";
inline constexpr char kRevokeDeviceKeyEndpoint[] = "revokeDeviceKey";

// The requests below carry the user's access token, and a registration also
// the device's key-wrapping key: neither they nor their serialised form may
// reach a log line or an error text. Every message-typed field a builder
// fills is present on the wire even when its value is empty.

// Who a request speaks for: the user and this device's hardware identifier.
struct Device {
  std::string user_id;
  std::string device_id;
};

// The user's set-up options a registration passes on.
struct PostOptions {
  bool is_ephemeral = false;
  bool is_anonymous = false;
};

// PostRequest is a registration ready to send. It carries the key-wrapping
// key, so it is move-only and wipes that key out of the message when it is
// destroyed; Serialize gives the body to send in a wiping buffer. A moved-from
// request is empty.
class PostRequest {
 public:
  explicit PostRequest(halcyxd::v1::PostDeviceKeyRequest message);
  PostRequest(PostRequest&& other) noexcept;
  PostRequest& operator=(PostRequest&& other) noexcept;
  PostRequest(const PostRequest&) = delete;
  PostRequest& operator=(const PostRequest&) = delete;
  ~PostRequest();

  const halcyxd::v1::PostDeviceKeyRequest& message() const noexcept { return message_; }
  // Serialize returns the wire bytes. Throws ClientException 1
  // "SerializeToString failed" when the protobuf runtime fails.
  tarnik::SecretBuffer Serialize() const;

 private:
  halcyxd::v1::PostDeviceKeyRequest message_;
};

// MakePostDeviceKeyRequest returns the registration of `device_key` made at
// `client_time` (nanoseconds UTC), with the new key's `signature` over the
// registration record of the same values (see SignPostDeviceKey in
// device_key_records) and the 32-byte key-wrapping key. Field 5 is true;
// fields 9 and 10 are written also when false; field 8 holds `access_token`
// and is left absent when the token is empty; fields 14 and 15 stay unset.
PostRequest MakePostDeviceKeyRequest(const Device& device, int64_t client_time,
                                     const tarnik::signing::PublicKey& device_key,
                                     const tarnik::signing::DetachedSig& signature,
                                     const tarnik::encryption::symmetric::SecretKey& kwk,
                                     const std::string& access_token, const PostOptions& options);

// MakeSignedPostDeviceKeyRequest signs the registration with `new_key` and
// returns MakePostDeviceKeyRequest of its public key and that signature.
// Throws CryptoException as tarnik::signing::sign_hash does.
PostRequest MakeSignedPostDeviceKeyRequest(const Device& device, int64_t client_time,
                                           const tarnik::signing::KeyPair& new_key,
                                           const tarnik::encryption::symmetric::SecretKey& kwk,
                                           const std::string& access_token,
                                           const PostOptions& options);

// VerifyPostDeviceKeyRequest is the key server's check of a registration: it
// rebuilds the registration record from fields 1 to 4 as they stand (an absent
// field stays absent) and verifies field 6 with the key of field 4. Fields 5
// and 7 to 10 are not covered. Throws CryptoException 31 when the key is not
// exactly 34 bytes, 8 when the signature is not exactly 64 bytes or does not
// verify, 23 or 24 when the key is not a tagged Ed25519 public key.
void VerifyPostDeviceKeyRequest(const halcyxd::v1::PostDeviceKeyRequest& request);

// MakeGetKeyWrappingKeyRequest returns the request for the device's
// key-wrapping key; field 3 holds `access_token` and is present also when the
// token is empty.
halcyxd::v1::GetKeyWrappingKeyRequest MakeGetKeyWrappingKeyRequest(const Device& device,
                                                                   const std::string& access_token);

// ReadKeyWrappingKey returns the key of a reply. A reply without field 1
// throws ClientException code 2, reason 112, "GetKeyWrappingKey: empty kwk"; a
// key of any length but 32 throws CryptoException 31 from the size check named
// "from_string: SecretKey k" (the texts carry sizes, never key bytes).
tarnik::encryption::symmetric::SecretKey ReadKeyWrappingKey(
    const halcyxd::v1::GetKeyWrappingKeyResponse& response);

// ParseKeyWrappingKey reads a reply body and returns its key as above; the
// parsed copy of the key is wiped before it returns. Bytes that do not parse
// throw ProtobufParseException 6001 "parsing message error:
// halcyxd.v1.GetKeyWrappingKeyResponse".
tarnik::encryption::symmetric::SecretKey ParseKeyWrappingKey(const std::string& body);

// MakeRevokeDeviceKeyRequest returns the revocation of `device_key_to_revoke`
// asked for by `device_key` at `client_time`, carrying the caller's
// `signature` unchanged; field 7 holds `access_token` and is present also when
// the token is empty.
halcyxd::v1::RevokeDeviceKeyRequest MakeRevokeDeviceKeyRequest(
    const Device& device, int64_t client_time, const tarnik::signing::PublicKey& device_key,
    const tarnik::signing::PublicKey& device_key_to_revoke,
    const tarnik::signing::DetachedSig& signature, const std::string& access_token);

// RevocationHash returns the revocation hash of `request`: the canonical hash
// of the revocation record rebuilt from its fields 1 to 5 as they stand.
tarnik::Hash32 RevocationHash(const halcyxd::v1::RevokeDeviceKeyRequest& request);

}  // namespace device_key_api
}  // namespace halcyx
