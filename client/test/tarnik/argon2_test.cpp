#include "tarnik/cpp/argon2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/vector_file.h"

namespace halcyx {
namespace tarnik {
namespace pwhash {
namespace {

using testdata::ToHex;

Salt16 SaltOf(const std::vector<uint8_t>& bytes) {
  Salt16 salt{};
  EXPECT_EQ(bytes.size(), salt.size());
  std::copy(bytes.begin(), bytes.end(), salt.begin());
  return salt;
}

// Each hash costs 64 MiB and two passes, so the cases are few and each is
// computed once.
TEST(Argon2id, KnownAnswers) {
  const auto vectors = testdata::LoadVectors("argon2id.txt");
  EXPECT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto hash = argon2id(v.bytes("password"), SaltOf(v.bytes("salt")));
    EXPECT_EQ(ToHex(hash.data(), hash.size()), v.fields.at("hash"));
  }
}

TEST(Argon2id, DeriveKeyWithPwhashIsTheSameHash) {
  const std::vector<uint8_t> password = {'p', 'w'};
  const Salt16 salt{};
  const auto key = derive_key_with_pwhash(password, salt);
  EXPECT_EQ(key, argon2id(password, salt));
  EXPECT_NE(key, encryption::symmetric::SecretKey());
}

TEST(Argon2id, HashFailureIsCode55) {
  // libsodium refuses a password longer than its limit before reading it, so
  // a one-byte buffer with an oversized length shows the failure path.
  const uint8_t byte = 0;
  const ByteSpan too_long(&byte, static_cast<size_t>(crypto_pwhash_PASSWD_MAX) + 1);
  try {
    argon2id(too_long, Salt16{});
    ADD_FAILURE() << "failure not reported";
  } catch (const CryptoException& e) {
    EXPECT_EQ(e.error(), TarnikError::ARGON2ID_FAILED);
  }
}

}  // namespace
}  // namespace pwhash
}  // namespace tarnik
}  // namespace halcyx
