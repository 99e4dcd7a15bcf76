// Identity visibility, account information, delegate and notification
// records, and the builders whose exact field choices the MAC depends on.

#include <gtest/gtest.h>

#include <string>

#include "protocol/halcyxd/v1/types.pb.h"
#include "protocol/types/identity_visibility.h"
#include "types_test_util.h"

namespace {

using namespace halcyxd::v1;
using halcyx::types::AttestationPostVisibility;
using halcyx::types::SharedIdentityVisibility;
using halcyx::types::VisibilityMatchesSettings;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Unhex;
using types_test::Wire;

// Checks the builders that turn a user's sharing settings into an identity visibility record, and
// the comparison that decides whether a record still fits the current settings. Each built record
// is compared both as wire bytes and as its canonical encoding, because an explicit false shows on
// the wire but not in the encoding. Later tests cover received records with unknown entries, and
// the account, delegate and notification records.
TEST(TypesIdentityVisibility, PublisherRecordForEverySetting) {
  // E-mail and name set flags 1 and 2 of the identifier, and sharing sets flags 3 and 4 as well as
  // field 2 of the record. With sharing and e-mail on, the wire is 10 01 for the share flag, then
  // 22 06 around 08 01, 18 01 and 20 01.
  struct Case {
    bool share;
    bool email;
    bool name;
    const char* wire;
    const char* dizu;
  } cases[] = {
      {false, false, false, "", "a0"},
      {true, true, false, "1001 2206 0801 1801 2001", "a2 02 f5 04 a3 01 f5 03 f5 04 f5"},
      {true, false, false, "1001 2204 1801 2001", "a2 02 f5 04 a2 03 f5 04 f5"},
      {false, true, false, "2202 0801", "a1 04 a1 01 f5"},
      {false, false, true, "2202 1001", "a1 04 a1 02 f5"},
      {true, true, true, "1001 2208 0801 1001 1801 2001", "a2 02 f5 04 a4 01 f5 02 f5 03 f5 04 f5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.share << c.email << c.name);
    const IdentityVisibility v = SharedIdentityVisibility(c.share, c.email, c.name);
    EXPECT_EQ(Wire(v), types_test::Compact(c.wire));
    ExpectDizu(v, c.dizu);
    // Off settings are never written as an explicit false.
    EXPECT_FALSE(v.has_flag_3());
    EXPECT_EQ(v.has_share_attestation(), c.share);
    // A single setting is enough to create the identifier; with all three off the record is wholly
    // empty.
    EXPECT_EQ(v.has_identifier(), c.share || c.email || c.name);
  }
}

TEST(TypesIdentityVisibility, AttestationPostRecordWritesExplicitFalse) {
  // The arguments are e-mail, then name. Both flags are written whatever their value, so the
  // identifier holds 08 00 and 10 01, and the encoding keeps just the true one under key 2.
  const IdentityVisibility v = AttestationPostVisibility(false, true);
  EXPECT_EQ(Wire(v),
            "22040800"
            "1001");
  ExpectDizu(v, "a1 04 a1 02 f5");

  // With both flags false the identifier is still present: four bytes on the wire, an empty map in
  // the encoding.
  const IdentityVisibility none = AttestationPostVisibility(false, false);
  EXPECT_EQ(Wire(none), "220408001000");
  ExpectDizu(none, "a1 04 a0");
  EXPECT_FALSE(none.has_share_attestation());
}

TEST(TypesIdentityVisibility, OutcomeAppliesOnlyToMatchingSettings) {
  // The first four rows hold this one record against settings that are either equal or differ in a
  // single flag, so each mismatch has one cause.
  const IdentityVisibility shared = SharedIdentityVisibility(true, true, false);
  struct Case {
    const char* name;
    IdentityVisibility record;
    bool share;
    bool email;
    bool name_flag;
    bool matches;
  } cases[] = {
      {"same settings", shared, true, true, false, true},
      {"share setting now off", shared, false, true, false, false},
      {"e-mail choice changed", shared, true, false, false, false},
      {"name choice changed", shared, true, true, true, false},
      {"record does not share", SharedIdentityVisibility(false, true, false), true, true, false,
       false},
      {"no identifier reads as both false", SharedIdentityVisibility(true, false, false), true,
       false, false, true},
      {"empty record", IdentityVisibility(), true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VisibilityMatchesSettings(c.record, c.share, c.email, c.name_flag), c.matches);
  }
  // This record has no identifier at all, while SharedIdentityVisibility(true, false, false) still
  // creates one for flags 3 and 4. Flags that are absent compare as false, so the record fits
  // sharing alone but not sharing with e-mail.
  IdentityVisibility bare;
  bare.set_share_attestation(true);
  EXPECT_TRUE(VisibilityMatchesSettings(bare, true, false, false));
  EXPECT_FALSE(VisibilityMatchesSettings(bare, true, true, false));
}

TEST(TypesIdentityVisibility, ReceivedRecords) {
  // All four flags false or unset inside a present identifier.
  IdentityVisibility v;
  // Storing false is enough to create the identifier, which then stays in the encoding as an empty
  // map.
  v.mutable_identifier()->set_show_email(false);
  ExpectDizu(v, "a1 04 a0");

  // A field-1 entry is not a field of the record: kept, written after 15,
  // not hashed.
  IdentityVisibility received;
  ASSERT_TRUE(received.ParseFromString(Unhex("08 01 10 01 7a 01 73")));
  EXPECT_EQ(Wire(received),
            "1001"
            "7a0173"
            "0801");
  ExpectDizu(received, "a2 02 f5 0f 41 73");

  // A copy carries what was received, the unknown entry included.
  IdentityVisibility copy;
  copy.CopyFrom(received);
  EXPECT_EQ(copy.SerializeAsString(), received.SerializeAsString());
}

TEST(TypesIdentityVisibility, AccountDelegateAndNotificationRecords) {
  VakInfo info;
  info.set_adn("abc");
  ExpectDizu(info, "a1 02 63 616263");
  // The e-mail is set after adn but encoded before it, since keys go by field number. The empty
  // idp_domain adds no entry, so the map head says two.
  info.set_email("e");
  info.set_idp_domain("");
  ExpectDizu(info, "a2 01 6165 02 63616263");

  DelegateInfo delegate;
  // An empty value disappears inside user_id, but the sub-message around it is present and keeps
  // key 2.
  delegate.mutable_user_id()->set_value("");
  ExpectDizu(delegate, "a1 02 a0");

  NotificationsMapEntry entry;
  entry.set_key("abc");
  entry.add_notifications();
  entry.add_notifications();
  EXPECT_EQ(Wire(entry),
            "0a03616263"
            "1200"
            "1200");
  ExpectDizu(entry, "a2 01 63616263 02 82 a0 a0");

  NotificationsMapEntry no_list;
  // Without notifications key 2 is left out; no empty array is written for it.
  no_list.set_key("abc");
  no_list.set_entry_bytes("z");
  ExpectDizu(no_list, "a2 01 63616263 03 417a");

  NotificationData data;
  // 24 bytes is the shortest content whose length needs its own byte, giving 58 18 where 23 bytes
  // would give 57.
  data.set_spare_bytes(std::string(24, 's'));
  ExpectDizu(data, "a1 0f 58 18" + types_test::Hex(std::string(24, 's')));
}

}  // namespace
