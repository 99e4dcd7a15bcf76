/*
 * Pins the library's string constants to their exact text, because a label is an input to key
 * derivation and one changed character yields another key. Two tests compare constants by name
 * with literals, one compares the label table by position with labels.txt, and others check
 * counts, distinctness and the label grammar through ParseLabel. Adding or moving a label
 * therefore means updating the reference file, and a new one also changes the totals and the count
 * for its phase and scope. The last test runs derive_key itself to show that near-identical labels
 * give different keys.
 */
#include "tarnik/cpp/constants.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace constants {
namespace {

// A copy made by a static initialiser in another translation unit than the
// table: it must already see the full text, as the table exists before any
// code of the library runs.
const std::string kCopiedAtStartUp = kLabel1ClientOnlyKDFKeySessionKey;

// The copy is compared with a literal, so an empty copy and a changed label both fail.
TEST(Constants, ReadyBeforeStaticInitialisers) {
  EXPECT_EQ(kCopiedAtStartUp, "Halcyx-1-ClientOnly-KDF-KeySessionKey");
}

// `value` is what the header holds and `text` what it must be; `name` only labels a failure.
struct Named {
  const char* name;
  std::string_view value;
  const char* text;
};

// The texts are typed out rather than built from parts, so that a slip in the header cannot repeat
// itself here. These rows cover 21 of the 114 labels; the reference list covers the whole table.
TEST(Constants, LabelsWithUsersHaveTheirExactText) {
  const Named kCases[] = {
      {"kLabel1SharedServerSigMeetingBinding", kLabel1SharedServerSigMeetingBinding,
       "Halcyx-1-SharedServer-Sig-MeetingBinding"},
      {"kLabel1SharedServerSigMeetingBindingRequest", kLabel1SharedServerSigMeetingBindingRequest,
       "Halcyx-1-SharedServer-Sig-MeetingBindingRequest"},
      {"kLabel1SharedServerSigServerKey", kLabel1SharedServerSigServerKey,
       "Halcyx-1-SharedServer-Sig-ServerKey"},
      {"kLabel1ClientOnlySigEncryptionKeyAnnouncement",
       kLabel1ClientOnlySigEncryptionKeyAnnouncement,
       "Halcyx-1-ClientOnly-Sig-EncryptionKeyAnnouncement"},
      {"kLabel1ClientOnlySigIdentityAnnouncement", kLabel1ClientOnlySigIdentityAnnouncement,
       "Halcyx-1-ClientOnly-Sig-IdentityAnnouncement"},
      {"kLabel1ClientOnlySigLeaderParticipantList", kLabel1ClientOnlySigLeaderParticipantList,
       "Halcyx-1-ClientOnly-Sig-LeaderParticipantList"},
      {"kLabel1ClientOnlySigMeetingLockRequest", kLabel1ClientOnlySigMeetingLockRequest,
       "Halcyx-1-ClientOnly-Sig-MeetingLockRequest"},
      {"kLabel1ClientOnlySigMeetingLockRejection", kLabel1ClientOnlySigMeetingLockRejection,
       "Halcyx-1-ClientOnly-Sig-MeetingLockRejection"},
      {"kLabel1ClientOnlySigMeetingRejection", kLabel1ClientOnlySigMeetingRejection,
       "Halcyx-1-ClientOnly-Sig-MeetingRejection"},
      {"kLabel1ClientOnlyKDFKeyMeetingSeed", kLabel1ClientOnlyKDFKeyMeetingSeed,
       "Halcyx-1-ClientOnly-KDF-KeyMeetingSeed"},
      {"kLabel1ClientOnlySigEncryptionKeyMeetingSeed", kLabel1ClientOnlySigEncryptionKeyMeetingSeed,
       "Halcyx-1-ClientOnly-Sig-EncryptionKeyMeetingSeed"},
      {"kLabel1ClientOnlyKDFSecretStoreEncryptionKeyFromKWK",
       kLabel1ClientOnlyKDFSecretStoreEncryptionKeyFromKWK,
       "Halcyx-1-ClientOnly-KDF-SecretStoreEncryptionKeyFromKWK"},
      {"kLabel1ClientOnlyKDFSecretStore", kLabel1ClientOnlyKDFSecretStore,
       "Halcyx-1-ClientOnly-KDF-SecretStore"},
      {"kLabel1SharedClientSigPostDeviceKey", kLabel1SharedClientSigPostDeviceKey,
       "Halcyx-1-SharedClient-Sig-PostDeviceKey"},
      {"kLabel1ClientOnlyKDFKeySessionKey", kLabel1ClientOnlyKDFKeySessionKey,
       "Halcyx-1-ClientOnly-KDF-KeySessionKey"},
      {"kLabel1ClientOnlyMACSecurityCode", kLabel1ClientOnlyMACSecurityCode,
       "Halcyx-1-ClientOnly-MAC-SecurityCode"},
      {"kLabelIdpAttestation", kLabelIdpAttestation, "Zqeyxh-3-QfkirwGira-Dmu-AhziwrrsWjhfyyrymrx"},
      {"kLabelBackupKeySalt", kLabelBackupKeySalt, "Vaziver-7-PeerSide-Grain-RescueWords-w9"},
      {"kLabel1ClientOnlyKDFBackupKeyV0", kLabel1ClientOnlyKDFBackupKeyV0,
       "Halcyx-1-ClientOnly-KDF-BackupKey-v0"},
      {"kLabel1ClientOnlySigBackupKeyV0", kLabel1ClientOnlySigBackupKeyV0,
       "Halcyx-1-ClientOnly-Sig-BackupKey-v0"},
      {"kLabel2SharedClientSigDeviceKeyAuthBundle", kLabel2SharedClientSigDeviceKeyAuthBundle,
       "Halcyx-2-SharedClient-Sig-DeviceKeyAuthBundle"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A string_view comparison goes by length and bytes, not by address, so a value that is only
    // the beginning of the text fails.
    EXPECT_EQ(c.value, c.text);
  }
}

// The 29 rows match the 9 categories and roles plus the 20 storage names counted further down; a
// new constant needs a row here and a new count there.
TEST(Constants, CategoriesAndStorageNamesHaveTheirExactText) {
  const Named kCases[] = {
      {"kBoardCategoryMeetingKey", kBoardCategoryMeetingKey, "mk"},
      {"kBoardCategoryMeetingLock", kBoardCategoryMeetingLock, "ml"},
      {"kBoardCategoryMeetingLockRejection", kBoardCategoryMeetingLockRejection, "mlr"},
      {"kBoardCategoryMeetingRejection", kBoardCategoryMeetingRejection, "mr"},
      {"kBoardCategoryParticipantKeyPack", kBoardCategoryParticipantKeyPack, "pkp"},
      {"kBoardCategoryIdentitySharingToken", kBoardCategoryIdentitySharingToken, "ist"},
      {"kBoardCategoryWekr", kBoardCategoryWekr, "wekr"},
      {"kRoleAdmin", kRoleAdmin, "admin"},
      {"kRoleWriter", kRoleWriter, "writer"},
      {"kSecretStorePrefixDeviceKeyLegacy", kSecretStorePrefixDeviceKeyLegacy, "UDK1"},
      {"kSecretStorePrefixDeviceKey", kSecretStorePrefixDeviceKey, "UDK2"},
      {"kSecretStorePrefixDeviceIdLegacy", kSecretStorePrefixDeviceIdLegacy, "UDID"},
      {"kSecretStoreKeySavedEphemeralDeviceKeys", kSecretStoreKeySavedEphemeralDeviceKeys, "UEDKS"},
      {"kSecretStorePrefixIdpDetails", kSecretStorePrefixIdpDetails, "UIDPD"},
      {"kDeviceSecretCachePrefix", kDeviceSecretCachePrefix, "dkc_"},
      {"kMeetingValueKeyMeetingKeyGeneration", kMeetingValueKeyMeetingKeyGeneration, "mkg"},
      {"kMeetingValueKeyHeartbeat", kMeetingValueKeyHeartbeat, "hb"},
      {"kMeetingValueKeyFeatureFlags", kMeetingValueKeyFeatureFlags, "ff"},
      {"kMeetingValueKeyChainLinkPrefix", kMeetingValueKeyChainLinkPrefix, "lpl_"},
      {"kStorageMdksPrefix", kStorageMdksPrefix, "mdks_"},
      {"kStorageFfPrefix", kStorageFfPrefix, "ff_"},
      {"kStorageLiteLock", kStorageLiteLock, "litelock"},
      {"kStoragePkpPrefix", kStoragePkpPrefix, "pkp_"},
      {"kStoragePpkPrefix", kStoragePpkPrefix, "ppk_"},
      {"kStorageWekrPrefix", kStorageWekrPrefix, "wekr_"},
      {"kStorageWekfp", kStorageWekfp, "wekfp"},
      {"kStorageInMemoryDatabase", kStorageInMemoryDatabase, ":memory:"},
      {"kStorageDatabaseName", kStorageDatabaseName, "halcyx"},
      {"kStorageEncryptedDatabaseSuffix", kStorageEncryptedDatabaseSuffix, ".enc.db"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.text);
  }
}

// Every label, in table order, against a list kept apart from the header: an
// edit of any label, including those with no user yet, shows here by name.
TEST(Constants, AllLabelsMatchTheReferenceList) {
  // HALCYX_TEST_DATA_DIR comes from the build as a string.
  std::ifstream in(std::string(HALCYX_TEST_DATA_DIR) + "/labels.txt");
  // Stops at once, since an unopened file would otherwise show up as a misleading size mismatch.
  ASSERT_TRUE(in) << "cannot open labels.txt";
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with "#" are skipped. Other lines are taken whole, so a
    // trailing blank would count as part of the label.
    if (!line.empty() && line[0] != '#') expected.push_back(line);
  }
  // Equal sizes are a precondition of the loop, which indexes both lists with one counter.
  ASSERT_EQ(expected.size(), kAllLabels.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Compared by position: a label inserted in the middle of the table must go to the same place
    // in the file, or the labels after it fail too.
    EXPECT_EQ(kAllLabels[i], expected[i]) << "label " << i;
  }
}

// The table holds 143 distinct plain-ASCII constants. A value that is empty,
// carries a NUL (which would cut it short as a C string) or a blank at an end
// would not be the text the other clients use.
TEST(Constants, TableHas143DistinctPrintableValues) {
  // The set compares by content, so two constants with the same text become one entry and lower
  // the final count.
  std::set<std::string_view> all;
  auto add = [&](std::string_view v) {
    SCOPED_TRACE(std::string(v));
    EXPECT_FALSE(v.empty());
    // Accepts 0x21 to 0x7e, which rules out a blank anywhere and not just at the ends. Bytes above
    // 0x7f fail whether char is signed or not: as negative values they miss the lower bound, as
    // positive ones the upper.
    for (char ch : v) EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << "byte " << int(ch);
    all.insert(v);
  };
  for (auto v : kAllCategoriesAndRoles) add(v);
  for (auto v : kAllStorageNames) add(v);
  for (auto v : kAllLabels) add(v);
  // The separate sizes show which table has changed. They add up to 9 + 20 + 114 = 143, so the
  // last check holds only if no value occurs twice, within a table or across them.
  EXPECT_EQ(kAllCategoriesAndRoles.size(), 9u);
  EXPECT_EQ(kAllStorageNames.size(), 20u);
  EXPECT_EQ(kAllLabels.size(), 114u);
  EXPECT_EQ(all.size(), 143u);
}

// ParseLabel reads Halcyx-<phase>-<scope>-<kind>-<Name>, where Name is upper
// camel case with digits or underscores and may end in "-Lite" or "-v0".
bool ParseLabel(std::string_view label, std::string* phase, std::string* scope) {
  // Cuts at the first four dashes and takes the rest as the name.
  // "Halcyx-1-ClientOnly-KDF-BackupKey-v0" gives Halcyx, 1, ClientOnly, KDF and "BackupKey-v0",
  // which then loses its suffix and leaves "BackupKey". The outputs are written only on success.
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dash = label.find('-', start);
    // Fewer than four dashes leave no name to read.
    if (dash == std::string_view::npos) return false;
    parts.emplace_back(label.substr(start, dash - start));
    start = dash + 1;
  }
  std::string_view name = label.substr(start);
  for (std::string_view suffix : {"-Lite", "-v0"}) {
    // The name must be longer than the suffix: this keeps the subtraction from wrapping around and
    // a bare suffix from becoming an empty name.
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      name.remove_suffix(suffix.size());
    }
  }
  const std::set<std::string> kPhases = {"1", "2", "3", "Email", "Voicemail"};
  const std::set<std::string> kScopes = {"ClientOnly", "SharedClient", "SharedServer",
                                         "ServerOnly"};
  const std::set<std::string> kKinds = {"Sig", "KDF", "MAC", "Hash", "AD", "VRF"};
  if (parts[0] != "Halcyx" || !kPhases.count(parts[1]) || !kScopes.count(parts[2]) ||
      !kKinds.count(parts[3])) {
    return false;
  }
  // The emptiness test has to come before name[0] is read. The cast is needed because isupper and
  // isalnum are undefined for negative char values.
  if (name.empty() || !std::isupper(static_cast<unsigned char>(name[0]))) return false;
  for (char ch : name) {
    // A dash left after the suffix is removed fails here, so "Name-Other" is not a valid name.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') return false;
  }
  *phase = parts[1];
  *scope = parts[2];
  return true;
}

// Every label but three follows Halcyx-<phase>-<scope>-<kind>-<Name>: 23 of
// phase 1 client-only (two of them irregular), the others as counted; the
// per-phase and per-scope counts are those of the table the labels come from.
TEST(Constants, LabelsByPhaseAndScope) {
  // Only pairs that occur get an entry. The comparison below thus also fails on a phase and scope
  // pair that is not expected, not just on a wrong number.
  std::map<std::pair<std::string, std::string>, int> counts;
  std::set<std::string_view> irregular;
  for (std::string_view label : kAllLabels) {
    std::string phase, scope;
    if (ParseLabel(label, &phase, &scope)) {
      ++counts[{phase, scope}];
    } else {
      irregular.insert(label);
    }
  }
  // The counts add up to 111; with the three irregular labels that is the full table of 114.
  const std::map<std::pair<std::string, std::string>, int> kExpected = {
      {{"1", "ClientOnly"}, 21},  // and the two irregular ones below
      {{"1", "SharedClient"}, 2},       {{"1", "SharedServer"}, 5},
      {{"2", "ClientOnly"}, 29},        {{"2", "SharedClient"}, 10},
      {{"2", "SharedServer"}, 1},       {{"2", "ServerOnly"}, 3},
      {{"3", "ClientOnly"}, 14},        {{"3", "SharedClient"}, 8},
      {{"3", "SharedServer"}, 6},       {{"Email", "ClientOnly"}, 8},
      {{"Email", "SharedServer"}, 2},   {{"Email", "ServerOnly"}, 1},
      {{"Voicemail", "ClientOnly"}, 1},
  };
  EXPECT_EQ(counts, kExpected);
  // The texts of kLabelIdpAttestation and kLabelBackupKeySalt do not begin with "Halcyx", which
  // ParseLabel requires.
  const std::set<std::string_view> kIrregular = {
      kLabelIdpAttestation, kLabelZODudive1ClientOnlySigNonE2EEMeshMeetingSenderSigning,
      kLabelBackupKeySalt};
  // Works both ways: a new label that breaks the pattern fails, and so does one of these three if
  // it comes to fit it.
  EXPECT_EQ(irregular, kIrregular);
}

// Near-identical names are different names: matching is whole and by bytes.
TEST(Constants, NearMissesAreDistinct) {
  // The first three pairs differ by a trailing underscore alone, as "ff" and "ff_" do, so a
  // comparison by prefix would mix them up.
  const std::pair<std::string_view, std::string_view> kPairs[] = {
      {kMeetingValueKeyFeatureFlags, kStorageFfPrefix},
      {kBoardCategoryParticipantKeyPack, kStoragePkpPrefix},
      {kBoardCategoryWekr, kStorageWekrPrefix},
      {kLabel1ClientOnlyKDFKeyMeetingSeed, kLabel1ClientOnlyKDFKeyMeetingSeedLite},
      {kLabel1ClientOnlySigEncryptionKeyMeetingSeed,
       kLabel1ClientOnlySigEncryptionKeyMeetingSeedLite},
  };
  for (const auto& p : kPairs) {
    SCOPED_TRACE(std::string(p.first) + " / " + std::string(p.second));
    EXPECT_NE(p.first, p.second);
  }
}

// A key derived under one label does not match one derived under a label that
// differs only by a suffix or by case.
TEST(Constants, DerivationSeparatesNearMissLabels) {
  using tarnik::encryption::symmetric::derive_key;
  using tarnik::encryption::symmetric::Salt32;
  // The key material and the salt are the same in all four derivations, which leaves the label as
  // the only cause of a difference.
  const std::string ikm(32, '\x11');
  const Salt32 salt{};
  std::string lower_case = kLabel1ClientOnlyKDFKeyMeetingSeed;
  // Changes the case and nothing else; the length and the dashes stay.
  for (char& ch : lower_case) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto base = derive_key(ikm, kLabel1ClientOnlyKDFKeyMeetingSeed, salt);
  EXPECT_NE(base, derive_key(ikm, kLabel1ClientOnlyKDFKeyMeetingSeedLite, salt));
  EXPECT_NE(base, derive_key(ikm, lower_case, salt));
  // The counter-check: equal text from a separate string must give the same key. Without it, a
  // derivation that differed on every call would pass the three checks above.
  EXPECT_EQ(base, derive_key(ikm, std::string("Halcyx-1-ClientOnly-KDF-KeyMeetingSeed"), salt));
}

}  // namespace
}  // namespace constants
}  // namespace halcyx
