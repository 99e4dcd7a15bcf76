#pragma once

#include <memory>
#include <string>

#include "tarnik/cpp/span.h"

// The libcrypto key type, named here without pulling libcrypto's headers into
// every user of this one (the same declaration as libcrypto's own).
typedef struct evp_pkey_st EVP_PKEY;

namespace halcyx {
namespace tarnik {
namespace signing {
namespace hilev {

struct VerifierCache;

// OpenSSLPublicKey owns one libcrypto public key and releases it when
// destroyed. A loaded key is immutable: copies share it, and any number of
// threads may verify with it at once. Each scheme's verification context is
// set up once per key (at its first use) and copied for every verification,
// since setting one up costs more than a tenth of an RSA verification.
class OpenSSLPublicKey {
 public:
  OpenSSLPublicKey(const OpenSSLPublicKey& other) noexcept;
  OpenSSLPublicKey& operator=(const OpenSSLPublicKey& other) noexcept;
  virtual ~OpenSSLPublicKey();

  // Serialize returns the key as a PEM public-key block holding its
  // SubjectPublicKeyInfo. Throws CryptoException 51 when the key cannot be
  // written, 9 when the memory stream fails.
  std::string Serialize() const;

 protected:
  // Takes over `key`, which must not be null; frees it when the cache
  // cannot be made (std::bad_alloc).
  explicit OpenSSLPublicKey(EVP_PKEY* key);
  EVP_PKEY* key() const noexcept { return key_; }
  VerifierCache& verifiers() const noexcept { return *verifiers_; }

 private:
  EVP_PKEY* key_;
  std::shared_ptr<VerifierCache> verifiers_;  // shared by copies, like key_
};

// PublicKeyRSA is an RSA public key given by the numbers of a JSON Web Key.
class PublicKeyRSA : public OpenSSLPublicKey {
 public:
  // The signature scheme: PKCS#1 v1.5 (0 to 2) or PSS (3 to 5) with the
  // named digest. PSS uses MGF1 over the same digest and a salt as long as
  // the digest, the only form JSON Web Signatures define.
  enum class Digest : int {
    kSha256Pkcs1 = 0,
    kSha384Pkcs1 = 1,
    kSha512Pkcs1 = 2,
    kSha256Pss = 3,
    kSha384Pss = 4,
    kSha512Pss = 5,
  };

  // Load makes a key from the modulus `n` and public exponent `e`, both
  // unsigned big-endian. Throws CryptoException 53 when a number cannot be
  // read (2^31 - 1 bytes or more), 46 when the key is refused (a modulus
  // under 2048 bits, an even exponent, an exponent of 1 or of more than 32
  // bits, or libcrypto refusing the numbers), 9 when a libcrypto object
  // fails.
  static PublicKeyRSA Load(ByteSpan n, ByteSpan e);

  // VerifyRSA returns when `signature` is a valid signature of `message`
  // under `digest`. Throws CryptoException 43 for a digest value outside 0 to
  // 5, 8 when the signature does not verify (including a PSS signature whose
  // salt is not as long as the digest, and a signature of another length
  // than the modulus'), 52 when the PSS parameters cannot be
  // set, 9 when a libcrypto object fails.
  void VerifyRSA(ByteSpan message, Digest digest, ByteSpan signature) const;

 private:
  explicit PublicKeyRSA(EVP_PKEY* key) : OpenSSLPublicKey(key) {}
};

// PublicKeyEC is an ECDSA public key given by the coordinates of a JSON Web
// Key.
class PublicKeyEC : public OpenSSLPublicKey {
 public:
  enum class Curve : int {
    kP256 = 0,  // prime256v1
    kP384 = 1,  // secp384r1
    kP521 = 2,  // secp521r1
  };
  // The digest is chosen by the caller and is independent of the curve.
  enum class Digest : int {
    kSha256 = 0,
    kSha384 = 1,
    kSha512 = 2,
  };

  // Load makes a key on `curve` from the big-endian coordinates `x` and `y`,
  // each exactly as long as the curve's field (32, 48 or 66 bytes; a leading
  // zero byte must be kept). Throws CryptoException 53 for a coordinate of
  // 2^31 - 1 bytes or more, 48 for a curve value above 2, 49 for a coordinate
  // of another length, 50 when the coordinates are not a point of the curve,
  // 47 when libcrypto does not take the point as a key, 9 when a libcrypto
  // object fails.
  static PublicKeyEC Load(Curve curve, ByteSpan x, ByteSpan y);

  // VerifyEC returns when `signature`, r followed by s, each big-endian and
  // as long as the curve's field, is a valid signature of `message` hashed
  // with `digest`. Throws CryptoException 49 when the signature is not twice
  // the field size, 43 for a digest value outside 0 to 2 or a signature that
  // cannot be packed, 54 when it cannot be DER-encoded, 8 when it does not
  // verify, 9 when a libcrypto object fails.
  void VerifyEC(ByteSpan message, Digest digest, ByteSpan signature) const;

 private:
  explicit PublicKeyEC(EVP_PKEY* key) : OpenSSLPublicKey(key) {}
};

}  // namespace hilev
}  // namespace signing
}  // namespace tarnik
}  // namespace halcyx
