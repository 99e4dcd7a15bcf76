#include "tarnik/cpp/signing.h"

#include <sodium.h>

#include <ostream>

#include "tarnik/cpp/init.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {
namespace tarnik {
namespace keyform {

ByteSpan check_header(ByteSpan value, uint8_t type, size_t whole_size, const char* name) {
  // Version, then type, then length: a key of the wrong kind is reported as
  // such (24) even though its length differs too.
  // A value without its two header bytes is refused by size even when
  // `whole_size` is as short, so that no byte past the value is read.
  if (value.empty()) {
    util::check_size(0, whole_size, name, util::ThrowIf::NotEqual);
    util::check_size(0, kHeaderSize, name, util::ThrowIf::Smaller);
  }
  if (value.data()[0] != kVersion) throw CryptoException(TarnikError::BAD_KEY_VERSION);
  if (value.size() < kHeaderSize) {
    util::check_size(value.size(), whole_size, name, util::ThrowIf::NotEqual);
    util::check_size(value.size(), kHeaderSize, name, util::ThrowIf::Smaller);
  }
  if (value.data()[1] != type) throw CryptoException(TarnikError::BAD_KEY_TYPE);
  util::check_size(value.size(), whole_size, name, util::ThrowIf::NotEqual);
  return value.subspan(kHeaderSize);
}

void wipe(void* data, size_t size) noexcept { secure_wipe(data, size); }

bool equal(const void* a, const void* b, size_t size) noexcept { return secure_equal(a, b, size); }

void print_key(std::ostream& os, const char* name, ByteSpan bytes, bool secret) {
  os << name << '(';
  if (secret) {
    os << "redacted";
  } else {
    static const char kDigits[] = "0123456789abcdef";
    for (uint8_t b : bytes) os << kDigits[b >> 4] << kDigits[b & 0xF];
  }
  os << ')';
}

void print_pair(std::ostream& os, const char* pair_name, const char* private_name,
                ByteSpan private_bytes, const char* public_name, ByteSpan public_bytes) {
  os << pair_name << '(';
  print_key(os, private_name, private_bytes, true);
  os << ", ";
  print_key(os, public_name, public_bytes, false);
  os << ')';
}

}  // namespace keyform

namespace signing {
namespace {

// The message that a labelled signature covers: SHA-256 of the context text
// (up to its first NUL) followed by the 32-byte hash.
std::array<uint8_t, 64> labelled_message(std::string_view context, const Hash32& hash) {
  context = context.substr(0, context.find('\0'));
  std::array<uint8_t, 64> m;
  static const unsigned char kNothing = 0;
  const auto* text =
      context.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(context.data());
  crypto_hash_sha256(m.data(), text, context.size());
  std::memcpy(m.data() + crypto_hash_sha256_BYTES, hash.data(), hash.size());
  return m;
}

// The output span, then the key's tag: a short span is reported as such
// whatever the key.
void sign_raw(const PrivateKey& key, const uint8_t* message, size_t size, MutableByteSpan out) {
  if (out.size() < kSignatureSize) throw CryptoException(TarnikError::WRONG_SIZE);
  ByteSpan secret = key.checked_raw();
  init::init_sodium_once();
  crypto_sign_detached(out.data(), nullptr, message, size, secret.data());
}

// The signature's length is checked before the key is looked at.
void verify_raw(const PublicKey& key, const uint8_t* message, size_t size, ByteSpan signature) {
  if (signature.size() != kSignatureSize) throw CryptoException(TarnikError::WRONG_SIZE);
  ByteSpan point = key.checked_raw();
  init::init_sodium_once();
  if (crypto_sign_verify_detached(signature.data(), message, size, point.data()) != 0) {
    throw CryptoException(TarnikError::VERIFICATION_FAILED);
  }
}

void tag(uint8_t* bytes, uint8_t type) {
  bytes[0] = keyform::kVersion;
  bytes[1] = type;
}

}  // namespace

// The seed comes from random_bytes, as every other key's does, rather than
// from libsodium's own generator.
KeyPair generate_keypair() {
  return generate_keypair_from_seed(encryption::symmetric::generate_key());
}

KeyPair generate_keypair_from_seed(const encryption::symmetric::SecretKey& seed) {
  const uint8_t* seed_bytes = seed.data();
  init::init_sodium_once();
  // Written straight into the pair so no secret copy is left behind.
  KeyPair pair;
  if (crypto_sign_seed_keypair(pair.public_key.mutable_data() + keyform::kHeaderSize,
                               pair.private_key.mutable_data() + keyform::kHeaderSize,
                               seed_bytes) != 0) {
    throw CryptoException(TarnikError::KEYGEN_FAILED);
  }
  tag(pair.private_key.mutable_data(), keyform::kEd25519Secret);
  tag(pair.public_key.mutable_data(), keyform::kEd25519Public);
  return pair;
}

void sign_hash(const KeyPair& pair, std::string_view context, const Hash32& hash,
               MutableByteSpan out) {
  const auto m = labelled_message(context, hash);
  sign_raw(pair.private_key, m.data(), m.size(), out);
}

DetachedSig sign_hash(const KeyPair& pair, std::string_view context, const Hash32& hash) {
  DetachedSig sig{};
  sign_hash(pair, context, hash, MutableByteSpan(sig));
  return sig;
}

void verify_hash(const PublicKey& key, std::string_view context, const Hash32& hash,
                 ByteSpan signature) {
  const auto m = labelled_message(context, hash);
  verify_raw(key, m.data(), m.size(), signature);
}

void verify_hash(const PublicKey& key, std::string_view context, const Hash32& hash,
                 const DetachedSig& signature) {
  verify_hash(key, context, hash, ByteSpan(signature));
}

namespace lowlevel {

void sign_detached(const PrivateKey& key, ByteSpan message, MutableByteSpan out) {
  sign_raw(key, message.data(), message.size(), out);
}

void verify_detached(const PublicKey& key, ByteSpan message, ByteSpan signature) {
  verify_raw(key, message.data(), message.size(), signature);
}

}  // namespace lowlevel
}  // namespace signing
}  // namespace tarnik
}  // namespace halcyx
