#include "tarnik/cpp/argon2.h"

#include <sodium.h>

#include <tuple>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/init.h"

namespace halcyx {
namespace tarnik {
namespace pwhash {

namespace {
// The cost is fixed: every client must reach the same key from the same
// backup key, so these numbers are part of the derived bytes.
constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = 64 * 1024 * 1024;
static_assert(crypto_pwhash_SALTBYTES == std::tuple_size<Salt16>::value, "Argon2id salt size");

const char kEmptyPassword[1] = {0};
}  // namespace

encryption::symmetric::SecretKey argon2id(ByteSpan password, const Salt16& salt) {
  init::init_sodium_once();
  encryption::symmetric::SecretKey out;
  const char* pw =
      password.empty() ? kEmptyPassword : reinterpret_cast<const char*>(password.data());
  if (crypto_pwhash(out.mutable_data(), out.size(), pw, password.size(), salt.data(), kOpsLimit,
                    kMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw CryptoException(TarnikError::ARGON2ID_FAILED);
  }
  return out;
}

encryption::symmetric::SecretKey derive_key_with_pwhash(ByteSpan password, const Salt16& salt) {
  return argon2id(password, salt);
}

}  // namespace pwhash
}  // namespace tarnik
}  // namespace halcyx
