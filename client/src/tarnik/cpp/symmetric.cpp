/*
 * Fills, compares, derives and ratchets 32-byte keys. The derive_key overloads all lead through
 * tarnik_derive_key, which checks the input length before the HKDF step runs. Results are written
 * in place through mutable_data(), which also marks the key as set; without that, the next data()
 * or span() would throw.
 */
#include "tarnik/cpp/symmetric.h"

#include <algorithm>
#include <ostream>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/init.h"
#include "tarnik/cpp/internal/hmac_context.h"
#include "tarnik/cpp/random.h"
#include "tarnik/cpp/secret_buffer.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {

SecretKey SecretKey::from_bytes(ByteSpan bytes, const std::string& name) {
  // The check must come before the copy, because the key has room for exactly kSize bytes.
  util::check_size(bytes.size(), kSize, name, util::ThrowIf::NotEqual);
  SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.mutable_data());
  return key;
}

// Copies are plain member copies, so each one holds its own bytes and wipes them here.
SecretKey::~SecretKey() {
  secure_wipe(bytes_.data(), bytes_.size());
  secure_wipe(&set_, sizeof set_);
}

void SecretKey::throw_unset() {
  throw CryptoException(TarnikError::INVALID_ARGUMENT, "SecretKey: the key was never set");
}

// Reads bytes_ directly, since data() throws on an unset key and an exception leaving a noexcept
// function ends the program.
bool operator==(const SecretKey& a, const SecretKey& b) noexcept {
  // Both flags and all bytes are read whatever the outcome.
  const bool same_bytes = secure_equal(a.bytes_.data(), b.bytes_.data(), SecretKey::kSize);
  return same_bytes && a.set_ == b.set_;
}

std::ostream& operator<<(std::ostream& os, const SecretKey&) { return os << "SecretKey(redacted)"; }

namespace lowlevel {

SecretKey hkdf_hmac_sha256(ByteSpan input_key_material, ByteSpan salt, ByteSpan info) {
  init::init_libcrypto_once();
  sha256::internal_tarnik_only::HmacSha256Context hmac;

  // Extract. The pseudo-random key is as secret as the output, so it lives in
  // a SecretKey and is wiped on every path.
  SecretKey prk;
  hmac.init(salt);
  hmac.update(input_key_material);
  hmac.final(prk.mutable_data());

  // Expand: one block gives the 32 bytes, so the counter is always 1.
  static const uint8_t kFirstBlock[1] = {0x01};
  SecretKey okm;
  // The same context is keyed afresh, now with the extract result.
  hmac.init(prk.span());
  hmac.update(info);
  hmac.update(ByteSpan(kFirstBlock, 1));
  hmac.final(okm.mutable_data());
  return okm;
}

}  // namespace lowlevel

namespace {
ByteSpan context_bytes(std::string_view context) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(context.data()), context.size());
}
}  // namespace

SecretKey tarnik_derive_key(ByteSpan key, const Salt32& salt, std::string_view context) {
  util::check_size(key.size(), SecretKey::kSize, "tarnik_derive_key: input key size",
                   util::ThrowIf::Smaller);
  return lowlevel::hkdf_hmac_sha256(key, salt, context_bytes(context));
}

SecretKey derive_key(ByteSpan key, std::string_view context, const Salt32& salt) {
  return tarnik_derive_key(key, salt, context);
}

SecretKey derive_key(const std::string& key, std::string_view context, const Salt32& salt) {
  return tarnik_derive_key(key, salt, context);
}

SecretKey derive_key(const SecretKey& key, std::string_view context, const Salt32& salt) {
  // An unset key throws in span(), before any derivation starts.
  return tarnik_derive_key(key.span(), salt, context);
}

SecretKey generate_key() {
  SecretKey key;
  // The key counts as set before it is filled, but if random_bytes throws, the local is destroyed
  // and never returned.
  random::random_bytes(key.mutable_data(), SecretKey::kSize);
  return key;
}

SecretKey ratchet_key_once(const SecretKey& key) {
  Hash32 next = sha256::internal_tarnik_only::sha256(key.span());
  SecretKey result(next);
  // A plain array does not wipe itself, and the wipe must follow the copy into result.
  secure_wipe(next.data(), next.size());
  return result;
}

}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
