// The hex texts of public keys and their strict readers.
#pragma once

#include <string>
#include <utility>

#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// EdDSAPublicKeyHex holds the hex text of a tagged Ed25519 public key (68
// characters, "0101..."); Curve25519PublicKeyHex that of a tagged X25519
// public key ("0103..."). The types keep the two apart; the text is checked
// when a key is read from it.
class EdDSAPublicKeyHex {
 public:
  explicit EdDSAPublicKeyHex(std::string text) : text_(std::move(text)) {}
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

class Curve25519PublicKeyHex {
 public:
  explicit Curve25519PublicKeyHex(std::string text) : text_(std::move(text)) {}
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// PublicKeyToHex gives two lower-case hex digits per byte of a tagged key,
// tag included: 68 characters for a 34-byte key.
std::string PublicKeyToHex(tarnik::ByteSpan tagged_key);

// EdDSAPublicKeyFromHex reads a tagged Ed25519 public key from its hex text.
// The text is read strictly, because it comes from other clients and the key
// server: CryptoException 31 when it is not exactly 68 characters,
// std::runtime_error "invalid hex char: " + the character for anything but a
// hex digit (a sign, "0x" or a blank included), CryptoException 23 or 24 when
// the tag is not (1, 1).
tarnik::signing::PublicKey EdDSAPublicKeyFromHex(const std::string& text);

// Curve25519PublicKeyFromHex is EdDSAPublicKeyFromHex for a tagged X25519
// public key, whose tag must be (1, 3).
tarnik::encryption::asymmetric::PublicKey Curve25519PublicKeyFromHex(const std::string& text);

}  // namespace halcyx
