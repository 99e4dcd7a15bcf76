#include "tarnik/cpp/jwk.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/init.h"
#include "tarnik/cpp/internal/openssl_util.h"

namespace halcyx {
namespace tarnik {
namespace signing {
namespace hilev {

// VerifierCache holds one ready verification context per scheme of a key:
// the six RSA schemes, then the three ECDSA digests.
struct VerifierCache {
  VerifierCache() = default;
  VerifierCache(const VerifierCache&) = delete;
  VerifierCache& operator=(const VerifierCache&) = delete;
  ~VerifierCache() {
    for (EVP_MD_CTX* ctx : ready) EVP_MD_CTX_free(ctx);
  }

  std::mutex mutex;
  // Initialised for its scheme and never updated: each verification copies
  // it. Made at first use; a failed set-up stores nothing.
  std::array<EVP_MD_CTX*, 9> ready{};  // guarded by mutex
};

namespace {

using ossl::Bignum;
using ossl::Bio;
using ossl::EcdsaSig;
using ossl::EcGroup;
using ossl::EcPoint;
using ossl::ParamBld;
using ossl::Params;

// Shorter RSA moduli are within reach of factoring; no identity provider
// publishes them.
constexpr int kMinRsaModulusBits = 2048;
// Every verification raises the signature to the exponent, so its length
// sets the cost: a key with an exponent of thousands of bits makes each
// check hundreds of times dearer. Providers use 65537.
constexpr int kMaxRsaExponentBits = 32;

// bignum_from reads an unsigned big-endian number; libcrypto takes the
// length as an int.
Bignum bignum_from(ByteSpan bytes) {
  if (bytes.size() >= static_cast<size_t>(INT32_MAX)) ossl::throw_error(TarnikError::BIGNUM_FAILED);
  Bignum bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn) ossl::throw_error(TarnikError::BIGNUM_FAILED);
  return bn;
}

// from_params makes a public key of `type` ("RSA", "EC") from `params`;
// `refused` is the code when libcrypto does not accept them.
EVP_PKEY* from_params(const char* type, OSSL_PARAM* params, TarnikError refused) {
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  ossl::ensure(EVP_PKEY_fromdata_init(ctx.get()), TarnikError::LIBCRYPTO_OBJECT_FAILED);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0 || key == nullptr) {
    ossl::throw_error(refused);
  }
  return key;
}

Params build(OSSL_PARAM_BLD* bld) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  return params;
}

ParamBld new_builder() {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  return bld;
}

// new_verifier sets up a context that verifies with `md` (and PSS) under
// `key`, ready for its first update.
ossl::MdCtx new_verifier(EVP_PKEY* key, const EVP_MD* md, bool pss) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  ossl::ensure(EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key),
               TarnikError::VERIFICATION_FAILED);
  if (pss) {
    // A salt as long as the digest is what JSON Web Signatures prescribe;
    // letting libcrypto recover the salt length from the signature would
    // accept any salt, including none.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0) {
      ossl::throw_error(TarnikError::PSS_PARAMS_FAILED);
    }
  }
  return ctx;
}

// verify_digest is the check shared by both key types: `message` is hashed
// whole with `md` and the signature checked against `key`, in a copy of the
// key's ready context for `slot`.
void verify_digest(EVP_PKEY* key, VerifierCache& cache, size_t slot, const EVP_MD* md, bool pss,
                   ByteSpan message, ByteSpan signature) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    EVP_MD_CTX*& ready = cache.ready.at(slot);
    if (ready == nullptr) ready = new_verifier(key, md, pss).release();
    ossl::ensure(EVP_MD_CTX_copy_ex(ctx.get(), ready), TarnikError::LIBCRYPTO_OBJECT_FAILED);
  }
  // The copy serves one verification only: its final step may finish it in
  // place rather than duplicate it first.
  EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_FINALISE);
  ossl::ensure(EVP_DigestVerifyUpdate(ctx.get(), message.data(), message.size()),
               TarnikError::VERIFICATION_FAILED);
  if (EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) != 1) {
    ossl::throw_error(TarnikError::VERIFICATION_FAILED);
  }
}

struct CurveInfo {
  int nid;
  const char* group_name;
  size_t field_bytes;
};

const CurveInfo* curve_info(PublicKeyEC::Curve curve) {
  static const CurveInfo kCurves[] = {
      {NID_X9_62_prime256v1, SN_X9_62_prime256v1, 32},
      {NID_secp384r1, SN_secp384r1, 48},
      {NID_secp521r1, SN_secp521r1, 66},
  };
  const int index = static_cast<int>(curve);
  if (index < 0 || index > 2) return nullptr;
  return &kCurves[index];
}

}  // namespace

OpenSSLPublicKey::OpenSSLPublicKey(EVP_PKEY* key) : key_(key) {
  try {
    verifiers_ = std::make_shared<VerifierCache>();
  } catch (...) {
    EVP_PKEY_free(key_);
    throw;
  }
}

OpenSSLPublicKey::OpenSSLPublicKey(const OpenSSLPublicKey& other) noexcept
    : key_(other.key_), verifiers_(other.verifiers_) {
  EVP_PKEY_up_ref(key_);
}

OpenSSLPublicKey& OpenSSLPublicKey::operator=(const OpenSSLPublicKey& other) noexcept {
  if (this != &other) {
    EVP_PKEY_up_ref(other.key_);
    EVP_PKEY_free(key_);
    key_ = other.key_;
    verifiers_ = other.verifiers_;
  }
  return *this;
}

OpenSSLPublicKey::~OpenSSLPublicKey() { EVP_PKEY_free(key_); }

std::string OpenSSLPublicKey::Serialize() const {
  init::init_libcrypto_once();
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  ossl::ensure(PEM_write_bio_PUBKEY(bio.get(), key_), TarnikError::PEM_WRITE_FAILED);
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &text);
  if (len <= 0 || text == nullptr) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  return std::string(text, static_cast<size_t>(len));
}

PublicKeyRSA PublicKeyRSA::Load(ByteSpan n, ByteSpan e) {
  init::init_libcrypto_once();
  const Bignum modulus = bignum_from(n);
  const Bignum exponent = bignum_from(e);
  // An even exponent has no inverse modulo an even totient, and an exponent
  // of 1 makes every message its own signature.
  if (BN_num_bits(modulus.get()) < kMinRsaModulusBits || !BN_is_odd(exponent.get()) ||
      BN_is_one(exponent.get()) || BN_num_bits(exponent.get()) > kMaxRsaExponentBits) {
    ossl::throw_error(TarnikError::RSA_SET_KEY_FAILED);
  }
  const ParamBld bld = new_builder();
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) <= 0 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) <= 0) {
    ossl::throw_error(TarnikError::RSA_SET_KEY_FAILED);
  }
  const Params params = build(bld.get());
  return PublicKeyRSA(from_params("RSA", params.get(), TarnikError::RSA_SET_KEY_FAILED));
}

void PublicKeyRSA::VerifyRSA(ByteSpan message, Digest digest, ByteSpan signature) const {
  init::init_libcrypto_once();
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (digest) {
    case Digest::kSha256Pss:
      pss = true;
      [[fallthrough]];
    case Digest::kSha256Pkcs1:
      md = EVP_sha256();
      break;
    case Digest::kSha384Pss:
      pss = true;
      [[fallthrough]];
    case Digest::kSha384Pkcs1:
      md = EVP_sha384();
      break;
    case Digest::kSha512Pss:
      pss = true;
      [[fallthrough]];
    case Digest::kSha512Pkcs1:
      md = EVP_sha512();
      break;
  }
  if (md == nullptr) ossl::throw_error(TarnikError::INVALID_ARGUMENT);
  // A signature is one number below the modulus written at the modulus'
  // full width. libcrypto's PSS check reads a shorter text as the same
  // number with leading zeros, so the width is checked here for both
  // schemes: one signature, one encoding.
  const int width = EVP_PKEY_get_size(key());
  if (width <= 0) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  if (signature.size() != static_cast<size_t>(width)) {
    ossl::throw_error(TarnikError::VERIFICATION_FAILED);
  }
  verify_digest(key(), verifiers(), static_cast<size_t>(digest), md, pss, message, signature);
}

PublicKeyEC PublicKeyEC::Load(Curve curve, ByteSpan x, ByteSpan y) {
  init::init_libcrypto_once();
  if (x.size() >= static_cast<size_t>(INT32_MAX) || y.size() >= static_cast<size_t>(INT32_MAX)) {
    ossl::throw_error(TarnikError::BIGNUM_FAILED);
  }
  const CurveInfo* info = curve_info(curve);
  if (info == nullptr) ossl::throw_error(TarnikError::UNSUPPORTED_CURVE);
  const EcGroup group(EC_GROUP_new_by_curve_name(info->nid));
  if (!group) ossl::throw_error(TarnikError::UNSUPPORTED_CURVE);
  // A shortened coordinate would be read as a different number only by
  // chance; requiring the full width keeps one encoding per key.
  if (x.size() != info->field_bytes || y.size() != info->field_bytes) {
    ossl::throw_error(TarnikError::CURVE_LENGTH_MISMATCH);
  }

  std::vector<uint8_t> encoded;
  encoded.reserve(1 + 2 * info->field_bytes);
  encoded.push_back(POINT_CONVERSION_UNCOMPRESSED);
  encoded.insert(encoded.end(), x.begin(), x.end());
  encoded.insert(encoded.end(), y.begin(), y.end());

  const EcPoint point(EC_POINT_new(group.get()));
  if (!point) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  if (EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1) {
    ossl::throw_error(TarnikError::POINT_NOT_ON_CURVE);
  }

  const ParamBld bld = new_builder();
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, info->group_name, 0) <=
          0 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                       encoded.size()) <= 0) {
    ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  }
  const Params params = build(bld.get());
  return PublicKeyEC(from_params("EC", params.get(), TarnikError::PKEY_WRAP_FAILED));
}

void PublicKeyEC::VerifyEC(ByteSpan message, Digest digest, ByteSpan signature) const {
  init::init_libcrypto_once();
  if (EVP_PKEY_get_base_id(key()) != EVP_PKEY_EC) ossl::throw_error(TarnikError::INVALID_ARGUMENT);
  const int bits = EVP_PKEY_get_bits(key());
  if (bits <= 0) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  const size_t field_bytes = (static_cast<size_t>(bits) + 7) / 8;
  if (signature.size() != 2 * field_bytes) ossl::throw_error(TarnikError::CURVE_LENGTH_MISMATCH);

  EcdsaSig sig(ECDSA_SIG_new());
  if (!sig) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  Bignum r(BN_bin2bn(signature.data(), static_cast<int>(field_bytes), nullptr));
  Bignum s(BN_bin2bn(signature.data() + field_bytes, static_cast<int>(field_bytes), nullptr));
  if (!r || !s) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    ossl::throw_error(TarnikError::INVALID_ARGUMENT);
  }
  r.release();  // now owned by sig
  s.release();

  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0 || der == nullptr) ossl::throw_error(TarnikError::ECDSA_DER_FAILED);
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  const EVP_MD* md = nullptr;
  switch (digest) {
    case Digest::kSha256:
      md = EVP_sha256();
      break;
    case Digest::kSha384:
      md = EVP_sha384();
      break;
    case Digest::kSha512:
      md = EVP_sha512();
      break;
  }
  if (md == nullptr) ossl::throw_error(TarnikError::INVALID_ARGUMENT);
  verify_digest(key(), verifiers(), 6 + static_cast<size_t>(digest), md, false, message,
                ByteSpan(der, static_cast<size_t>(der_len)));
}

}  // namespace hilev
}  // namespace signing
}  // namespace tarnik
}  // namespace halcyx
