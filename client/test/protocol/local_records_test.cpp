// The records the library keeps for itself or only hashes: the saved
// ephemeral device-key list, the backup key's associated data, the
// identity-sharing token, the identity-provider details and the device
// secrets, with their exact bytes and the refusals to be hashed.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/errors.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/local_records/backup_key_ad.h"
#include "protocol/local_records/identity_sharing_token.h"
#include "protocol/local_records/idp_details.h"
#include "protocol/local_records/saved_ephemeral_keys.h"
#include "protocol/types/identity_visibility.h"
#include "protocol/types_test_util.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::ExpectDizu;
using types_test::ExpectParseError;
using types_test::Hex;
using types_test::Rep;
using types_test::Unhex;
using types_test::Wire;

// ExpectDisabled checks that hashing `m` throws with the type's name before
// anything reaches the hasher.
template <typename Message>
void ExpectDisabled(const Message& m, const std::string& type) {
  std::string fed;
  dizu::DizuHasher h;
  h.CaptureInto(&fed);
  try {
    m.DizuHashInner(h);
    ADD_FAILURE() << "hashed";
  } catch (const dizu::DizuDisabledException& e) {
    EXPECT_EQ(std::string(e.what()), "DIZU disabled for message: " + type);
  }
  h.Final();  // flushes anything buffered into `fed`
  EXPECT_EQ(fed, "");
}

// ---------------------------------------------------------------------------
// Saved ephemeral device keys.

TEST(SavedEphemeralDeviceKeys, ListGrowsInOrderWithoutDuplicates) {
  auto first = local_records::AddSavedEphemeralDeviceKey(std::nullopt, "a");
  ASSERT_TRUE(first.value);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(Hex(*first.value), "0a0161");

  auto second = local_records::AddSavedEphemeralDeviceKey(first.value, "bc");
  ASSERT_TRUE(second.value);
  EXPECT_EQ(Hex(*second.value),
            "0a0161"
            "0a026263");

  // A name already listed asks for no write; so does it in the middle.
  for (const char* again : {"a", "bc"}) {
    SCOPED_TRACE(again);
    const auto update = local_records::AddSavedEphemeralDeviceKey(second.value, again);
    EXPECT_FALSE(update.value);
    EXPECT_FALSE(update.error);
  }

  // Names compare byte for byte.
  const auto other_case = local_records::AddSavedEphemeralDeviceKey(second.value, "A");
  ASSERT_TRUE(other_case.value);
  EXPECT_EQ(Hex(*other_case.value),
            "0a0161"
            "0a026263"
            "0a0141");

  // A stored but empty value is the empty list.
  const auto from_empty = local_records::AddSavedEphemeralDeviceKey(std::string(), "a");
  ASSERT_TRUE(from_empty.value);
  EXPECT_EQ(Hex(*from_empty.value), "0a0161");
}

TEST(SavedEphemeralDeviceKeys, DamagedValueIsReportedAndRebuilt) {
  // A damaged value whose first name parses before the damage: the rebuilt
  // list must not keep that half-read name either.
  for (const char* hex : {"0a 05 61", "0a 01 61 0a", "00", "0a 01 61 0b"}) {
    SCOPED_TRACE(hex);
    const auto update = local_records::AddSavedEphemeralDeviceKey(Unhex(hex), "UDK2:x");
    ASSERT_TRUE(update.error);
    EXPECT_EQ(*update.error,
              "failed to get saved ephemeral keys: 6001: parsing message error: "
              "client.SavedEphemeralDeviceKeys");
    ASSERT_TRUE(update.value);
    EXPECT_EQ(Hex(*update.value), "0a06" + Hex("UDK2:x"));
  }
}

TEST(SavedEphemeralDeviceKeys, ReachingFiftyOneNamesPrunesTheTwentyFiveOldest) {
  struct Case {
    int stored;  // names already listed, "k0" oldest
    int pruned;  // how many the extension prunes
  };
  // Below the bound nothing goes; at 51 and above (a list kept by other
  // rules may be longer) the 25 oldest go, never more.
  for (const Case& c : {Case{49, 0}, Case{50, 25}, Case{70, 25}}) {
    SCOPED_TRACE(c.stored);
    client::SavedEphemeralDeviceKeys list;
    for (int i = 0; i < c.stored; ++i) list.add_secret_store_keys("k" + std::to_string(i));
    const auto update = local_records::AddSavedEphemeralDeviceKey(list.SerializeAsString(), "new");
    ASSERT_TRUE(update.value);
    EXPECT_FALSE(update.error);

    ASSERT_EQ(update.pruned.size(), static_cast<size_t>(c.pruned));
    for (int i = 0; i < c.pruned; ++i) EXPECT_EQ(update.pruned[i], "k" + std::to_string(i));

    client::SavedEphemeralDeviceKeys written;
    ASSERT_TRUE(written.ParseFromString(*update.value));
    ASSERT_EQ(written.secret_store_keys_size(), c.stored + 1 - c.pruned);
    for (int i = 0; i < written.secret_store_keys_size() - 1; ++i) {
      EXPECT_EQ(written.secret_store_keys(i), "k" + std::to_string(i + c.pruned));
    }
    EXPECT_EQ(written.secret_store_keys(written.secret_store_keys_size() - 1), "new");
  }
}

TEST(SavedEphemeralDeviceKeys, SchemaAndHashRefusal) {
  client::SavedEphemeralDeviceKeys list;
  EXPECT_EQ(Wire(list), "");
  ExpectDisabled(list, "client.SavedEphemeralDeviceKeys");

  client::SavedEphemeralDeviceKeys other;
  list.add_secret_store_keys("a");
  other.add_secret_store_keys("b");
  other.add_secret_store_keys("a");
  list.MergeFrom(other);
  EXPECT_EQ(Wire(list),
            "0a0161"
            "0a0162"
            "0a0161");
  ExpectDisabled(list, "client.SavedEphemeralDeviceKeys");
}

// ---------------------------------------------------------------------------
// Backup-key associated data.

TEST(BackupKeyAssociatedData, KnownAnswers) {
  struct Case {
    const char* uid;
    uint32_t cloud_id;
    const char* encoding;
  } cases[] = {
      {"u", 1, "a3 01 01 02 41 75 03 a1 01 01"},
      // Set but zero: key 03 with the empty map.
      {"u", 0, "a3 01 01 02 41 75 03 a0"},
      {"abc", 7, "a3 01 01 02 43 61 62 63 03 a1 01 07"},
      {"", 0xffffffffu, "a2 01 01 03 a1 01 1a ff ff ff ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    ExpectDizu(local_records::MakeBackupKeyAssociatedData(c.uid, c.cloud_id), c.encoding);
    const auto hash = local_records::BackupKeyAssociatedDataHash(c.uid, c.cloud_id);
    EXPECT_EQ(Hex(std::string(hash.begin(), hash.end())),
              types_test::Sha256Hex(Unhex(Compact(c.encoding))));
  }
}

TEST(BackupKeyAssociatedData, PresenceRules) {
  client::BackupKeyAssociatedData record = local_records::MakeBackupKeyAssociatedData("u", 1);
  EXPECT_FALSE(record.has_spare_fields_unused());
  EXPECT_FALSE(record.has_spare_bytes());
  // A cloud id without has-bit adds no key 03; an explicit version 0 is
  // written but not hashed.
  record.clear_cloud_id();
  record.set_version(0);
  EXPECT_EQ(Wire(record),
            "0800"
            "120175");
  ExpectDizu(record, "a1 02 41 75");
}

// ---------------------------------------------------------------------------
// Identity-sharing token.

TEST(IdentitySharingToken, MacIsOverTheVisibilityHash) {
  const std::string key = Unhex(Rep("42", 32));
  const halcyxd::v1::IdentityVisibility visibility =
      types::SharedIdentityVisibility(/*share_attestation=*/true, /*show_email=*/false,
                                      /*show_name=*/false);
  // The visibility's canonical encoding, written out, and the MAC computed
  // with libcrypto over its SHA-256.
  const std::string encoding = Unhex("a2 02 f5 04 a2 03 f5 04 f5");
  ExpectDizu(visibility, Hex(encoding));
  const std::string visibility_hash = Unhex(types_test::Sha256Hex(encoding));
  unsigned char mac[32];
  unsigned int mac_size = 0;
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(visibility_hash.data()),
                 visibility_hash.size(), mac, &mac_size),
            nullptr);
  ASSERT_EQ(mac_size, 32u);

  const client::IdentitySharingToken token =
      local_records::MakeIdentitySharingToken(visibility, key);
  EXPECT_EQ(Hex(token.visibility_hmac()), Hex(std::string(reinterpret_cast<char*>(mac), 32)));
  EXPECT_EQ(token.id_visibility().SerializeAsString(), visibility.SerializeAsString());

  // Another key or another visibility gives another MAC.
  EXPECT_NE(
      local_records::MakeIdentitySharingToken(visibility, Unhex(Rep("43", 32))).visibility_hmac(),
      token.visibility_hmac());
  EXPECT_NE(local_records::MakeIdentitySharingToken(
                types::SharedIdentityVisibility(true, true, false), key)
                .visibility_hmac(),
            token.visibility_hmac());
}

TEST(IdentitySharingToken, WireRoundTripAndMeetingToken) {
  client::IdentitySharingToken token;
  token.mutable_id_visibility();
  token.set_visibility_hmac(Unhex("ab" + Rep("01", 31)));
  const std::string wire = token.SerializeAsString();
  EXPECT_EQ(Hex(wire),
            "0a00"
            "1220"
            "ab" +
                Rep("01", 31));

  const client::IdentitySharingToken parsed = local_records::ParseIdentitySharingToken(wire);
  EXPECT_TRUE(parsed.has_id_visibility());
  EXPECT_EQ(parsed.SerializeAsString(), wire);

  const halcyxd::v1::SigchainToken meeting_token = local_records::MeetingTokenFor(parsed);
  EXPECT_EQ(meeting_token.token_type(), halcyxd::v1::SigchainToken::MEETING_TOKEN);
  EXPECT_TRUE(meeting_token.has_token_type());
  EXPECT_EQ(meeting_token.token(), "ab" + Rep("01", 31));

  for (const char* hex : {"0a", "0a 02 10", "12 21 00", "00"}) {
    SCOPED_TRACE(hex);
    ExpectParseError([&] { local_records::ParseIdentitySharingToken(Unhex(hex)); },
                     "client.IdentitySharingToken");
  }
  ExpectDisabled(token, "client.IdentitySharingToken");
  ExpectDisabled(client::IdentitySharingToken(), "client.IdentitySharingToken");
}

// ---------------------------------------------------------------------------
// Identity-provider details.

TEST(IdpDetails, StoredTextIsStandardBase64OfTheRecord) {
  EXPECT_EQ(local_records::EncodeIdpDetails({"e", "a", "d"}), "CgFlEgFhGgFk");
  // All three fields are set, also when empty.
  EXPECT_EQ(local_records::EncodeIdpDetails({"", "", ""}), "CgASABoA");
  // Padding is written.
  const std::string padded = local_records::EncodeIdpDetails({"ab", "", ""});
  EXPECT_EQ(padded.size() % 4, 0u);
  EXPECT_EQ(padded.back(), '=');
}

TEST(IdpDetails, ChangedUnlessAllThreeMatchExactly) {
  const local_records::IdpDetails current{"me@example.com", "example.com", "idp.example.com"};
  const std::string stored = local_records::EncodeIdpDetails(current);
  // The same text with a spare bit set before the padding: a lenient decoder
  // would read the same record from it.
  ASSERT_EQ(stored.back(), '=');
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string spare_bit = stored;
  const size_t last = spare_bit.find_first_of('=') - 1;
  spare_bit[last] = kAlphabet[kAlphabet.find(spare_bit[last]) + 1];
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool changed;
  } cases[] = {
      {"same", stored, false},
      {"no value", std::nullopt, true},
      {"e-mail differs in case",
       local_records::EncodeIdpDetails({"User@example.com", current.adn, current.idp_domain}),
       true},
      {"adn differs",
       local_records::EncodeIdpDetails({current.email, "example.org", current.idp_domain}), true},
      {"domain differs", local_records::EncodeIdpDetails({current.email, current.adn, ""}), true},
      {"not base64", std::string("not base64!"), true},
      {"base64 with a spare bit set", spare_bit, true},
      {"base64 of bytes that do not parse", std::string("AA=="), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_records::IdpDetailsChanged(c.stored, current), c.changed);
  }
  // An empty stored text is an empty record, equal to empty settings.
  EXPECT_FALSE(local_records::IdpDetailsChanged(std::string(), {"", "", ""}));
  EXPECT_TRUE(local_records::IdpDetailsChanged(std::string(), current));
}

TEST(IdpDetails, RecordRefusesToBeHashed) {
  client::IdpDetailsInSecretStore record;
  record.set_email("e");
  ExpectDisabled(record, "client.IdpDetailsInSecretStore");
  ExpectDisabled(client::IdpDetailsInSecretStore(), "client.IdpDetailsInSecretStore");
}

// ---------------------------------------------------------------------------
// Device secrets. DeviceSecrets itself reads the record as a device key and
// is tested with the key types.

TEST(DeviceSecrets, IdentifierAloneIsFieldTwo) {
  client::DeviceSecretStorage id_only;
  id_only.set_device_id("d");
  EXPECT_EQ(Wire(id_only), "120164");
}

TEST(DeviceSecrets, StoredRecordRefusesToBeHashed) {
  client::DeviceSecretStorage record;
  record.set_device_id("d");
  ExpectDisabled(record, "client.DeviceSecretStorage");
  ExpectDisabled(client::DeviceSecretStorage(), "client.DeviceSecretStorage");
}

}  // namespace
}  // namespace halcyx
