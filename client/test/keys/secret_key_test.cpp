/*
 * Checks a symmetric key that seals and opens bytes under a context label and a 32-byte associated
 * value. There is a plain sealed form and a longer bound one, each opened by its own method, and
 * opening needs the same key, context and value as sealing. Derivation, export and the redacted
 * printed form are checked at the end.
 */
#include "keys/secret_key.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "keys_test_util.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace {

using keys_test::ExpectCrypto;
namespace symmetric = tarnik::encryption::symmetric;

constexpr char kContext[] = "Halcyx-1-ClientOnly-KDF-SecretStore";

SecretKey FreshKey() { return SecretKey(symmetric::generate_key()); }

TEST(SecretKeyTest, SealsAndOpens) {
  const SecretKey key = FreshKey();
  const SecretKey::AssociatedValue value{{9, 8, 7}};
  const std::vector<uint8_t> plaintext = {'d', 'e', 'v', 'i', 'c', 'e'};

  const std::vector<uint8_t> sealed = key.Encrypt(kContext, value, plaintext);
  // Six bytes of plaintext seal to 46 here and to 110 in the bound form below, so the bound form
  // costs 64 bytes more.
  EXPECT_EQ(sealed.size(), plaintext.size() + 40);
  EXPECT_TRUE(key.Decrypt(kContext, value, sealed) == plaintext);

  const std::vector<uint8_t> bound = key.EncryptWithBoundKey(kContext, value, plaintext);
  EXPECT_EQ(bound.size(), plaintext.size() + 104);
  EXPECT_TRUE(key.DecryptWithBoundKey(kContext, value, bound) == plaintext);

  // An empty plaintext is valid: it seals to the 40 extra bytes alone and opens to an empty
  // vector.
  EXPECT_TRUE(key.Decrypt(kContext, value, key.Encrypt(kContext, value, {})).empty());
}

TEST(SecretKeyTest, OpeningWithAnythingElseFails) {
  const SecretKey key = FreshKey();
  const SecretKey::AssociatedValue value{{1}};
  SecretKey::AssociatedValue other_value = value;
  // Only the last byte differs, so a value that was cut short before use would go unnoticed by the
  // other checks but not by this one.
  other_value[31] = 1;
  const std::vector<uint8_t> plaintext(100, 'p');
  const std::vector<uint8_t> sealed = key.Encrypt(kContext, value, plaintext);
  const std::vector<uint8_t> bound = key.EncryptWithBoundKey(kContext, value, plaintext);
  std::vector<uint8_t> flipped = sealed;
  flipped.back() ^= 1;
  const SecretKey other = FreshKey();

  ExpectCrypto([&] { other.Decrypt(kContext, value, sealed); }, 6);
  ExpectCrypto([&] { key.Decrypt("Halcyx-1-ClientOnly-KDF-SecretStorf", value, sealed); }, 6);
  ExpectCrypto([&] { key.Decrypt(kContext, other_value, sealed); }, 6);
  ExpectCrypto([&] { key.Decrypt(kContext, value, flipped); }, 6);
  // One byte less than the 40 that sealing adds cannot be a sealed text, so it gets its own code,
  // 19, instead of the 6 of a failed opening.
  ExpectCrypto([&] { key.Decrypt(kContext, value, std::vector<uint8_t>(39)); }, 19);
  // A plain seal is no bound seal, and the bound form tells a wrong value.
  ExpectCrypto([&] { key.DecryptWithBoundKey(kContext, value, sealed); }, 6);
  ExpectCrypto([&] { other.DecryptWithBoundKey(kContext, value, bound); }, 6);
  // A wrong value gives 20 here but 6 in the plain form; a wrong key gives 6 in both.
  ExpectCrypto([&] { key.DecryptWithBoundKey(kContext, other_value, bound); }, 20);
}

TEST(SecretKeyTest, DeriveExportAndPrint) {
  const SecretKey key = FreshKey();
  const SecretKey::Salt32 salt{{0xaa}};
  const SecretKey derived = SecretKey::DeriveFrom(key, kContext, salt);
  // The parent key is the HKDF input key and the context its label, so the same three inputs
  // repeat the derived key.
  const symmetric::SecretKey expected = symmetric::lowlevel::hkdf_hmac_sha256(
      key.GetSecretKey().span(), salt, tarnik::ByteSpan(std::string(kContext)));
  EXPECT_EQ(derived.GetSecretKey(), expected);
  EXPECT_NE(SecretKey::DeriveFrom(key, kContext, SecretKey::Salt32{}).GetSecretKey(), expected);

  const std::vector<uint8_t> exported = key.Export();
  EXPECT_TRUE(exported == key.GetSecretKey().span().to_vector());
  EXPECT_EQ(exported.size(), 32u);

  std::ostringstream os;
  os << key;
  EXPECT_EQ(os.str(), "SecretKey(redacted)");
}

}  // namespace
}  // namespace halcyx
