#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "tarnik/cpp/span.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {

// The salt of every key derivation: a fixed 32 bytes.
using Salt32 = std::array<uint8_t, 32>;

// SecretKey is a 32-byte symmetric key held as its raw bytes. It is wiped on
// destruction, prints as "SecretKey(redacted)" and compares in constant time.
//
// A default-made key is unset: reading its bytes (data(), span(), and so
// every operation that takes the key) throws CryptoException 43, so an
// all-zero key is never used by accident. Writing through mutable_data() or
// mutable_span() is how a key is filled in place, and sets it.
class SecretKey {
 public:
  static constexpr size_t kSize = 32;

  SecretKey() noexcept : bytes_{} {}
  explicit SecretKey(const std::array<uint8_t, kSize>& bytes) noexcept
      : bytes_(bytes), set_(true) {}
  // from_bytes copies exactly 32 bytes; any other length throws
  // CryptoException 31 whose message names `name`.
  static SecretKey from_bytes(ByteSpan bytes, const std::string& name = "SecretKey");

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const uint8_t* data() const {
    if (!set_) throw_unset();
    return bytes_.data();
  }
  uint8_t* mutable_data() noexcept {
    set_ = true;
    return bytes_.data();
  }
  static constexpr size_t size() noexcept { return kSize; }
  ByteSpan span() const { return ByteSpan(data(), kSize); }
  MutableByteSpan mutable_span() noexcept { return MutableByteSpan(mutable_data(), kSize); }
  // is_set tells whether the key was ever given bytes.
  bool is_set() const noexcept { return set_; }

  // Two unset keys are equal; an unset key equals no set one.
  friend bool operator==(const SecretKey& a, const SecretKey& b) noexcept;
  friend bool operator!=(const SecretKey& a, const SecretKey& b) noexcept { return !(a == b); }
  friend std::ostream& operator<<(std::ostream& os, const SecretKey& key);

 private:
  [[noreturn]] static void throw_unset();

  std::array<uint8_t, kSize> bytes_;
  bool set_ = false;
};

namespace lowlevel {

// hkdf_hmac_sha256 is RFC 5869 HKDF-SHA256 with a 32-byte output: extract
// with `salt` as the HMAC key (an empty salt acts like 32 zero bytes), then
// the first expand block over `info` || 0x01. Throws CryptoException 56 when
// an HMAC step fails, 2, 3 or 4 when libcrypto refuses to start, and
// std::length_error for a salt longer than INT32_MAX bytes.
SecretKey hkdf_hmac_sha256(ByteSpan input_key_material, ByteSpan salt, ByteSpan info);

}  // namespace lowlevel

// tarnik_derive_key derives a key from `key` (at least 32 bytes, used whole)
// with `salt` as the HKDF salt and the bytes of `context` as the info. A key
// shorter than 32 bytes throws CryptoException 31; an HMAC failure 56.
// Note the order: salt before context, unlike derive_key.
SecretKey tarnik_derive_key(ByteSpan key, const Salt32& salt, std::string_view context);

// derive_key hands the key's bytes, `salt` and `context` to
// tarnik_derive_key and fails as it does. The overload for a signing key is in
// "tarnik/cpp/derive_from_signing.h".
SecretKey derive_key(ByteSpan key, std::string_view context, const Salt32& salt);
SecretKey derive_key(const std::string& key, std::string_view context, const Salt32& salt);
SecretKey derive_key(const SecretKey& key, std::string_view context, const Salt32& salt);

// generate_key returns a fresh random key. Throws CryptoException 22 when the
// random generator fails.
SecretKey generate_key();

// ratchet_key_once returns SHA-256 of the key's 32 bytes: the key one step
// ahead. The step cannot be undone, so a later key never reveals an earlier one.
SecretKey ratchet_key_once(const SecretKey& key);

}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
