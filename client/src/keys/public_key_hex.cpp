#include "keys/public_key_hex.h"

#include <vector>

#include "foundation/hex.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

template <typename Key>
Key KeyFromHex(const std::string& text) {
  // The length comes first so that a short text never reaches the decoder
  // and a long one is not cut to its first 68 characters.
  tarnik::util::check_size(text.size(), 2 * Key::kSize, "from_hex: PublicKey k",
                           tarnik::util::ThrowIf::NotEqual);
  const std::vector<uint8_t> bytes = hexDecode(text);
  Key key = Key::from_bytes(bytes);
  key.checked_raw();
  return key;
}

}  // namespace

std::string PublicKeyToHex(tarnik::ByteSpan tagged_key) {
  return hexEncode(std::vector<uint8_t>(tagged_key.begin(), tagged_key.end()));
}

tarnik::signing::PublicKey EdDSAPublicKeyFromHex(const std::string& text) {
  return KeyFromHex<tarnik::signing::PublicKey>(text);
}

tarnik::encryption::asymmetric::PublicKey Curve25519PublicKeyFromHex(const std::string& text) {
  return KeyFromHex<tarnik::encryption::asymmetric::PublicKey>(text);
}

}  // namespace halcyx
