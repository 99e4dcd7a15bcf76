#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace tarnik {

// Every asymmetric key travels in a tagged form: a version byte (always 1), a
// type byte naming the kind of key, then the raw key bytes. The tag is part of
// the stored and exchanged bytes (hex texts, security codes, key packs), so it
// is kept with the key rather than added at the edges.
namespace keyform {

constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 2;

// check_header returns the raw key bytes of the tagged `value` after checking
// that it is one whole key of type `type`: CryptoException 23 when the version
// byte is not 1, 24 when the type byte is not `type`, and 31 (a size check
// naming `name`) when the value is empty, has no type byte, or is not exactly
// `whole_size` bytes long. The bytes are never read past the value's end.
ByteSpan check_header(ByteSpan value, uint8_t type, size_t whole_size, const char* name);

// wipe and equal keep libsodium out of this header; equal runs in constant
// time over `size` bytes.
void wipe(void* data, size_t size) noexcept;
bool equal(const void* a, const void* b, size_t size) noexcept;
// print_key writes "name(hex of the tagged bytes)", or "name(redacted)" for a
// secret key.
void print_key(std::ostream& os, const char* name, ByteSpan bytes, bool secret);
// print_pair writes "pair_name(" + the private key redacted + ", " + the
// public key + ")", each key printed as print_key does.
void print_pair(std::ostream& os, const char* pair_name, const char* private_name,
                ByteSpan private_bytes, const char* public_name, ByteSpan public_bytes);

// TaggedKey holds one tagged key of the kind that `Traits` names (type byte,
// raw size, whether it is secret, a printable name). A default-constructed key
// is all zeros and so fails every header check with 23: an unset key is never
// used by accident. Secret kinds wipe themselves on destruction and print
// redacted; all kinds compare in constant time.
template <typename Traits>
class TaggedKey {
 public:
  static constexpr uint8_t kType = Traits::kType;
  static constexpr size_t kRawSize = Traits::kRawSize;
  static constexpr size_t kSize = kHeaderSize + kRawSize;
  static constexpr bool kSecret = Traits::kSecret;
  using Bytes = std::array<uint8_t, kSize>;

  TaggedKey() noexcept : bytes_{} {}
  explicit TaggedKey(const Bytes& bytes) noexcept : bytes_(bytes) {}
  TaggedKey(const TaggedKey&) = default;
  TaggedKey& operator=(const TaggedKey&) = default;
  ~TaggedKey() {
    if constexpr (kSecret) wipe(bytes_.data(), bytes_.size());
  }

  // from_bytes copies a tagged value of exactly kSize bytes as it stands (its
  // tag is checked when the key is used); any other length throws
  // CryptoException 31 whose message names `name`.
  static TaggedKey from_bytes(ByteSpan bytes, const std::string& name = Traits::kName) {
    util::check_size(bytes.size(), kSize, name, util::ThrowIf::NotEqual);
    TaggedKey key;
    std::memcpy(key.bytes_.data(), bytes.data(), kSize);
    return key;
  }
  // from_raw tags `raw` (exactly kRawSize bytes, else CryptoException 31) with
  // version 1 and this kind's type byte.
  static TaggedKey from_raw(ByteSpan raw) {
    util::check_size(raw.size(), kRawSize, std::string(Traits::kName) + ": raw key",
                     util::ThrowIf::NotEqual);
    TaggedKey key;
    key.bytes_[0] = kVersion;
    key.bytes_[1] = kType;
    std::memcpy(key.bytes_.data() + kHeaderSize, raw.data(), kRawSize);
    return key;
  }

  const uint8_t* data() const noexcept { return bytes_.data(); }
  uint8_t* mutable_data() noexcept { return bytes_.data(); }
  static constexpr size_t size() noexcept { return kSize; }
  // The whole tagged form.
  ByteSpan bytes() const noexcept { return ByteSpan(bytes_); }
  // The bytes after the tag, whatever the tag says.
  ByteSpan raw() const noexcept { return ByteSpan(bytes_.data() + kHeaderSize, kRawSize); }
  // checked_raw is raw() after check_header: throws CryptoException 23 or 24
  // when the tag is not (1, kType).
  ByteSpan checked_raw() const { return check_header(bytes(), kType, kSize, Traits::kName); }

  friend bool operator==(const TaggedKey& a, const TaggedKey& b) noexcept {
    return equal(a.bytes_.data(), b.bytes_.data(), kSize);
  }
  friend bool operator!=(const TaggedKey& a, const TaggedKey& b) noexcept { return !(a == b); }
  friend std::ostream& operator<<(std::ostream& os, const TaggedKey& key) {
    print_key(os, Traits::kName, key.bytes(), kSecret);
    return os;
  }

 private:
  Bytes bytes_;
};

// KeyPair is a tagged private key followed by its tagged public key, nothing
// between, of the kinds that `PrivateTraits` and `PublicTraits` name; the
// private kind's traits also give the pair's printable name. Pairs compare
// as both halves do and print their private half redacted.
template <typename PrivateTraits, typename PublicTraits>
struct KeyPair {
  static_assert(PrivateTraits::kSecret && !PublicTraits::kSecret, "private half, then public");

  TaggedKey<PrivateTraits> private_key;
  TaggedKey<PublicTraits> public_key;

  friend bool operator==(const KeyPair& a, const KeyPair& b) noexcept {
    // Both halves are compared whatever the first gives.
    const bool same_private = a.private_key == b.private_key;
    const bool same_public = a.public_key == b.public_key;
    return same_private && same_public;
  }
  friend bool operator!=(const KeyPair& a, const KeyPair& b) noexcept { return !(a == b); }
  friend std::ostream& operator<<(std::ostream& os, const KeyPair& pair) {
    print_pair(os, PrivateTraits::kPairName, PrivateTraits::kName, pair.private_key.bytes(),
               PublicTraits::kName, pair.public_key.bytes());
    return os;
  }
};

// Type bytes of the tagged forms.
enum KeyType : uint8_t {
  kEd25519Public = 1,
  kEd25519Secret = 2,
  kX25519Public = 3,
  kX25519Secret = 4,
  kP256Public = 5,
  kP256Secret = 6,
};

struct Ed25519PublicTraits {
  static constexpr uint8_t kType = kEd25519Public;
  static constexpr size_t kRawSize = 32;
  static constexpr bool kSecret = false;
  static constexpr const char* kName = "signing::PublicKey";
};
struct Ed25519SecretTraits {
  static constexpr uint8_t kType = kEd25519Secret;
  static constexpr size_t kRawSize = 64;  // the 32-byte seed, then the public key
  static constexpr bool kSecret = true;
  static constexpr const char* kName = "signing::PrivateKey";
  static constexpr const char* kPairName = "signing::KeyPair";
};

}  // namespace keyform

namespace signing {

// PublicKey is a tagged Ed25519 public key: 01 01 then 32 bytes (34 in all).
using PublicKey = keyform::TaggedKey<keyform::Ed25519PublicTraits>;
// PrivateKey is a tagged Ed25519 secret key: 01 02, the 32-byte seed and the
// 32-byte public key (66 in all).
using PrivateKey = keyform::TaggedKey<keyform::Ed25519SecretTraits>;

// KeyPair is an Ed25519 private key followed by its public key.
using KeyPair = keyform::KeyPair<keyform::Ed25519SecretTraits, keyform::Ed25519PublicTraits>;
static_assert(sizeof(KeyPair) == PrivateKey::kSize + PublicKey::kSize, "no padding in KeyPair");

constexpr size_t kSignatureSize = 64;
// DetachedSig is a bare 64-byte Ed25519 signature, without tag.
using DetachedSig = std::array<uint8_t, kSignatureSize>;

// generate_keypair returns the pair of a fresh 32-byte seed from
// random::random_bytes. Throws CryptoException 22 when the random generator
// fails, 1 when libsodium fails to start, 10 when key generation fails.
KeyPair generate_keypair();
// generate_keypair_from_seed returns the pair of the 32-byte `seed`; the same
// seed always gives the same pair. Throws CryptoException 43 for an unset
// seed, 1 or 10 as generate_keypair.
KeyPair generate_keypair_from_seed(const encryption::symmetric::SecretKey& seed);

// sign_hash writes into the first 64 bytes of `out` the Ed25519 signature of
// M = SHA-256(context) || hash under the pair's private key. The context is
// text: it ends at its first NUL byte, if any. Throws CryptoException 19 when
// `out` holds fewer than 64 bytes, 23 or 24 when the private key's tag is not
// (1, 2), 1 when libsodium fails to start. Nothing is allocated.
void sign_hash(const KeyPair& pair, std::string_view context, const Hash32& hash,
               MutableByteSpan out);
// sign_hash returns the signature instead; fails as above.
DetachedSig sign_hash(const KeyPair& pair, std::string_view context, const Hash32& hash);

// verify_hash returns when `signature` is a valid Ed25519 signature of
// M = SHA-256(context) || hash under `key`, and throws otherwise:
// CryptoException 19 when the signature is not exactly 64 bytes (checked
// before anything else), 23 or 24 when the key's tag is not (1, 1), 8 when the
// signature does not verify.
void verify_hash(const PublicKey& key, std::string_view context, const Hash32& hash,
                 ByteSpan signature);
void verify_hash(const PublicKey& key, std::string_view context, const Hash32& hash,
                 const DetachedSig& signature);

// The Ed25519 conversions to X25519 (generate_encryption_keypair,
// generate_encryption_publickey) are declared in "tarnik/cpp/key_agreement.h".

// The plain Ed25519 layer under sign_hash and verify_hash: a signature over
// any message, with the same failures (19, 23, 24, 8).
namespace lowlevel {
void sign_detached(const PrivateKey& key, ByteSpan message, MutableByteSpan out);
void verify_detached(const PublicKey& key, ByteSpan message, ByteSpan signature);
}  // namespace lowlevel

}  // namespace signing
}  // namespace tarnik
}  // namespace halcyx
