// The library's 32-byte symmetric key: derivation and sealing.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "tarnik/cpp/sealing.h"
#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {

// SecretKey is one 32-byte symmetric key. It is wiped on destruction and
// prints redacted; compare keys through GetSecretKey, whose comparison runs
// in constant time.
class SecretKey {
 public:
  using AssociatedValue = tarnik::encryption::symmetric::AssociatedValue;
  using Salt32 = tarnik::encryption::symmetric::Salt32;

  explicit SecretKey(const tarnik::encryption::symmetric::SecretKey& key) : key_(key) {}

  // DeriveFrom returns HKDF-SHA256 of `key` with `label` as info and `salt`.
  static SecretKey DeriveFrom(const SecretKey& key, std::string_view label, const Salt32& salt);

  // Encrypt seals `plaintext` under this key, `context` and `associated`
  // (n + 40 bytes). Throws CryptoException 22 or 5.
  std::vector<uint8_t> Encrypt(std::string_view context, const AssociatedValue& associated,
                               tarnik::ByteSpan plaintext) const;
  // Decrypt opens what Encrypt sealed with the same key, context and value.
  // Throws CryptoException 19 for fewer than 40 bytes, 6 when authentication
  // fails.
  std::vector<uint8_t> Decrypt(std::string_view context, const AssociatedValue& associated,
                               tarnik::ByteSpan sealed) const;
  // The bound form, which also commits to the plaintext (n + 104 bytes).
  // Decrypting throws CryptoException 19, 6, or 20 for a wrong associated
  // value.
  std::vector<uint8_t> EncryptWithBoundKey(std::string_view context,
                                           const AssociatedValue& associated,
                                           tarnik::ByteSpan plaintext) const;
  std::vector<uint8_t> DecryptWithBoundKey(std::string_view context,
                                           const AssociatedValue& associated,
                                           tarnik::ByteSpan sealed) const;

  // Export returns the 32 key bytes; the caller then holds a secret.
  std::vector<uint8_t> Export() const;
  const tarnik::encryption::symmetric::SecretKey& GetSecretKey() const { return key_; }

  friend std::ostream& operator<<(std::ostream& os, const SecretKey& key);

 private:
  tarnik::encryption::symmetric::SecretKey key_;
};

}  // namespace halcyx
