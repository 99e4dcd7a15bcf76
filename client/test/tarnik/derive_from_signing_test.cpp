#include "tarnik/cpp/derive_from_signing.h"

#include <gtest/gtest.h>

#include <vector>

#include "tarnik/vector_file.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {
namespace {

using testdata::ToHex;

// A tagged Ed25519 secret key: `tag` then the 64 raw bytes 40..7f.
signing::PrivateKey PrivateKeyWithTag(uint8_t version, uint8_t type) {
  std::vector<uint8_t> bytes = {version, type};
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<uint8_t>(0x40 + i));
  return signing::PrivateKey::from_bytes(bytes);
}

TEST(DeriveKeyFromSigningKey, UsesTheSixtyFourRawBytesOnly) {
  const signing::PrivateKey key = PrivateKeyWithTag(1, 2);
  const char kLabel[] = "Halcyx-1-ClientOnly-Sig-BackupKey-v0";
  const SecretKey derived = derive_key(key, kLabel, Salt32{});
  // The same derivation over a span of the raw bytes, and its known answer
  // (computed with an independent HKDF over key 40..7f, zero salt, the label).
  EXPECT_EQ(derived, derive_key(key.raw(), kLabel, Salt32{}));
  EXPECT_EQ(ToHex(derived.data(), derived.size()),
            "02e70674af5d60689a302d25c483bbd59c7e752362b567d250062c3bad5fbc60");
  // The tag enters neither the bytes nor a check.
  EXPECT_NE(derived, derive_key(key.bytes(), kLabel, Salt32{}));
  EXPECT_EQ(derive_key(PrivateKeyWithTag(7, 9), kLabel, Salt32{}), derived);
}

}  // namespace
}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
