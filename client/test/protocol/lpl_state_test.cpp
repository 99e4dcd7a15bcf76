// Leader participant list states: the annex bound by its hash, the counters a
// reader takes from a state, and the member entries.

#include "protocol/lpl/state.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "foundation/errors.h"
#include "tarnik/cpp/crypto_exception.h"
#include "types_test_util.h"

namespace {

using halcyx::HeartbeatException;
using halcyx::lpl::StateCounters;
using types_test::Compact;
using types_test::Encoding;
using types_test::Hex;
using types_test::Sha256Hex;
using types_test::Unhex;

// Protobuf bytes fields and Hex work on std::string, so the array is copied byte for byte;
// building from the range keeps zero bytes instead of stopping at the first one.
std::string Bytes(const std::array<uint8_t, 32>& a) { return std::string(a.begin(), a.end()); }

// AnnexRefusal runs `f` and expects the state annex refusal.
void ExpectAnnexRefused(const std::function<void()>& f) {
  try {
    f();
    // Reached only when f returns normally. An exception of another type is not caught here and
    // fails the calling test by itself.
    ADD_FAILURE() << "the annex was accepted";
  } catch (const HeartbeatException& e) {
    EXPECT_EQ(e.code(), 7001);
    EXPECT_EQ(e.failure_reason(), 14);
    EXPECT_EQ(e.message(), "HeartbeatException: hash mismatch on V1 annex for left totals");
  }
}

TEST(LplStateAnnex, AttachedAnnexCarriesItsCountersAndHash) {
  client::LPLState state;
  halcyx::lpl::AttachStateAnnex(StateCounters{3, 0, false}, &state);
  // All three values marked set, so the zeros travel; the hash leaves them out.
  EXPECT_EQ(types_test::Wire(state.annex_1()), Compact("0803 1000 1800"));
  // The hashed form is a map that leaves out zero and false: a1 opens one entry, 01 is its key and
  // 03 is total_left. Because the wire form carries all three fields, the hash cannot be taken
  // over the wire bytes.
  EXPECT_EQ(Hex(state.annex_1_hash()), Sha256Hex(Unhex("a10103")));
  // The state's own hash covers the annex through field 15 only.
  EXPECT_EQ(Encoding(state), Compact("a1 0f 5820") + Hex(state.annex_1_hash()));
  // CheckStateAnnex reports a mismatch by throwing, so returning at all is the passing result.
  halcyx::lpl::CheckStateAnnex(state);

  // Attaching again replaces both.
  halcyx::lpl::AttachStateAnnex(StateCounters{0, 0, true}, &state);
  EXPECT_TRUE(state.annex_1().is_locked());
  // Only key 3 with true (f5) is left. The earlier total_left of 3 has gone from the map, so
  // nothing is merged from the first attach.
  EXPECT_EQ(Hex(state.annex_1_hash()), Sha256Hex(Unhex("a103f5")));
  halcyx::lpl::CheckStateAnnex(state);
}

// An absent annex and an empty one are judged differently. With no annex, a missing hash passes,
// and so does the hash of an empty annex; any other hash value is refused. Once an annex is
// present, even an empty one, a matching hash is required.
TEST(LplStateAnnex, BindingCheck) {
  // a0 is the encoding of an empty map. Sha256Hex returns text while the hash field holds 32 raw
  // bytes, hence the outer Unhex; the hex text itself is one of the refused cases below.
  const std::string empty_annex_hash = Unhex(Sha256Hex(Unhex("a0")));
  struct Case {
    const char* name;
    std::function<void(client::LPLState*)> make;
    bool accepted;
  } cases[] = {
      {"neither annex nor hash", [](client::LPLState*) {}, true},
      {"annex as attached",
       [](client::LPLState* s) {
         halcyx::lpl::AttachStateAnnex({2, 1, true}, s);
       },
       true},
      {"empty annex without hash", [](client::LPLState* s) { s->mutable_annex_1(); }, false},
      {"annex without hash", [](client::LPLState* s) { s->mutable_annex_1()->set_total_left(1); },
       false},
      {"no annex, hash of the empty annex",
       [&](client::LPLState* s) { s->set_annex_1_hash(empty_annex_hash); }, true},
      {"no annex, hash one byte short",
       [&](client::LPLState* s) { s->set_annex_1_hash(empty_annex_hash.substr(0, 31)); }, false},
      {"no annex, hash one byte long",
       [&](client::LPLState* s) { s->set_annex_1_hash(empty_annex_hash + "x"); }, false},
      {"no annex, hash as hex text",
       [&](client::LPLState* s) { s->set_annex_1_hash(Hex(empty_annex_hash)); }, false},
      {"annex changed after attaching",
       [](client::LPLState* s) {
         halcyx::lpl::AttachStateAnnex({2, 1, false}, s);
         // Must follow the attach, which fixes the hash while the lock is false. Setting the lock
         // adds key 3 to the annex map, so the stored hash no longer fits.
         s->mutable_annex_1()->set_is_locked(true);
       },
       false},
      {"annex slot set after attaching",
       [](client::LPLState* s) {
         halcyx::lpl::AttachStateAnnex({2, 1, false}, s);
         // This slot is a declared field, so filling it changes the annex hash, unlike the unknown
         // field in the next case.
         s->mutable_annex_1()->set_spare_string_70("x");
       },
       false},
      {"unknown annex field added after attaching",
       [](client::LPLState* s) {
         halcyx::lpl::AttachStateAnnex({2, 1, false}, s);
         // d0 05 is the varint 720, that is field 90 with wire type 0, followed by the value 1.
         // Unknown fields stay out of the hash, so the binding still holds.
         s->mutable_annex_1()->mutable_unknown_fields()->append(Unhex("d00501"));  // field 90
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::LPLState state;
    c.make(&state);
    // The check judges what a reader receives.
    client::LPLState received;
    // Going through the wire also shows that presence survives: a set but empty annex must arrive
    // as set, or the case without a hash would wrongly pass.
    ASSERT_TRUE(received.ParseFromString(state.SerializeAsString()));
    if (c.accepted) {
      EXPECT_NO_THROW(halcyx::lpl::CheckStateAnnex(received));
    } else {
      ExpectAnnexRefused([&] { halcyx::lpl::CheckStateAnnex(received); });
    }
  }
}

// The annex never enters the state's hash by itself, so a changed annex keeps
// the link's name; only the binding check catches it.
TEST(LplStateAnnex, ChangedAnnexKeepsTheStateHash) {
  client::LPLState state;
  state.set_v(4);
  halcyx::lpl::AttachStateAnnex({1, 0, false}, &state);
  // Taken after the attach, because attaching writes annex_1_hash, which is part of the state's
  // encoding.
  const auto before = dizu::DizuHash(state);
  // The annex now hashes as {1: 1, 2: 9}, while the stored hash still describes {1: 1}.
  state.mutable_annex_1()->set_total_kicked(9);
  EXPECT_EQ(dizu::DizuHash(state), before);
  ExpectAnnexRefused([&] { halcyx::lpl::CheckStateAnnex(state); });
}

// Without an annex the entries are added to the running totals: {1, 1} with 2 left and 1 kicked
// gives {3, 2}. With an annex its values overwrite all three counters. Addition saturates: the
// maximum minus 1 plus 2 stays at the maximum, where plain uint32_t arithmetic would wrap to 0.
TEST(LplStateCounters, AnnexReplacesCountedTotals) {
  struct Case {
    const char* name;
    int left, kicked;
    std::function<void(client::LPLState*)> annex;
    StateCounters before, after;
  } cases[] = {
      {"no annex: entries counted, lock kept",
       2,
       1,
       [](client::LPLState*) {},
       {1, 1, true},
       {3, 2, true}},
      {"annex replaces all three",
       2,
       1,
       [](client::LPLState* s) {
         // The listed entries are not added on top, so the result is 10 and 20, not 12 and 21, and
         // the lock is cleared although it was set before.
         halcyx::lpl::AttachStateAnnex({10, 20, false}, s);
       },
       {1, 1, true},
       {10, 20, false}},
      {"annex totals win even below the entries listed",
       5,
       5,
       [](client::LPLState* s) {
         halcyx::lpl::AttachStateAnnex({1, 0, true}, s);
       },
       {0, 0, false},
       {1, 0, true}},
      {"empty annex counts as zeros and unlocked",
       1,
       1,
       [](client::LPLState* s) { s->mutable_annex_1(); },
       {7, 7, true},
       {0, 0, false}},
      {"totals stop at the top",
       2,
       0,
       [](client::LPLState*) {},
       {std::numeric_limits<uint32_t>::max() - 1, 0, false},
       {std::numeric_limits<uint32_t>::max(), 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::LPLState state;
    // Blank entries are enough, since only their number matters to the counters.
    for (int i = 0; i < c.left; ++i) state.add_left();
    for (int i = 0; i < c.kicked; ++i) state.add_kicked();
    c.annex(&state);
    // ApplyStateCounters updates its argument in place, so each case works on a copy of its
    // starting values.
    StateCounters counters = c.before;
    halcyx::lpl::ApplyStateCounters(state, &counters);
    EXPECT_EQ(counters.total_left, c.after.total_left);
    EXPECT_EQ(counters.total_kicked, c.after.total_kicked);
    EXPECT_EQ(counters.is_locked, c.after.is_locked);
  }
}

TEST(LplMembers, KeyedMemberRoundTrip) {
  std::array<uint8_t, 32> pkp_hash;
  // Bytes 00 to 1f are all different, so a swapped, shifted or cut hash would show in the
  // comparison.
  for (size_t i = 0; i < pkp_hash.size(); ++i) pkp_hash[i] = static_cast<uint8_t>(i);
  // 24 is the smallest number that no longer fits in the encoding's initial byte, which is why the
  // expected map below ends in 18 18.
  const client::LPLMember member = halcyx::lpl::MakeMember(pkp_hash, {"ab", 24});
  client::LPLMember received;
  ASSERT_TRUE(received.ParseFromString(member.SerializeAsString()));
  EXPECT_EQ(halcyx::lpl::MemberPkpHash(received), pkp_hash);
  types_test::ExpectDizu(received,
                         "a2 01 5820" + Hex(Bytes(pkp_hash)) + " 02 a2 01 626162 02 1818");
  // An empty profile is still set, so key 2 stays in the hash.
  const client::LPLMember anonymous = halcyx::lpl::MakeMember(pkp_hash, {"", 0});
  EXPECT_EQ(Encoding(anonymous), Compact("a2 01 5820") + Hex(Bytes(pkp_hash)) + "02a0");
}

TEST(LplMembers, PkpHashMustBe32Bytes) {
  // 31 and 33 sit on either side of the only accepted length, 0 is a field set to empty, and 64 is
  // the length the hash would have as hex text.
  for (size_t size : {0, 31, 33, 64}) {
    SCOPED_TRACE(size);
    client::LPLMember member;
    member.set_pkp_hash(std::string(size, '\x01'));
    try {
      halcyx::lpl::MemberPkpHash(member);
      ADD_FAILURE() << "accepted";
    } catch (const halcyx::InternalError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.message(), "protoBytesToHash: unexpected input length " + std::to_string(size) +
                                 " expected: 32");
    }
  }
}

TEST(LplMembers, PastMemberRoundTrip) {
  halcyx::MeetingParticipant participant;
  // 00 and ff show that the id travels as raw bytes: a text field could not hold ff as valid
  // UTF-8, and a C string would end at the 00.
  participant.u = halcyx::MeetingUserID({0x00, 0xff});
  participant.uqid = 0;  // written although 0
  participant.hwid = "hw";
  participant.profile = {"Ann", 5};
  std::array<uint8_t, 34> key_bytes{};
  key_bytes[0] = 1;
  key_bytes[1] = 1;
  // Fills positions 2 to 33 with a2 to c1, so each byte after the two-byte prefix is distinct.
  for (size_t i = 2; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<uint8_t>(0xa0 + i);
  const halcyx::tarnik::signing::PublicKey key(key_bytes);

  struct Case {
    const char* name;
    std::optional<halcyx::tarnik::signing::PublicKey> key;
    std::string key_hex;
  } cases[] = {
      {"with device key", key, Hex(std::string(key_bytes.begin(), key_bytes.end()))},
      {"without device key", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::LPLPastMember entry =
        halcyx::lpl::MakePastMember(halcyx::UserID("alice"), participant, c.key);
    EXPECT_TRUE(entry.has_uqid());
    // A missing key must leave the field unset rather than empty, because an empty key is refused
    // on reading.
    EXPECT_EQ(entry.has_device_public_key(), c.key.has_value());
    client::LPLPastMember received;
    ASSERT_TRUE(received.ParseFromString(entry.SerializeAsString()));
    const halcyx::lpl::PastMember back = halcyx::lpl::ReadPastMember(received);
    EXPECT_EQ(back.uid, "alice");
    EXPECT_EQ(back.participant.u, participant.u);
    EXPECT_EQ(back.participant.uqid, 0u);
    EXPECT_EQ(back.participant.hwid, "hw");
    EXPECT_EQ(back.participant.profile.un, "Ann");
    EXPECT_EQ(back.participant.profile.opt, 5u);
    // The reader hands the key back as hex text, and as an empty string when the entry has none.
    EXPECT_EQ(back.device_public_key_hex, c.key_hex);
    // Keys 1, 2, 3, 6 always (uqid 0 drops out), 5 only with a key.
    const std::string key_part = c.key ? "05 5822" + c.key_hex : "";
    // The map's first byte counts its entries, so it has to change together with key_part: a5 with
    // the device key, a4 without.
    types_test::ExpectDizu(received, std::string(c.key ? "a5" : "a4") +
                                         " 01 65616c696365 02 626877 03 4200ff " + key_part +
                                         " 06 a2 01 63416e6e 02 05");
  }
}

TEST(LplMembers, PastMemberDeviceKeyMustBe34Bytes) {
  // Size 0 is a key that is set but empty. It is refused like the other wrong lengths, whereas an
  // entry with no key field reads back normally.
  for (size_t size : {0, 33, 35}) {
    SCOPED_TRACE(size);
    client::LPLPastMember entry;
    entry.set_device_public_key(std::string(size, '\x01'));
    try {
      halcyx::lpl::ReadPastMember(entry);
      ADD_FAILURE() << "accepted";
    } catch (const halcyx::tarnik::CryptoException& e) {
      EXPECT_EQ(e.code(), 31);
    }
  }
}

// A full state survives the wire: same bytes back, same hash, annex bound.
TEST(LplState, FullStateRoundTrip) {
  std::array<uint8_t, 32> hash{};
  hash.fill(0x42);
  client::LPLState state;
  *state.add_keyed() = halcyx::lpl::MakeMember(hash, {"k", 1});
  halcyx::MeetingParticipant gone;
  gone.u = halcyx::MeetingUserID({1});
  // A value above 32 bits exposes any narrowing on the way; the ull suffix is needed because
  // shifting a plain int by 40 is undefined.
  gone.uqid = 1ull << 40;
  *state.add_left() = halcyx::lpl::MakePastMember(halcyx::UserID("l"), gone, std::nullopt);
  *state.add_kicked() = halcyx::lpl::MakePastMember(halcyx::UserID("k"), gone, std::nullopt);
  state.set_v(7);
  state.set_leader_pkp_hash(Bytes(hash));
  halcyx::lpl::AttachStateAnnex({4, 2, true}, &state);

  const std::string wire = state.SerializeAsString();
  client::LPLState received;
  ASSERT_TRUE(received.ParseFromString(wire));
  EXPECT_EQ(received.SerializeAsString(), wire);
  EXPECT_EQ(dizu::DizuHash(received), dizu::DizuHash(state));
  halcyx::lpl::CheckStateAnnex(received);
  // A map of six entries: 1, 2, 3, 4, 5 and 15; 14 is absent and 6 never counts.
  EXPECT_EQ(Encoding(received).substr(0, 2), "a6");
}

}  // namespace
