/*
 * Checks the plain record types of a meeting: their text forms, equality and order, the map key
 * and its hash, role bits, accessors and defaults. Three builders stack on each other, a
 * participant, then a verified identity, then a full record made of both, and tests throughout
 * start from these fixed values. Most checks are tables of input and expected result run by one
 * loop, so a new case is usually a new row. Since expected texts, sizes and comparison results are
 * spelled out from the builders' values, changing a builder means recalculating the rows that use
 * it.
 */
#include "foundation/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/clock.h"

namespace halcyx {
namespace {

using ::testing::ElementsAre;

// Builds a participant from its bytes, number and device. The name and opt have defaults because
// the equality and order tests below show that the profile takes no part in them; a caller passes
// them only when the profile itself is under test.
MeetingParticipant participant(std::vector<uint8_t> u, uint64_t uqid, std::string hwid,
                               std::string un = "Ana", uint64_t opt = 7) {
  MeetingParticipant p;
  p.u = MeetingUserID(std::move(u));
  p.uqid = uqid;
  p.hwid = std::move(hwid);
  p.profile.un = std::move(un);
  p.profile.opt = opt;
  return p;
}

// The sample values are longer than the short forms' limits: four bytes give eight hex digits,
// "abcdef01", which the short form cuts to "abcde", and the nine-character device becomes "hw-12".
// Shorter values would print alike in both forms and prove nothing about the cut.
MeetingParticipant ana() { return participant({0xAB, 0xCD, 0xEF, 0x01}, 42, "hw-123456"); }

// Sets each field that the comparison table later changes to something other than its changed
// value, so every row there is a real change. The visibility flags start as true, false: one row
// turns the first off, another turns the second on.
ParticipantInfoUserIdentity verifiedIdentity() {
  ParticipantInfoUserIdentity id(IdentityVisibility{true, false}, IdentityInfo{9, "a", "b", "c"});
  id.set_verification_status(ParticipantVerificationStatus::VERIFIED);
  id.set_email("ana@example.com");
  id.set_adn("Ana A");
  id.set_has_idp_attestation(true);
  ParticipantContactHistory history;
  history.history_status = ContactHistoryStatus::KNOWN_CONTACT_AND_DEVICE;
  id.set_contact_history(history);
  return id;
}

// The hash is four raw bytes without a zero among them, so building the string from the literal
// keeps its full length. The device id has exactly 32 characters and is therefore printed as it
// stands, not as hex.
ParticipantInfoUser anaRecord() {
  return ParticipantInfoUser(UserID("user-123"), ana(), std::string("\x01\x02\x03\x04"),
                             "a1b2c3d4e5f6", false, HXDeviceID("0123456789abcdef0123456789abcdef"),
                             verifiedIdentity());
}

TEST(MeetingDescTest, PrintfShortShowsFiveCharactersOfTheMeetingId) {
  struct Case {
    std::string mid;
    int type;
    std::string text;
  };
  // The cut is at most five characters: "abcde" fits exactly, "ab" and the empty id print whole,
  // "xyz12345" loses its last three. Types 3 and -1 lie on either side of the named ones, 0 to 2,
  // and both print as question marks.
  const std::vector<Case> cases = {
      {"abcdefgh", 0, "mid:abcde typ: master"}, {"abcde", 1, "mid:abcde typ: boroom"},
      {"ab", 2, "mid:ab typ: greenroom"},       {"", 3, "mid: typ: ???"},
      {"xyz12345", -1, "mid:xyz12 typ: ???"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MeetingDesc desc;
    desc.meeting_number = "98765";  // never part of the short form
    desc.mid = c.mid;
    desc.type = static_cast<MeetingType>(c.type);
    EXPECT_EQ(desc.printf_short(), c.text);
  }
}

// Expected texts are compared whole, so a changed space, comma or field order in any form fails
// here. Several forms space their commas unevenly, and the table holds them to that.
TEST(RecordTextTest, EveryTextFormCharacterForCharacter) {
  MeetingDesc desc;
  desc.meeting_number = "98765";
  desc.mid = "abcdefgh";
  desc.type = MeetingTypeBreakoutRoom;

  const MeetingParticipant nobody;
  ParticipantContactHistory history;
  history.history_status = ContactHistoryStatus::KNOWN_CONTACT_NEW_DEVICE;
  history.ctime = 1'600'000'000'123'000'000;
  history.mtime = 1'700'000'000'456'000'000;
  history.meeting_count = 5;
  const VerifiedIdentityAttestationData attestation{"Bob", "b@x.org", "Bobby", "https://idp",
                                                    "oidc"};
  // The flags alternate true, false, true, so mixing up the middle one with a neighbour changes
  // the text.
  const SSLVerifyInfo ssl{"/ca", "/extra", true, false, true};

  struct Case {
    const char* what;
    std::string printed;
    std::string expected;
  };
  // Each short form has its own cuts. In the short record the user id and the hash's hex keep five
  // characters, the device id twelve and the device key eight, and the identity shrinks to its
  // status number. The history row formats its times with the same helper as the code, so it
  // checks their place in the text and not the time format.
  const Case cases[] = {
      {"desc", desc.printf(), "mid:abcdefgh typ: boroom"},
      {"desc short", desc.printf_short(), "mid:abcde typ: boroom"},
      {"muid", ana().u.printf(), "abcdef01"},
      {"empty muid", MeetingUserID().printf(), ""},
      {"participant", ana().printf(), "mp:[u:abcdef01,uqid:42,hwid:hw-123456,un:Ana]"},
      {"participant short", ana().printf_short(), "mp:[u:abcde,uqid:42,opt:7,hwid:hw-12,un:Ana]"},
      {"no participant", nobody.printf(), "mp:[u:,uqid:0,hwid:,un:]"},
      {"no participant short", nobody.printf_short(), "mp:[u:,uqid:0,opt:0,hwid:,un:]"},
      {"map key", ana().ToMapKey().printf(), "mu:[muid:abcdef01,u:42]"},
      {"map key short", ana().ToMapKey().printf_short(), "mu:[muid:abcde,u:42]"},
      {"history", history.printf(),
       "ParticipantContactHistory: history_status: <known contact, new device> ctime: " +
           fmtTimeMs(history.ctime) + " mtime: " + fmtTimeMs(history.mtime) + " meeting_count: 5"},
      {"attestation", attestation.printf(),
       "VerifiedIdentityAttestationData[name:3, email:7, adn: Bobby, iss:https://idp, "
       "idp_type:oidc]"},
      {"identity", verifiedIdentity().printf(),
       "<verified>, email:ana@example.com, adn:Ana A, attested:true"},
      {"empty identity", ParticipantInfoUserIdentity().printf(),
       "<pending>, email:, adn:, attested:false"},
      {"record", anaRecord().printf(),
       "ParticipantInfoUser[uid:user-123, hxid:0123456789abcdef0123456789abcdef, "
       "pkp_hash:01020304, dpk:a1b2c3d4e5f6, cs:4, mp:[u:abcdef01,uqid:42,hwid:hw-123456,un:Ana], "
       "<verified>, email:ana@example.com, adn:Ana A, attested:true]"},
      {"record short", anaRecord().printf_short(),
       "ParticipantInfoUser[uid:user-, hxid:0123456789ab, pkp_hash:01020, dpk:a1b2c3d4,cs:4, "
       "vs:3, mp:[u:abcde,uqid:42,opt:7,hwid:hw-12,un:Ana]]"},
      {"empty record short", ParticipantInfoUser().printf_short(),
       "ParticipantInfoUser[uid:, hxid:, pkp_hash:, dpk:,cs:0, vs:0, "
       "mp:[u:,uqid:0,opt:0,hwid:,un:]]"},
      {"ssl", ssl.printf(),
       "caPath: /ca extraCAFolderPath: /extra skipVerify: true enabledCertPin: false "
       "isJailBreak: true"},
      {"type 3", meetingTypToStr(static_cast<MeetingType>(3)), "???"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. The expectations do not stop the loop, so one run
    // reports every row that differs.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.printed, c.expected);
  }
}

// The length alone decides: 32 characters pass through even when they are not hex digits, as the
// z's show, and every other length is turned into two hex digits per byte, so 33 characters become
// 66.
TEST(RecordTextTest, DeviceIdIsHexUnlessItHasExactlyThirtyTwoCharacters) {
  EXPECT_EQ(HXDeviceID(std::string(32, 'z')).ToHexString(), std::string(32, 'z'));
  EXPECT_EQ(HXDeviceID(std::string(31, 'a')).ToHexString(), [] {
    std::string hex;
    // The letter a is byte 0x61, so each of the 31 characters adds "61".
    for (int i = 0; i < 31; ++i) hex += "61";
    return hex;
  }());
  EXPECT_EQ(HXDeviceID(std::string(33, 'a')).ToHexString().size(), 66u);
  EXPECT_EQ(HXDeviceID("").ToHexString(), "");
  // The explicit length keeps the leading zero byte, at which a plain C string would end. Byte
  // 0xff must give just "ff", which a sign-extended char would not.
  EXPECT_EQ(HXDeviceID(std::string("\x00\xff", 2)).ToHexString(), "00ff");
}

// Counts and elements come from the same list, so an empty record is counted and printed like any
// other. The record joins with a comma and a space, and an empty list still prints its brackets.
TEST(RecordTextTest, ParticipantListPrintsThreeLinesAndTheLock) {
  ParticipantInfo info;
  EXPECT_EQ(info.printf(),
            "keyed(# = 0): []\nleft(# = 0): []\nkicked(# = 0): []\nis_locked: false");
  info.keyed = {anaRecord(), ParticipantInfoUser()};
  info.kicked = {ParticipantInfoUser()};
  info.is_locked = true;
  EXPECT_EQ(info.printf(), "keyed(# = 2): [" + anaRecord().printf() + ", " +
                               ParticipantInfoUser().printf() + "]\nleft(# = 0): []\n" +
                               "kicked(# = 1): [" + ParticipantInfoUser().printf() +
                               "]\nis_locked: true");
}

// What each comparison looks at, one field changed at a time.
TEST(RecordComparisonTest, WhatEachComparisonLooksAt) {
  struct Case {
    const char* what;
    std::function<void(ParticipantInfoUser*)> change;
    // The expected answers of SamePerson and SameComplete between the base record and the changed
    // one.
    bool same_person;
    bool same_complete;
  };
  // Turns an edit of the identity into an edit of the record, made in place through the mutable
  // pointer. The edit is captured by value because the returned function runs later, when the
  // parameter is gone.
  auto withIdentity = [](std::function<void(ParticipantInfoUserIdentity*)> f) {
    return [f](ParticipantInfoUser* r) { f(r->mutable_identity()); };
  };
  // The participant is edited as a copy and stored back, since without the last step the record
  // would stay unchanged.
  auto withParticipant = [](std::function<void(MeetingParticipant*)> f) {
    return [f](ParticipantInfoUser* r) {
      MeetingParticipant p = r->get_participant();
      f(&p);
      r->set_participant(p);
    };
  };
  // Swaps in a whole new record, for rows whose fields are given through the constructor.
  auto replace = [](ParticipantInfoUser other) {
    return [other](ParticipantInfoUser* r) { *r = other; };
  };
  const ParticipantInfoUser base = anaRecord();
  // SamePerson depends on the participant's bytes, number and device. SameComplete also looks at
  // the profile, the first visibility flag, the verification status, the attestation data and
  // flag, the identity info and the history status. User id, hash, keys, device id, e-mail, adn
  // and the history's times and count affect neither, so records that differ there still count as
  // unchanged.
  const Case cases[] = {
      {"nothing", [](ParticipantInfoUser*) {}, true, true},
      {"profile name", withParticipant([](MeetingParticipant* p) { p->profile.un = "Bo"; }), true,
       false},
      {"profile opt", withParticipant([](MeetingParticipant* p) { p->profile.opt = 8; }), true,
       false},
      {"hwid", withParticipant([](MeetingParticipant* p) { p->hwid = "hw-2"; }), false, false},
      {"uqid", withParticipant([](MeetingParticipant* p) { p->uqid = 43; }), false, false},
      {"muid", withParticipant([](MeetingParticipant* p) { p->u = MeetingUserID({0xAB}); }), false,
       false},
      {"uid",
       replace(ParticipantInfoUser(UserID("other"), ana(), "\x01\x02\x03\x04", "a1b2c3d4e5f6",
                                   false, HXDeviceID("0123456789abcdef0123456789abcdef"),
                                   verifiedIdentity())),
       true, true},
      {"pkp hash, device key, force_visible, device id",
       replace(ParticipantInfoUser(UserID("user-123"), ana(), "xx", "ffff", true, HXDeviceID("d"),
                                   verifiedIdentity())),
       true, true},
      {"identity e-mail", withIdentity([](auto* id) { id->set_email("x@y"); }), true, true},
      {"identity adn", withIdentity([](auto* id) { id->set_adn("X"); }), true, true},
      {"second visibility flag", withIdentity([](auto* id) {
         id->set_id_visibility(IdentityVisibility{true, true});
       }),
       true, true},
      {"history times and count", withIdentity([](auto* id) {
         // Starts from the existing history so that its status stays the same and only the times
         // and the count differ.
         ParticipantContactHistory h = id->get_contact_history();
         h.ctime = 1;
         h.mtime = 2;
         h.meeting_count = 3;
         id->set_contact_history(h);
       }),
       true, true},
      {"first visibility flag", withIdentity([](auto* id) {
         id->set_id_visibility(IdentityVisibility{false, false});
       }),
       true, false},
      {"verification status", withIdentity([](auto* id) {
         id->set_verification_status(ParticipantVerificationStatus::FAILED_VERIFICATION);
       }),
       true, false},
      {"attestation data", withIdentity([](auto* id) {
         id->set_identity_attestation_data(VerifiedIdentityAttestationData{"n", "", "", "", ""});
       }),
       true, false},
      {"identity info", withIdentity([](auto* id) {
         // Only the last text differs from the base, "d" for "c", so a comparison that stopped at
         // the earlier fields would miss it.
         id->set_id_info(IdentityInfo{9, "a", "b", "d"});
       }),
       true, false},
      {"attested flag", withIdentity([](auto* id) { id->set_has_idp_attestation(false); }), true,
       false},
      {"history status",
       [](ParticipantInfoUser* r) {
         ParticipantContactHistory h;
         h.history_status = ContactHistoryStatus::UNKNOWN_CONTACT;
         r->set_participant_contact_history(h);
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row keeps one row's change from leaking into the next.
    ParticipantInfoUser changed = base;
    c.change(&changed);
    EXPECT_EQ(base.SamePerson(changed), c.same_person);
    // The comparison must give the same answer from either side.
    EXPECT_EQ(changed.SamePerson(base), c.same_person);
    EXPECT_EQ(base.SameComplete(changed), c.same_complete);
    // Participant equality agrees with SamePerson in every row, including the profile rows, where
    // both stay true.
    EXPECT_EQ(base.get_participant() == changed.get_participant(), c.same_person);
  }
}

// Emptiness follows SameComplete: a record with a user id, hash, key and device id is still empty,
// while a mere profile name makes it non-empty. Code that wants to know whether a user id is set
// cannot ask this.
TEST(RecordComparisonTest, IsEmptyComparesWithADefaultRecord) {
  EXPECT_TRUE(ParticipantInfoUser().IsEmpty());
  EXPECT_TRUE(ParticipantInfoUser(UserID("u"), MeetingParticipant(), "hash", "dpk", true,
                                  HXDeviceID("d"), ParticipantInfoUserIdentity())
                  .IsEmpty())
      << "fields SameComplete ignores do not count";
  EXPECT_FALSE(anaRecord().IsEmpty());
  ParticipantInfoUser named;
  MeetingParticipant p;
  p.profile.un = "x";
  named.set_participant(p);
  EXPECT_FALSE(named.IsEmpty()) << "the profile counts";
}

TEST(RecordComparisonTest, ParticipantsOrderByBytesThenDeviceThenNumber) {
  // Each case is strictly smaller than the next.
  const std::vector<MeetingParticipant> ascending = {
      participant({}, 9, "z"),           participant({0x01}, 9, "z"),
      participant({0x01, 0x00}, 0, "a"),                               // a proper prefix is smaller
      participant({0x7F}, 0, "a"),       participant({0x80}, 0, "a"),  // bytes compare unsigned
      participant({0x80}, 0, "b"),       participant({0x80}, 1, "b"),
      participant({0x80}, 2, "b"),
  };
  // Compares neighbours only, in both directions, so a pair that is equal or reversed fails.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ascending[i] < ascending[i + 1]);
    EXPECT_FALSE(ascending[i + 1] < ascending[i]);
  }
  EXPECT_FALSE(ana() < ana());
  const MeetingParticipant renamed =
      participant({0xAB, 0xCD, 0xEF, 0x01}, 42, "hw-123456", "Bo", 1);
  EXPECT_TRUE(ana() == renamed) << "the profile takes no part";
  EXPECT_FALSE(ana() != renamed);
  // Neither is smaller, which matches their being equal; an ordered container would hold only one
  // of the two.
  EXPECT_FALSE(ana() < renamed || renamed < ana());
  // Records order by their participant: 0xAB against 0xAC settles it at the first byte, although
  // the right side has fewer bytes, an empty device and number 0.
  EXPECT_TRUE(anaRecord() < ParticipantInfoUser(UserID(), participant({0xAC}, 0, ""), "", "", false,
                                                HXDeviceID(), {}));
  // Four bytes of id, nine characters of device and eight for the 64-bit number make 21; the name
  // is not counted.
  EXPECT_EQ(ana().size(), 4u + 9u + 8u);
}

TEST(MapKeyTest, HashFoldsTheBytesThenTheNumberInSixtyFourBits) {
  // Computed apart from the code, in Python with explicit 64-bit masks.
  struct Case {
    std::vector<uint8_t> u;
    uint64_t uqid;
    uint64_t hash;
  };
  // The first two rows differ by a single zero byte and must hash differently, so a byte counts
  // even when its value is zero. The row of ten 0xFF bytes with the largest number gives a result
  // that fills all 64 bits.
  const Case cases[] = {
      {{}, 0, 0x28cd94bfdeULL},
      {{0x00}, 0, 0x51357ee067ULL},
      {{0x01, 0x02, 0x03}, 42, 0x2827b713e04aaULL},
      {std::vector<uint8_t>(10, 0xFF), UINT64_MAX, 0xf9b4d62b37318a1fULL},
      {{0xAB, 0xCD}, 1, 0xa4c87e70573ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    const MeetingParticipant::MapKey key{c.u, c.uqid};
    EXPECT_EQ(key.Hash(), c.hash);
    // The standard hash returns size_t, so where that is narrower than 64 bits only the low bits
    // remain, and the cast makes the expectation follow.
    EXPECT_EQ(std::hash<MeetingParticipant::MapKey>()(key), static_cast<size_t>(c.hash));
  }
}

TEST(MapKeyTest, KeysCompareByBytesThenNumberAndIgnoreTheDevice) {
  const auto a = participant({0x01}, 5, "hw-a").ToMapKey();
  const auto b = participant({0x01}, 5, "hw-b").ToMapKey();
  const auto c = participant({0x01}, 6, "hw-a").ToMapKey();
  const auto d = participant({0x01, 0x00}, 0, "hw-a").ToMapKey();
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a < c);
  // Bytes come before the number: {0x01} is a prefix of {0x01, 0x00}, so c is smaller although its
  // number 6 is above 0.
  EXPECT_TRUE(c < d);
  EXPECT_FALSE(a < b || b < a);
  std::unordered_map<MeetingParticipant::MapKey, int> by_key;
  by_key[a] = 1;
  // Finds the entry made for a, as the two differ only by device, and overwrites its 1 with 2.
  // That leaves two entries, not three.
  by_key[b] = 2;
  by_key[c] = 3;
  EXPECT_EQ(by_key.size(), 2u);
  EXPECT_EQ(by_key[a], 2);
  EXPECT_EQ(anaRecord().ToMapKey(), ana().ToMapKey());
}

TEST(ParticipantRolesTest, BitsAnswerTheirRolesAndUnknownBitsPassThrough) {
  struct Case {
    uint64_t mask;
    bool unknown, attendee, host, cohost, bo_moderator;
  };
  // Attendee is 1, host 2, cohost 4 and moderator 8, so 6 is host and cohost together. Unknown
  // means no bit at all: 32 matches none of the roles yet is not unknown, and it comes back
  // unchanged from GetRaw.
  const Case cases[] = {
      {0, true, false, false, false, false},      {1, false, true, false, false, false},
      {6, false, false, true, true, false},       {8, false, false, false, false, true},
      {15, false, true, true, true, true},        {32, false, false, false, false, false},
      {32 | 2, false, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    ParticipantRoles roles;
    roles.SetRaw(c.mask);
    EXPECT_EQ(roles.GetRaw(), c.mask);
    EXPECT_EQ(roles.IsUnknown(), c.unknown);
    EXPECT_EQ(roles.IsAttendee(), c.attendee);
    EXPECT_EQ(roles.IsHost(), c.host);
    EXPECT_EQ(roles.IsCohost(), c.cohost);
    EXPECT_EQ(roles.IsBOModerator(), c.bo_moderator);
    EXPECT_EQ(roles.isRole(ParticipantRoleHost), c.host);
  }
  ParticipantRoles built;
  EXPECT_TRUE(built.IsUnknown());
  built.SetHost();
  built.SetBOModerator();
  built.setRole(ParticipantRoleAttendee);
  // The setters add bits and keep those already there: 2 + 8 + 1 is 11, and the cohost's 4 then
  // makes 15.
  EXPECT_EQ(built.GetRaw(), 11u);
  built.SetCohost();
  EXPECT_EQ(built.GetRaw(), 15u);
}

TEST(ParticipantRecordTest, ConstructorKeepsTheFieldOrderAndAccessorsCopy) {
  ParticipantInfoUser record = anaRecord();
  EXPECT_EQ(record.get_uid(), "user-123");
  EXPECT_EQ(record.get_participant(), ana());
  EXPECT_EQ(record.get_pkp_hash(), std::string("\x01\x02\x03\x04"));
  EXPECT_EQ(record.get_device_public_key_hex(), "a1b2c3d4e5f6");
  EXPECT_FALSE(record.ForceVisible());
  EXPECT_EQ(record.get_untrusted_hx_device_id(), "0123456789abcdef0123456789abcdef");
  // This id is the participant's hwid, a different value from the record's own device id checked
  // just above.
  EXPECT_EQ(record.get_device_id(), "hw-123456");
  EXPECT_EQ(record.get_meeting_uid(), ana().u);
  EXPECT_TRUE(record.get_identity() == verifiedIdentity());

  // The call returns the participant it stored, so the result and the record are checked
  // separately.
  const MeetingParticipant stored = record.set_participant(participant({0x02}, 1, "hw-x", "Cy"));
  EXPECT_EQ(stored.profile.un, "Cy");
  EXPECT_EQ(record.get_participant().profile.un, "Cy") << "the profile is stored too";
  record.set_device_public_key_hex("00");
  EXPECT_EQ(record.get_device_public_key_hex(), "00");
  // Writes through to the record's own identity, whereas the getter's result is read afresh
  // afterwards.
  record.mutable_identity()->set_email("new@x");
  EXPECT_EQ(record.get_identity().get_email(), "new@x");

  // The short constructor takes only visibility and info; everything else must start at its
  // default, pending and empty.
  const ParticipantInfoUserIdentity fresh(IdentityVisibility{true, true},
                                          IdentityInfo{1, "", "", ""});
  EXPECT_EQ(fresh.get_verification_status(), ParticipantVerificationStatus::PENDING);
  EXPECT_EQ(fresh.get_contact_history().history_status, ContactHistoryStatus::PENDING);
  EXPECT_EQ(fresh.get_contact_history().meeting_count, 0u);
  EXPECT_FALSE(fresh.get_has_idp_attestation());
  EXPECT_TRUE(fresh.get_email().empty());

  const ParticipantInfo info;
  EXPECT_TRUE(info.keyed.empty() && info.left.empty() && info.kicked.empty());
  EXPECT_TRUE(info.own.IsEmpty());
  EXPECT_EQ(info.reserved + info.total_left + info.total_kicked, 0u);
  EXPECT_FALSE(info.is_locked);
}

TEST(JoinStringsTest, PutsTheSeparatorOnlyBetweenElements) {
  struct Case {
    std::vector<std::string> parts;
    const char* separator;
    std::string text;
  };
  // An empty element keeps its place, so "a", "", "c" gives two separators in a row. An empty list
  // gives empty text, and a single element gets no separator.
  const std::vector<Case> cases = {
      {{}, ", ", ""},
      {{"a"}, ", ", "a"},
      {{"a", "b"}, ", ", "a, b"},
      {{"a", "", "c"}, ",", "a,,c"},
      {{"x", "y"}, "", "xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(joinStrings(c.parts, c.separator), c.text);
  }
}

TEST(RecordsTest, ConstructorsAndDefaults) {
  MeetingParticipant sender;
  sender.u = MeetingUserID({0x00, 0x41});
  sender.hwid = "hw";
  const BulletinBoardItem item(sender, "pkp", {0x01, 0x02});
  EXPECT_EQ(item.sender.hwid, "hw");
  EXPECT_EQ(item.category, "pkp");
  EXPECT_THAT(item.payload, ElementsAre(0x01, 0x02));
  EXPECT_EQ(item.reserved, 0u);
  // The id's string holds the raw bytes, not hex. The literal is split because a hex escape takes
  // in every hex digit that follows, so an A directly after \x00 would become part of it; the
  // length of 2 keeps the zero byte.
  EXPECT_EQ(sender.u.toString(), std::string("\x00"
                                             "A",
                                             2));

  const InitUserPersistentAuthOptions options;
  EXPECT_FALSE(options.is_ephemeral || options.is_anonymous || options.is_guest_retry ||
               options.hide_email);
  EXPECT_TRUE(options.email_opts.empty());
  EXPECT_TRUE(options.device_name.empty());
  EXPECT_EQ(options.device_type, DeviceTypeNone);

  const UserID uid("u-1");
  EXPECT_EQ(uid, "u-1");
}

}  // namespace
}  // namespace halcyx
