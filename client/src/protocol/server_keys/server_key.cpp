#include "protocol/server_keys/server_key.h"

#include <optional>
#include <string_view>

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/p256.h"

namespace halcyx {
namespace server_keys {

namespace {
constexpr int32_t kReasonFingerprintNotFound = 104;
constexpr int64_t kStartLeewayNanos = 1'000'000'000;
}  // namespace

bool VerifiedServerKey::Covers(int64_t time_point) const {
  // start - 1 s < time_point, computed as an unsigned distance so that no
  // pair of times can overflow.
  const bool after_start =
      lifespan.start <= time_point ||
      static_cast<uint64_t>(lifespan.start) - static_cast<uint64_t>(time_point) <
          static_cast<uint64_t>(kStartLeewayNanos);
  return after_start && time_point < lifespan.end;
}

tarnik::Hash32 ServerKeyContentHash(const halcyxd::v1::ServerKey& server_key) {
  return dizu::DizuHash(server_key.key());
}

namespace {
tarnik::signing::PublicKey VerifySelfSignature(const halcyxd::v1::ServerKey& server_key,
                                               const tarnik::Hash32& h) {
  const auto key = tarnik::signing::PublicKey::from_bytes(
      tarnik::ByteSpan(server_key.key().key().value()), "from_string: PublicKey k");
  const tarnik::signing::DetachedSig sig = pkps::ReadSignatureField(server_key.sig().value());
  tarnik::signing::verify_hash(key, constants::kLabel1SharedServerSigServerKey, h, sig);
  return key;
}
}  // namespace

tarnik::signing::PublicKey VerifyServerKeySelfSignature(const halcyxd::v1::ServerKey& server_key) {
  return VerifySelfSignature(server_key, ServerKeyContentHash(server_key));
}

VerifiedServerKey VerifyServerKey(const halcyxd::v1::ServerKey& server_key,
                                  const CertificateKeys& certificate_keys) {
  const tarnik::Hash32 h = ServerKeyContentHash(server_key);
  VerifiedServerKey out{VerifySelfSignature(server_key, h),
                        types::ReadLifespan(server_key.key().lifespan())};
  const auto found = certificate_keys.find(server_key.fingerprint());
  if (found == certificate_keys.end()) {
    throw ClientException(
        1, "verifyAndGetServerSigningKey: Server key fingerprint not found in extracted keys",
        kReasonFingerprintNotFound);
  }
  const std::string& binding_sig = server_key.keyserver_binding_bundle().sig().value();
  tarnik::signing::p256::verify_hash(found->second, std::nullopt, h, tarnik::ByteSpan(binding_sig));
  return out;
}

}  // namespace server_keys
}  // namespace halcyx
