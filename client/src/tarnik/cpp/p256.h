#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace tarnik {
namespace keyform {

struct P256PublicTraits {
  static constexpr uint8_t kType = kP256Public;
  static constexpr size_t kRawSize = 65;  // uncompressed point: 04, X, Y
  static constexpr bool kSecret = false;
  static constexpr const char* kName = "p256::PublicKey";
};
struct P256SecretTraits {
  static constexpr uint8_t kType = kP256Secret;
  static constexpr size_t kRawSize = 32;  // private scalar, big-endian
  static constexpr bool kSecret = true;
  static constexpr const char* kName = "p256::PrivateKey";
  static constexpr const char* kPairName = "p256::KeyPair";
};

}  // namespace keyform

namespace signing {
namespace p256 {

// PublicKey is a tagged P-256 public key: 01 05 then the 65-byte point.
using PublicKey = keyform::TaggedKey<keyform::P256PublicTraits>;
// PrivateKey is a tagged P-256 private scalar: 01 06 then 32 bytes.
using PrivateKey = keyform::TaggedKey<keyform::P256SecretTraits>;

// KeyPair is a P-256 private key followed by its public key.
using KeyPair = keyform::KeyPair<keyform::P256SecretTraits, keyform::P256PublicTraits>;

// DetachedSig is the DER encoding of an ECDSA signature (SEQUENCE of the
// INTEGERs r and s); its length varies.
using DetachedSig = std::vector<uint8_t>;

namespace lowlevel {

// KeyPair is the untagged form that the libcrypto calls take: the 32-byte
// private scalar, then the 65-byte uncompressed public point. The scalar is
// wiped on destruction.
struct KeyPair {
  std::array<uint8_t, 32> private_scalar{};
  std::array<uint8_t, 65> public_point{};

  ~KeyPair();
  friend std::ostream& operator<<(std::ostream& os, const KeyPair& pair);
};

}  // namespace lowlevel

// generate_keypair returns a fresh pair on prime256v1, tagged (1, 6) and
// (1, 5). Throws CryptoException 9 when the key object cannot be made, 10 when
// generation fails, 11 or 12 when the scalar or the point cannot be read back
// as 32 or 65 bytes, 2 to 4 when libcrypto refuses to start.
KeyPair generate_keypair();

// sign_hash returns the DER ECDSA signature of the digest D: SHA-256(hash)
// without a context, SHA-256(SHA-256(context) || hash) with one. A context is
// taken whole (embedded NULs included), and an empty context still differs
// from none. Throws CryptoException 23 or 24 when a tag is not (1, 6) / (1, 5),
// 13 when the scalar is rejected, 14 when the point is rejected, 9 when a
// libcrypto object fails, 7 when signing fails.
DetachedSig sign_hash(const KeyPair& pair, std::optional<std::string_view> context,
                      const Hash32& hash);

// verify_hash returns when `signature` is a valid DER ECDSA signature of D
// (as in sign_hash) under `key`. Throws CryptoException 23 or 24 when the tag
// is not (1, 5), 14 when the point is rejected, 9 when the signature is not
// DER or a libcrypto object fails, 8 when it does not verify.
void verify_hash(const PublicKey& key, std::optional<std::string_view> context, const Hash32& hash,
                 ByteSpan signature);

// tarnik_lowlevel_p256_shared_secret returns SHA-256 of the X coordinate of
// the ECDH product of the own scalar and the peer's 65-byte point. Throws
// CryptoException 13 when the scalar is rejected, 14 when either point is
// rejected (a peer point of another length included), 18 when ECDH fails or
// yields other than 32 bytes, 9 when a libcrypto object fails.
encryption::symmetric::SecretKey tarnik_lowlevel_p256_shared_secret(const lowlevel::KeyPair& own,
                                                                    ByteSpan peer_point);

// The implementations behind the operations above; the lowlevel forms work on
// untagged keys and fail as their tagged counterparts, bar the tag checks.
KeyPair tarnik_generate_p256_signing_keypair();
DetachedSig tarnik_p256_sign_hash(const KeyPair& pair, std::optional<std::string_view> context,
                                  const Hash32& hash);
void tarnik_p256_verify_hash(const PublicKey& key, std::optional<std::string_view> context,
                             const Hash32& hash, ByteSpan signature);
lowlevel::KeyPair tarnik_lowlevel_p256_generate_keypair();
DetachedSig tarnik_lowlevel_p256_sign_hash(const lowlevel::KeyPair& pair,
                                           std::optional<std::string_view> context,
                                           const Hash32& hash);
// `public_point` must be 65 bytes, else CryptoException 14.
void tarnik_lowlevel_p256_verify_hash(ByteSpan public_point,
                                      std::optional<std::string_view> context, const Hash32& hash,
                                      ByteSpan signature);

}  // namespace p256
}  // namespace signing
}  // namespace tarnik
}  // namespace halcyx
