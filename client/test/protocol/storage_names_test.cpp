/*
 * Pins the exact strings that name stored records, meeting values and anonymous users. A record
 * name is a prefix, a colon and the SHA-256 hex of a body that joins user and device, with two
 * flags added in some cases. Sha256Hex recomputes that hash, so a test can state the body it
 * expects. The last group swaps the random source through a test hook, which has to be cleared
 * before another test draws fresh bytes.
 */
#include "protocol/signed_material/storage_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "protocol/meeting_seed/key_pack.h"
#include "support/foundation/init_options.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/random.h"
#include "tarnik/cpp/test_hooks.h"
#include "types_test_util.h"

namespace halcyx {
namespace {

using types_test::Sha256Hex;

// Takes anonymous first, then ephemeral; both are bool, so swapped arguments would still compile.
constexpr auto Flags = test::FlagOptions;

// Stored records are found again only under exactly these names, so one of
// them is pinned as a literal, not only recomputed.
TEST(SecretStoreNames, DeviceKeyNameIsPrefixColonAndHashOfTheBody) {
  const std::string name =
      getSecretStoreKeyForDeviceKey(UserID("alice"), "d1", Flags(false, false));
  EXPECT_EQ(name, "UDK2:af0856a642166641ff8e074b4292f026e0ca2d5bc17bd9df4b8267f442a4613c");
  // Four prefix characters, the colon and 64 hex digits.
  EXPECT_EQ(name.size(), 69u);
}

// With no flag set the body stays "alice:d1". One set flag brings in both as words, anonymous
// first, so ephemeral alone gives "alice:d1:false:true".
TEST(SecretStoreNames, FlagsEnterTheBodyOnlyWhenOneIsSet) {
  const struct {
    const char* name;
    bool anonymous;
    bool ephemeral;
    const char* body;
  } kCases[] = {
      {"default", false, false, "alice:d1"},
      {"ephemeral", false, true, "alice:d1:false:true"},
      {"anonymous", true, false, "alice:d1:true:false"},
      {"both", true, true, "alice:d1:true:true"},
  };
  // Equal names would collapse in the set, so a final size of 4 shows that no two flag
  // combinations share a record.
  std::set<std::string> names;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto options = Flags(c.anonymous, c.ephemeral);
    const std::string hash = Sha256Hex(c.body);
    EXPECT_EQ(getSecretStoreKeyForPrefix("P", UserID("alice"), "d1", options), "P:" + hash);
    EXPECT_EQ(getLegacySecretStoreKeyForDeviceKey(UserID("alice"), "d1", options), "UDK1:" + hash);
    EXPECT_EQ(getSecretStoreKeyForDeviceKey(UserID("alice"), "d1", options), "UDK2:" + hash);
    names.insert(getSecretStoreKeyForDeviceKey(UserID("alice"), "d1", options));
  }
  EXPECT_EQ(names.size(), 4u);
}

TEST(SecretStoreNames, OtherOptionsDoNotEnterTheName) {
  InitUserPersistentAuthOptions options;
  options.is_guest_retry = true;
  options.hide_email = true;
  options.email_opts = "e";
  options.device_name = "n";
  options.device_type = DeviceTypePhone;
  EXPECT_EQ(getSecretStoreKeyForDeviceKey(UserID("alice"), "d1", options),
            getSecretStoreKeyForDeviceKey(UserID("alice"), "d1", InitUserPersistentAuthOptions()));
}

TEST(SecretStoreNames, DeviceIdAndIdpDetailsUseDefaultOptions) {
  const std::string hash = Sha256Hex("alice:d1");
  const std::string udid = getLegacySecretStoreKeyForDeviceID(UserID("alice"), "d1");
  const std::string uidpd = getSecretStoreKeyForIdpDetails(UserID("alice"), "d1");
  EXPECT_EQ(udid, "UDID:" + hash);
  EXPECT_EQ(uidpd, "UIDPD:" + hash);
  // The prefix is one letter longer than UDK2, hence 70 and not 69.
  EXPECT_EQ(uidpd.size(), 70u);
}

TEST(SecretStoreNames, UserAndDeviceAreSeparatedInTheBody) {
  // "ab" on "c" and "a" on "bc" hash different bodies ("ab:c" and "a:bc").
  EXPECT_NE(getSecretStoreKeyForIdpDetails(UserID("ab"), "c"),
            getSecretStoreKeyForIdpDetails(UserID("a"), "bc"));
  // Two empty parts still leave the separator, so the hashed body is a single colon.
  EXPECT_EQ(getSecretStoreKeyForIdpDetails(UserID(), ""), "UIDPD:" + Sha256Hex(":"));
}

TEST(KeyPackMeetingValueKey, FirstTwentyHexDigitsOfTheHash) {
  tarnik::Hash32 hash{};
  EXPECT_EQ(pkpHashToMeetingValueKey(hash), "00000000000000000000");
  // Each byte holds its own index, so an output ending in 09 shows that the first ten bytes are
  // used.
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(i);
  hash[0] = 0xAB;
  hash[1] = 0xCD;
  EXPECT_EQ(pkpHashToMeetingValueKey(hash), "abcd0203040506070809");
}

// Generators for the random source; the source's contract is RAND_bytes's.
int FixedBytes(unsigned char* buffer, int length) {
  static const unsigned char kBytes[8] = {0xfb, 0xef, 0xbe, 0xff, 0x00, 0x10, 0x83, 0x10};
  // Only a request for exactly eight bytes succeeds. Returning 0 reports failure, so asking for
  // another length would not yield the expected identifier.
  if (length != 8) return 0;
  std::memcpy(buffer, kBytes, 8);
  return 1;
}
int Failing(unsigned char*, int) { return 0; }

class AnonymousUID : public ::testing::Test {
 protected:
  // The installed generator outlives the test body, so it is cleared here; otherwise
  // FreshIdentifiersHaveTheFixedShape could draw fixed bytes and see two equal identifiers.
  ~AnonymousUID() override { tarnik::test_hooks::set_generator(nullptr); }
};

TEST_F(AnonymousUID, EncodesEightRandomBytesUrlSafe) {
  tarnik::test_hooks::set_generator(&FixedBytes);
  // Standard base64 of these bytes is "++++/wAQgxA="; the URL-safe alphabet
  // and the missing padding are what a user identifier may carry.
  EXPECT_EQ(anonymousUID(), "anon_----_wAQgxA");
}

TEST_F(AnonymousUID, FreshIdentifiersHaveTheFixedShape) {
  const UserID a = anonymousUID();
  const UserID b = anonymousUID();
  EXPECT_NE(a, b);
  for (const UserID& uid : {a, b}) {
    // Eight bytes make 11 unpadded base64 digits, and the five prefix characters bring the size to
    // 16.
    ASSERT_EQ(uid.size(), 16u);
    EXPECT_EQ(uid.substr(0, 5), "anon_");
    EXPECT_EQ(uid.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 5),
              std::string::npos);
  }
}

TEST_F(AnonymousUID, RandomFailurePassesOn) {
  tarnik::test_hooks::set_generator(&Failing);
  try {
    anonymousUID();
    FAIL() << "expected CryptoException";
  } catch (const tarnik::CryptoException& e) {
    EXPECT_EQ(e.error(), tarnik::TarnikError::RANDOM_FAILED);
  }
}

}  // namespace
}  // namespace halcyx
