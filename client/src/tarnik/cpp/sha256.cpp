#include "tarnik/cpp/sha256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/init.h"
#include "tarnik/cpp/internal/hmac_context.h"
#include "tarnik/cpp/internal/openssl_util.h"

namespace halcyx {
namespace tarnik {
namespace sha256 {
namespace internal_tarnik_only {

namespace {

// Fetching the HMAC implementation walks the provider tables; the result is
// immutable and shareable between threads, so it is fetched once and kept
// for the life of the process.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// The same holds for SHA-256: the implicit fetch behind EVP_sha256() would
// otherwise cost more than hashing a short message.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// libcrypto reads a null key as "keep the previous key", so an empty key is
// passed as a valid pointer with length 0.
const uint8_t kNoKey[1] = {0};

}  // namespace

HmacSha256Context::HmacSha256Context() {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr) ossl::throw_error(TarnikError::HMAC_FAILED);
  ctx_.reset(EVP_MAC_CTX_new(mac));
  if (!ctx_) ossl::throw_error(TarnikError::HMAC_FAILED);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  ossl::ensure(EVP_MAC_CTX_set_params(ctx_.get(), params), TarnikError::HMAC_FAILED);
}

void HmacSha256Context::init(ByteSpan key) {
  const int key_len = checked_int(key.size());
  const uint8_t* key_data = key.empty() ? kNoKey : key.data();
  ossl::ensure(EVP_MAC_init(ctx_.get(), key_data, static_cast<size_t>(key_len), nullptr),
               TarnikError::HMAC_FAILED);
}

void HmacSha256Context::update(ByteSpan data) {
  if (data.empty()) return;
  ossl::ensure(EVP_MAC_update(ctx_.get(), data.data(), data.size()), TarnikError::HMAC_FAILED);
}

void HmacSha256Context::final(uint8_t out[kOutputSize]) {
  size_t out_len = 0;
  ossl::ensure(EVP_MAC_final(ctx_.get(), out, &out_len, kOutputSize), TarnikError::HMAC_FAILED);
  if (out_len != kOutputSize) ossl::throw_error(TarnikError::HMAC_FAILED);
}

Hash32 sha256(ByteSpan data) {
  init::init_libcrypto_once();
  const EVP_MD* md = sha256_algorithm();
  if (md == nullptr) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  Hash32 digest{};
  unsigned int digest_len = 0;
  ossl::ensure(EVP_Digest(data.data(), data.size(), digest.data(), &digest_len, md, nullptr),
               TarnikError::LIBCRYPTO_OBJECT_FAILED);
  if (digest_len != digest.size()) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  return digest;
}

Hash32 hmac_sha256(ByteSpan key, ByteSpan message) {
  init::init_libcrypto_once();
  HmacSha256Context ctx;
  ctx.init(key);
  ctx.update(message);
  Hash32 mac{};
  ctx.final(mac.data());
  return mac;
}

}  // namespace internal_tarnik_only

Hash32 sha256(ByteSpan data) { return internal_tarnik_only::sha256(data); }
Hash32 sha256(const std::vector<uint8_t>& data) { return internal_tarnik_only::sha256(data); }
Hash32 sha256(const std::string& data) { return internal_tarnik_only::sha256(data); }

Hash32 hmac_sha256(ByteSpan key, ByteSpan message) {
  return internal_tarnik_only::hmac_sha256(key, message);
}
Hash32 hmac_sha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& message) {
  return internal_tarnik_only::hmac_sha256(key, message);
}
Hash32 hmac_sha256(const std::vector<uint8_t>& key, const std::string& message) {
  return internal_tarnik_only::hmac_sha256(key, message);
}

}  // namespace sha256
}  // namespace tarnik
}  // namespace halcyx
