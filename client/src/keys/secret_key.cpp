/*
 * Holds one symmetric key and passes it to the crypto layer to derive further keys, to encrypt and
 * decrypt, and to copy out its bytes. Encryption comes in a plain and a bound-key form, each with
 * its own decrypting method that takes the same context and associated value.
 */
#include "keys/secret_key.h"

#include <ostream>

namespace halcyx {

namespace symmetric = tarnik::encryption::symmetric;

// Leaves the source key unchanged and wraps the derived key in a new object.
SecretKey SecretKey::DeriveFrom(const SecretKey& key, std::string_view label, const Salt32& salt) {
  return SecretKey(symmetric::derive_key(key.key_, label, salt));
}

std::vector<uint8_t> SecretKey::Encrypt(std::string_view context, const AssociatedValue& associated,
                                        tarnik::ByteSpan plaintext) const {
  return symmetric::encrypt(key_, context, associated, plaintext);
}

std::vector<uint8_t> SecretKey::Decrypt(std::string_view context, const AssociatedValue& associated,
                                        tarnik::ByteSpan sealed) const {
  return symmetric::decrypt(key_, context, associated, sealed);
}

std::vector<uint8_t> SecretKey::EncryptWithBoundKey(std::string_view context,
                                                    const AssociatedValue& associated,
                                                    tarnik::ByteSpan plaintext) const {
  return symmetric::encrypt_with_bound_key(key_, context, associated, plaintext);
}

std::vector<uint8_t> SecretKey::DecryptWithBoundKey(std::string_view context,
                                                    const AssociatedValue& associated,
                                                    tarnik::ByteSpan sealed) const {
  return symmetric::decrypt_with_bound_key(key_, context, associated, sealed);
}

// The copy is a plain vector that does not wipe itself, so clearing it falls to the caller.
std::vector<uint8_t> SecretKey::Export() const {
  return std::vector<uint8_t>(key_.data(), key_.data() + key_.size());
}

// The key parameter is unnamed because none of its bytes may reach the stream.
std::ostream& operator<<(std::ostream& os, const SecretKey&) { return os << "SecretKey(redacted)"; }

}  // namespace halcyx
