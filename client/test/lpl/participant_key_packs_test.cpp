// The key-pack store: the checks of a pack, one tampering at a time, and the
// cache's answers with their host calls.
#include "lpl/participant_key_packs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "lpl/key_pack_fixture.h"
#include "protocol/key_pack_p2/key_pack_p2.h"
#include "protocol/meeting_seed/key_pack.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

using lpl::test::KeyPackFixture;

std::string Hex(const tarnik::Hash32& hash) {
  return hexEncode(std::vector<uint8_t>(hash.begin(), hash.end()));
}

// participantOfPrintf is the long text of the participant `pack` names.
std::string participantOfPrintf(const client::ParticipantKeyPackP2& pack) {
  return KeyPackFixture::Participant(pack.meeting_user_id(), pack.uqid(), pack.hwid()).printf();
}

// Outcome names how a call ended: "ok", "<code>/<reason> <message>" for the
// library's errors, "crypto <code>" for a signature or size refusal.
std::string Outcome(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const InternalError& e) {
    return std::to_string(e.code()) + "/" + std::to_string(e.reason()) + " " + e.message();
  } catch (const tarnik::CryptoException& e) {
    return "crypto " + std::to_string(e.code());
  }
}

class ParticipantKeyPacksTest : public ::testing::Test, protected KeyPackFixture {
 protected:
  const MeetingParticipant alice_ = Participant("alice-mu", 7, "hw-alice");
};

TEST_F(ParticipantKeyPacksTest, AValidPackVerifiesInBothModesWithItsIdentity) {
  TrustServerKeys();
  const client::ParticipantKeyPackP2 pack = MakePack(alice_);
  const tarnik::Hash32 hash = Publish(pack);
  for (const PKPVerifyMode mode : {PKPVerifyMode_Full, PKPVerifyMode_NoBinding}) {
    ParticipantKeyPacks store(&gctx_, meeting_);
    const ParticipantKeyPacks::PKP got = store.GetWithPKPHash(Main(), hash, mode);
    EXPECT_EQ(got.hash, hash);
    EXPECT_EQ(got.uid, UserID(kUid));
    EXPECT_EQ(got.hwid, "hw-alice");
    EXPECT_EQ(got.uqid, 7u);
    EXPECT_EQ(got.meeting_user_id, alice_.u);
    EXPECT_EQ(got.device_signing_key.PublicKeyHex(),
              SigningKeyVerifyingOnly::FromKeyBytes(pack.device_key_announcement().device_key())
                  .PublicKeyHex());
    EXPECT_TRUE(got.identity_visibility.visible);
    EXPECT_FALSE(got.identity_visibility.flag_2);
    EXPECT_EQ(got.identity_info.value, 42u);
    EXPECT_TRUE(got.untrusted_hx_device_id.empty());
  }
  EXPECT_EQ(telemetry_->Count("UnexpectedError"), 0u);
}

// Each row changes one thing in a valid pack; the pack is then offered as
// data, so it is checked against its own (changed) hash and the step that the
// change breaks is the one that answers.
TEST_F(ParticipantKeyPacksTest, EachTamperingFailsItsStepAndModeOneSkipsTheBindingSteps) {
  TrustServerKeys();
  const client::ParticipantKeyPackP2 valid = MakePack(alice_);
  const client::ParticipantKeyPackP2 other = MakePack(Participant("bob-mu", 8, "hw-bob"));
  const std::string participant_text = participantOfPrintf(valid);
  struct Row {
    std::string name;
    std::function<void(client::ParticipantKeyPackP2*)> tamper;
    std::string full;     // outcome in mode 0
    std::string no_bind;  // outcome in mode 1
  };
  const std::string bad_sig = "crypto 8";
  const std::string annex_text_prefix =
      "1/44 verifyParticipantKeyPackInner: hash mismatch on PKP annex for mp=" + participant_text;
  const std::vector<Row> rows = {
      {"device key of 33 bytes",
       [](client::ParticipantKeyPackP2* p) {
         p->mutable_device_key_announcement()->mutable_device_key()->pop_back();
       },
       "crypto 31", "crypto 31"},
      {"user signature of 63 bytes",
       [](client::ParticipantKeyPackP2* p) {
         p->mutable_device_key_announcement()->mutable_user_sig()->pop_back();
       },
       bad_sig, "ok"},
      {"user id changed",
       [](client::ParticipantKeyPackP2* p) {
         p->mutable_device_key_announcement()->set_uid("user-2");
       },
       bad_sig, "ok"},
      {"server signature of 70 bytes, its first 64 intact",
       [](client::ParticipantKeyPackP2* p) {
         p->mutable_device_key_announcement()->mutable_server_sig()->append(6, '\0');
       },
       bad_sig, "ok"},
      {"no server signature",
       [](client::ParticipantKeyPackP2* p) {
         p->mutable_device_key_announcement()->clear_server_sig();
       },
       bad_sig, "ok"},
      {"lifespan end moved",
       [](client::ParticipantKeyPackP2* p) {
         p->mutable_device_key_announcement()->mutable_lifespan()->set_end(
             p->device_key_announcement().lifespan().end() + 1);
       },
       "1003/0 VerifyServerSignature: none of the server keys were able to verify the server sig",
       "ok"},
      {"encryption key of 35 bytes",
       [](client::ParticipantKeyPackP2* p) {
         p->mutable_encryption_key_announcement()->mutable_encryption_key()->push_back('x');
       },
       "crypto 31", "crypto 31"},
      {"encryption key of another participant",
       [&other](client::ParticipantKeyPackP2* p) {
         *p->mutable_encryption_key_announcement() = other.encryption_key_announcement();
       },
       bad_sig, "ok"},
      {"identity signature of another device",
       [&other](client::ParticipantKeyPackP2* p) {
         *p->mutable_annex_1()->mutable_identity_announcement()->mutable_sig() =
             other.annex_1().identity_announcement().sig();
       },
       bad_sig, annex_text_prefix},
  };
  for (const Row& row : rows) {
    client::ParticipantKeyPackP2 pack = valid;
    row.tamper(&pack);
    ParticipantKeyPacks full(&gctx_, meeting_);
    EXPECT_EQ(Outcome([&] { full.IncomingPKPData(Worker(), pack, PKPVerifyMode_Full); }), row.full)
        << row.name;
    ParticipantKeyPacks light(&gctx_, meeting_);
    const std::string got =
        Outcome([&] { light.IncomingPKPData(Worker(), pack, PKPVerifyMode_NoBinding); });
    EXPECT_EQ(got.substr(0, row.no_bind.size()), row.no_bind) << row.name;
  }
}

TEST_F(ParticipantKeyPacksTest, AnEndedLifespanFailsOnlyTheFullMode) {
  TrustServerKeys();
  const client::ParticipantKeyPackP2 pack = MakePack(alice_, 1000);
  clock_.Advance(1000);
  ParticipantKeyPacks store(&gctx_, meeting_);
  EXPECT_EQ(Outcome([&] { store.IncomingPKPData(Worker(), pack, PKPVerifyMode_Full); }),
            "3006/0 verifyAndGetDeviceKey: signature is not valid at this time point");
  EXPECT_EQ(Outcome([&] { store.IncomingPKPData(Worker(), pack, PKPVerifyMode_NoBinding); }), "ok");
}

TEST_F(ParticipantKeyPacksTest, AnAnnexChangeKeepsTheHashAndFailsTheAnnexCheck) {
  TrustServerKeys();
  const client::ParticipantKeyPackP2 valid = MakePack(alice_);
  const tarnik::Hash32 hash = ParticipantKeyPacks::MakeHash(valid);
  const std::string annex_hex = hexEncode(valid.spare_bytes());
  const std::string prefix =
      "1/44 verifyParticipantKeyPackInner: hash mismatch on PKP annex for mp=" +
      participantOfPrintf(valid);

  client::ParticipantKeyPackP2 recloud = valid;
  recloud.mutable_annex_1()
      ->mutable_identity_announcement()
      ->mutable_sig_material()
      ->mutable_cloud_id()
      ->set_value(43);
  client::ParticipantKeyPackP2 no_hash = valid;
  no_hash.clear_spare_bytes();
  client::ParticipantKeyPackP2 no_annex = valid;
  no_annex.clear_annex_1();
  client::ParticipantKeyPackP2 neither = valid;
  neither.clear_annex_1();
  neither.clear_spare_bytes();
  for (const auto* pack : {&recloud, &no_hash, &no_annex, &neither}) {
    EXPECT_EQ(ParticipantKeyPacks::MakeHash(*pack), hash);
    EXPECT_EQ(pkpHashToMeetingValueKey(ParticipantKeyPacks::MakeHash(*pack)),
              pkpHashToMeetingValueKey(hash));
  }

  ParticipantKeyPacks store(&gctx_, meeting_);
  // The identity signature no longer covers the changed material.
  EXPECT_EQ(Outcome([&] { store.IncomingPKPData(Worker(), recloud, PKPVerifyMode_Full); }),
            "crypto 8");
  EXPECT_EQ(Outcome([&] { store.IncomingPKPData(Worker(), recloud, PKPVerifyMode_NoBinding); }),
            prefix + " annex='" + annex_hex +
                "' has_annex_1=true dizu=" + Hex(key_pack_p2::AnnexHash(recloud.annex_1())));
  EXPECT_EQ(
      Outcome([&] { store.IncomingPKPData(Worker(), no_hash, PKPVerifyMode_Full); }),
      prefix + " annex='' has_annex_1=true dizu=" + Hex(key_pack_p2::AnnexHash(valid.annex_1())));
  EXPECT_EQ(Outcome([&] { store.IncomingPKPData(Worker(), no_annex, PKPVerifyMode_Full); }),
            prefix + " annex='" + annex_hex + "' has_annex_1=false dizu=" +
                Hex(key_pack_p2::AnnexHash(client::ParticipantKeyPackAnnex1())));
  // A pack with neither announces no identity.
  store.IncomingPKPData(Worker(), neither, PKPVerifyMode_Full);
  const ParticipantKeyPacks::PKP got = store.GetWithPKPHash(Main(), hash, PKPVerifyMode_Full);
  EXPECT_FALSE(got.identity_visibility.visible);
  EXPECT_EQ(got.identity_info.value, 0u);
  EXPECT_EQ(Polls(), 0u);
}

TEST_F(ParticipantKeyPacksTest, AFetchedPackOfAnotherHashFailsTheHashCheck) {
  TrustServerKeys();
  const client::ParticipantKeyPackP2 pack = MakePack(alice_);
  const tarnik::Hash32 real = ParticipantKeyPacks::MakeHash(pack);
  tarnik::Hash32 claimed = real;
  claimed[31] ^= 1;  // same meeting-value key, other hash
  Publish(pack);
  ParticipantKeyPacks store(&gctx_, meeting_);
  EXPECT_EQ(Outcome([&] { store.GetWithPKPHash(Main(), claimed, PKPVerifyMode_NoBinding); }),
            "1/42 verifyParticipantKeyPackInner: actual PKP hash " + Hex(real) +
                " doesn't match expected PKP hash " + Hex(claimed));
}

TEST_F(ParticipantKeyPacksTest, FailuresReachTelemetryOnlyOnceServerKeysAreVerified) {
  client::ParticipantKeyPackP2 pack = MakePack(alice_);
  pack.mutable_device_key_announcement()->mutable_user_sig()->pop_back();
  ParticipantKeyPacks store(&gctx_, meeting_);
  EXPECT_EQ(Outcome([&] { store.IncomingPKPData(Worker(), pack, PKPVerifyMode_Full); }),
            "crypto 8");
  EXPECT_EQ(telemetry_->Count("UnexpectedError"), 0u);

  TrustServerKeys();
  EXPECT_EQ(Outcome([&] { store.IncomingPKPData(Worker(), pack, PKPVerifyMode_Full); }),
            "crypto 8");
  const auto events = telemetry_->Events();
  ASSERT_EQ(telemetry_->Count("UnexpectedError"), 1u);
  const auto& event = events.back();
  EXPECT_EQ(event.typ, halcyxd::v1::UE_PKPVERIFY);
  EXPECT_TRUE(event.own.empty());
  EXPECT_EQ(event.associated_uid, UserID(kUid));
  EXPECT_EQ(event.associated, alice_.u);
  EXPECT_EQ(event.meeting_id, meeting_.mid);
  // A failed verification leaves nothing behind: the lookup by participant
  // goes to the board, where alice has posted nothing.
  EXPECT_EQ(Outcome([&] { store.GetForMeetingParticipant(Main(), alice_); }),
            "2/41 getPKPHashForMeetingParticipant: ParticipantKeyPackMapping empty");
}

// A pack admitted in mode 1 whose binding has since lapsed (a follower that
// joins late meets such members) serves mode-1 callers, but a mode-0 caller
// verifies it again and is refused; until then no mode-0 answer is cached.
TEST_F(ParticipantKeyPacksTest, AModeOneEntryIsVerifiedAgainForAModeZeroCaller) {
  TrustServerKeys();
  const client::ParticipantKeyPackP2 lapsed = MakePack(alice_, 1000);
  const client::ParticipantKeyPackP2 fresh = MakePack(Participant("bob-mu", 8, "hw-bob"));
  const tarnik::Hash32 lapsed_hash = ParticipantKeyPacks::MakeHash(lapsed);
  const tarnik::Hash32 fresh_hash = ParticipantKeyPacks::MakeHash(fresh);
  ParticipantKeyPacks store(&gctx_, meeting_);
  store.IncomingPKPData(Worker(), lapsed, PKPVerifyMode_NoBinding);
  store.IncomingPKPData(Worker(), fresh, PKPVerifyMode_NoBinding);
  clock_.Advance(1000);

  EXPECT_EQ(store.GetWithPKPHash(Main(), lapsed_hash, PKPVerifyMode_NoBinding).hash, lapsed_hash);
  const std::string expired =
      "3006/0 verifyAndGetDeviceKey: signature is not valid at this time point";
  EXPECT_EQ(Outcome([&] { store.GetWithPKPHash(Main(), lapsed_hash, PKPVerifyMode_Full); }),
            expired);
  EXPECT_EQ(Outcome([&] { store.GetForMeetingParticipant(Main(), alice_); }), expired);
  // The fresh one passes the full check and keeps answering.
  EXPECT_EQ(store.GetWithPKPHash(Main(), fresh_hash, PKPVerifyMode_Full).hash, fresh_hash);
  const ParticipantKeyPacks::PKP& bob =
      store.GetForMeetingParticipant(Main(), Participant("bob-mu", 8, "hw-bob"));
  EXPECT_EQ(bob.hash,
            store.GetForMeetingParticipant(Main(), Participant("bob-mu", 8, "hw-bob")).hash);
  EXPECT_EQ(Polls(), 0u);
}

TEST_F(ParticipantKeyPacksTest, HashListsKeepRequestOrderAndCostOnePoll) {
  TrustServerKeys();
  const auto a = MakePack(alice_);
  const auto b = MakePack(Participant("bob-mu", 8, "hw-bob"));
  const auto c = MakePack(Participant("carol-mu", 9, "hw-carol"));
  const tarnik::Hash32 ha = Publish(a), hb = Publish(b), hc = Publish(c);
  ParticipantKeyPacks store(&gctx_, meeting_);

  EXPECT_TRUE(store.GetWithPKPHashes(Main(), {}, PKPVerifyMode_Full).empty());
  EXPECT_EQ(Polls(), 0u);

  store.IncomingPKPData(Worker(), b, PKPVerifyMode_Full);
  const auto got = store.GetWithPKPHashes(Main(), {hc, hb, ha, hc}, PKPVerifyMode_Full);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].hash, hc);
  EXPECT_EQ(got[1].hash, hb);
  EXPECT_EQ(got[2].hash, ha);
  EXPECT_EQ(got[3].hash, hc);
  EXPECT_EQ(got[0].uqid, 9u);
  EXPECT_EQ(Polls(), 1u);
  ASSERT_FALSE(app_.Calls().empty());

  // All cached now: no host call.
  EXPECT_EQ(store.GetWithPKPHashes(Main(), {ha, hb, hc}, PKPVerifyMode_Full).size(), 3u);
  EXPECT_EQ(Polls(), 1u);

  tarnik::Hash32 absent{};
  absent.fill(0x5a);
  EXPECT_EQ(Outcome([&] { store.GetWithPKPHash(Main(), absent, PKPVerifyMode_NoBinding); }),
            "1/42 verifyParticipantKeyPackInner: actual PKP hash " +
                Hex(ParticipantKeyPacks::MakeHash(client::ParticipantKeyPackP2())) +
                " doesn't match expected PKP hash " + Hex(absent));
}

// The list walk prefetches every member's pack and then looks each one up:
// the prefetch costs one poll for all missing packs, and the lookups after it
// answer the cached entries themselves, with no host call.
TEST_F(ParticipantKeyPacksTest, APrefetchCostsOnePollAndLaterLookupsAnswerTheCachedEntries) {
  TrustServerKeys();
  const tarnik::Hash32 ha = Publish(MakePack(alice_));
  const tarnik::Hash32 hb = Publish(MakePack(Participant("bob-mu", 8, "hw-bob")));
  ParticipantKeyPacks store(&gctx_, meeting_);

  store.PrefetchPKPHashes(Main(), {}, PKPVerifyMode_Full);
  EXPECT_EQ(Polls(), 0u);
  store.PrefetchPKPHashes(Main(), {ha, hb, ha}, PKPVerifyMode_Full);
  EXPECT_EQ(Polls(), 1u);
  store.PrefetchPKPHashes(Main(), {hb, ha}, PKPVerifyMode_Full);
  EXPECT_EQ(Polls(), 1u);

  const ParticipantKeyPacks::PKP& a = store.GetWithPKPHash(Main(), ha, PKPVerifyMode_Full);
  const ParticipantKeyPacks::PKP& b = store.IncomingPKPHash(Main(), hb, PKPVerifyMode_Full);
  EXPECT_EQ(a.hash, ha);
  EXPECT_EQ(b.hash, hb);
  EXPECT_EQ(store.IncomingPKPHash(Main(), ha, PKPVerifyMode_NoBinding).hash, a.hash);
  EXPECT_EQ(store.GetWithPKPHash(Main(), hb, PKPVerifyMode_Full).hash, b.hash);
  EXPECT_EQ(store.GetForMeetingParticipant(Main(), alice_).hash, a.hash);
  EXPECT_EQ(Polls(), 1u);
}

TEST_F(ParticipantKeyPacksTest, TheFirstInsertionWinsAndMappingsAreBoundToTheFirstHash) {
  TrustServerKeys();
  const auto first = MakePack(alice_);
  const auto second = MakePack(alice_);
  const tarnik::Hash32 h1 = ParticipantKeyPacks::MakeHash(first);
  const tarnik::Hash32 h2 = ParticipantKeyPacks::MakeHash(second);
  ParticipantKeyPacks store(&gctx_, meeting_);
  store.IncomingPKPData(Worker(), first, PKPVerifyMode_Full);
  const ParticipantKeyPacks::PKP& held = store.GetForMeetingParticipant(Main(), alice_);
  store.IncomingPKPData(Worker(), second, PKPVerifyMode_Full);
  EXPECT_EQ(store.GetForMeetingParticipant(Main(), alice_).hash, held.hash);
  EXPECT_EQ(held.hash, h1);

  EXPECT_EQ(store.IncomingPKPMapping(Main(), alice_, meeting_seed::MakeKeyPackMapping(h1)).hash,
            held.hash);
  EXPECT_EQ(Outcome([&] {
              store.IncomingPKPMapping(Main(), alice_, meeting_seed::MakeKeyPackMapping(h2));
            }),
            "1/47 non-first IncomingPKPMapping with unmatched pkp hash");
  EXPECT_EQ(Polls(), 0u);
}

// A pack reached through a participant must name that participant: another
// one's mapping post or a post from another device of the same (u, uqid)
// fails the participant check, even when the pack is already cached by hash,
// and leaves nothing recorded.
TEST_F(ParticipantKeyPacksTest, APackReachedThroughAnotherParticipantFailsTheParticipantCheck) {
  TrustServerKeys();
  const MeetingParticipant bob = Participant("bob-mu", 8, "hw-bob");
  const MeetingParticipant alice_laptop = Participant("alice-mu", 7, "hw-laptop");
  const client::ParticipantKeyPackP2 pack = MakePack(alice_);
  const tarnik::Hash32 hash = Publish(pack);
  PostMapping(bob, hash);
  PostMapping(alice_laptop, hash);
  ParticipantKeyPacks store(&gctx_, meeting_);
  ASSERT_EQ(store.GetWithPKPHash(Main(), hash, PKPVerifyMode_Full).hash, hash);

  const std::string prefix =
      "1/43 verifyParticipantKeyPackInner: unexpected uid, muid, or unique_uid. check_mp=";
  for (const MeetingParticipant* asker : {&bob, &alice_laptop}) {
    SCOPED_TRACE(asker->hwid);
    const std::string expected = prefix + asker->printf_short() + "; mp=" + alice_.printf_short();
    EXPECT_EQ(Outcome([&] { store.GetForMeetingParticipant(Main(), *asker); }), expected);
    EXPECT_EQ(Outcome([&] {
                store.IncomingPKPMapping(Main(), *asker, meeting_seed::MakeKeyPackMapping(hash));
              }),
              expected);
  }
  // Bob stays unrecorded: asking again reads the board again.
  const size_t reads = Count("GetFromBoard");
  EXPECT_EQ(Outcome([&] { store.GetForMeetingParticipant(Main(), bob); }).substr(0, 4), "1/43");
  EXPECT_EQ(Count("GetFromBoard"), reads + 1);
  // Alice's own post binds the pack to her.
  PostMapping(alice_, hash);
  EXPECT_EQ(store.GetForMeetingParticipant(Main(), alice_).hash, hash);
}

// What the board hands over for a participant decides the hash; only the
// first item counts, and a failure stops before any meeting-value poll.
TEST_F(ParticipantKeyPacksTest, BoardAnswersThatNameNoPackOfTheParticipantAreRefused) {
  TrustServerKeys();
  const tarnik::Hash32 hash = Publish(MakePack(alice_));
  auto versioned = [](const std::string& bytes) {
    return prependLatestVersion(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  };
  const std::vector<uint8_t> mapping =
      versioned(meeting_seed::MakeKeyPackMapping(hash).SerializeAsString());
  const MeetingParticipant bob = Participant("bob-mu", 8, "hw-bob");
  const MeetingParticipant alice_laptop = Participant("alice-mu", 7, "hw-laptop");
  client::ParticipantKeyPackMapping short_hash;
  short_hash.set_pkp_hash(std::string(31, 'h'));
  struct Row {
    std::string name;
    std::vector<BulletinBoardItem> items;
    std::string outcome;
  };
  const std::string category = "1/40 getFromBoard: category mismatch on board fetch";
  const std::string user = "1/40 getFromBoard: user mismatch on board fetch";
  const std::string empty = "2/41 getPKPHashForMeetingParticipant: ParticipantKeyPackMapping empty";
  const std::vector<Row> rows = {
      {"no post", {}, empty},
      {"a post of the version byte alone", {{alice_, "pkp", versioned("")}}, empty},
      {"another kind", {{alice_, "ist", mapping}}, category},
      {"another participant", {{bob, "pkp", mapping}}, user},
      {"another device of the participant", {{alice_laptop, "pkp", mapping}}, user},
      {"another participant first", {{bob, "pkp", mapping}, {alice_, "pkp", mapping}}, user},
      {"the participant first", {{alice_, "pkp", mapping}, {bob, "ist", mapping}}, "ok"},
      {"a payload that is no mapping",
       {{alice_, "pkp", versioned("\xff")}},
       "6001/2 parsing message error: client.ParticipantKeyPackMapping"},
      {"a hash of 31 bytes",
       {{alice_, "pkp", versioned(short_hash.SerializeAsString())}},
       "1/" + std::to_string(error_reason::kHashLength) +
           " protoBytesToHash: unexpected input length 31 expected: 32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app_.AnswerBoard(row.items);
    ParticipantKeyPacks store(&gctx_, meeting_);
    const size_t polls = Polls();
    EXPECT_EQ(Outcome([&] { store.GetForMeetingParticipant(Main(), alice_); }), row.outcome);
    EXPECT_EQ(Polls(), polls + (row.outcome == "ok" ? 1 : 0));
  }
}

TEST_F(ParticipantKeyPacksTest, ASecondMappingIsAnsweredFromTheCacheAndAnotherHashIsRefused) {
  TrustServerKeys();
  const tarnik::Hash32 h1 = Publish(MakePack(alice_));
  const tarnik::Hash32 h2 = Publish(MakePack(alice_));
  ParticipantKeyPacks store(&gctx_, meeting_);

  const ParticipantKeyPacks::PKP& first =
      store.IncomingPKPMapping(Main(), alice_, meeting_seed::MakeKeyPackMapping(h1));
  EXPECT_EQ(first.hash, h1);
  EXPECT_EQ(Polls(), 1u);
  const size_t calls = app_.Calls().size();
  EXPECT_EQ(store.IncomingPKPMapping(Main(), alice_, meeting_seed::MakeKeyPackMapping(h1)).hash,
            first.hash);
  EXPECT_EQ(app_.Calls().size(), calls);

  // The other pack verifies, and is even cached, yet alice named h1 first.
  EXPECT_EQ(store.GetWithPKPHash(Main(), h2, PKPVerifyMode_Full).hash, h2);
  const size_t after_fetch = app_.Calls().size();
  EXPECT_EQ(Outcome([&] {
              store.IncomingPKPMapping(Main(), alice_, meeting_seed::MakeKeyPackMapping(h2));
            }),
            "1/47 non-first IncomingPKPMapping with unmatched pkp hash");
  EXPECT_EQ(app_.Calls().size(), after_fetch);
  EXPECT_EQ(store.GetForMeetingParticipant(Main(), alice_).hash, first.hash);
  EXPECT_EQ(app_.Calls().size(), after_fetch);
}

TEST_F(ParticipantKeyPacksTest, AnIncomingHashOtherThanTheRecordedOneStopsTheCall) {
  TrustServerKeys();
  const MeetingParticipant bob = Participant("bob-mu", 8, "hw-bob");
  const MeetingParticipant carol = Participant("carol-mu", 9, "hw-carol");
  const tarnik::Hash32 a1 = Publish(MakePack(alice_));
  const tarnik::Hash32 a2 = Publish(MakePack(alice_));
  const tarnik::Hash32 hb = Publish(MakePack(bob));
  const tarnik::Hash32 hc = Publish(MakePack(carol));
  ParticipantKeyPacks store(&gctx_, meeting_);
  ASSERT_EQ(store.IncomingPKPHash(Main(), a1, PKPVerifyMode_Full).hash, a1);

  const std::string mismatch = "1/47 IncomingPKPHashes mismatch: " + Hex(a1) + " != " + Hex(a2);
  EXPECT_EQ(Outcome([&] {
              store.IncomingPKPHashes(Main(), {hb, a2, hc}, PKPVerifyMode_Full);
            }),
            mismatch);
  EXPECT_EQ(Outcome([&] { store.IncomingPKPHash(Main(), a2, PKPVerifyMode_Full); }), mismatch);

  // Bob, before the mismatch, was recorded: answered with no host call.
  const size_t calls = app_.Calls().size();
  EXPECT_EQ(store.GetForMeetingParticipant(Main(), bob).hash, hb);
  EXPECT_EQ(store.GetForMeetingParticipant(Main(), alice_).hash, a1);
  EXPECT_EQ(app_.Calls().size(), calls);
  // Carol, after it, was not: her lookup goes to the board, where she has
  // posted nothing.
  EXPECT_EQ(Outcome([&] { store.GetForMeetingParticipant(Main(), carol); }),
            "2/41 getPKPHashForMeetingParticipant: ParticipantKeyPackMapping empty");
  // Recording the same hash again is no mismatch.
  EXPECT_EQ(store.IncomingPKPHashes(Main(), {a1, hc}, PKPVerifyMode_Full).size(), 2u);
}

// The host may call back into the store while it is being read: the store
// holds no lock across a board read or a poll (a held lock would hang this
// test).
TEST_F(ParticipantKeyPacksTest, APackFetchedByParticipantIsThenFoundByHashWithoutHostCalls) {
  TrustServerKeys();
  const MeetingParticipant bob = Participant("bob-mu", 8, "hw-bob");
  const client::ParticipantKeyPackP2 bob_pack = MakePack(bob);
  const tarnik::Hash32 hb = Publish(bob_pack);
  const tarnik::Hash32 hash = Publish(MakePack(alice_));
  PostMapping(alice_, hash);
  ParticipantKeyPacks store(&gctx_, meeting_);
  store.IncomingPKPData(Worker(), bob_pack, PKPVerifyMode_Full);
  ASSERT_EQ(store.GetWithPKPHash(Main(), hb, PKPVerifyMode_Full).hash, hb);

  size_t reentered = 0;
  app_.OnCall([&](const std::string& call) {
    if (call.rfind("GetFromBoard(", 0) == 0 || call.rfind("GetMeetingValues(", 0) == 0) {
      store.GetWithPKPHashes(Main(), {hb}, PKPVerifyMode_Full);
      ++reentered;
    }
  });
  const size_t reads = Reads();
  const ParticipantKeyPacks::PKP& got = store.GetForMeetingParticipant(Main(), alice_);
  app_.OnCall(nullptr);
  EXPECT_EQ(got.hash, hash);
  EXPECT_EQ(Reads(), reads + 2);  // the post, then the pack
  EXPECT_EQ(reentered, 2u);

  const size_t calls = app_.Calls().size();
  EXPECT_EQ(store.GetWithPKPHash(Main(), hash, PKPVerifyMode_Full).hash, hash);
  const auto both = store.GetWithPKPHashes(Main(), {hash, hb, hash}, PKPVerifyMode_Full);
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[2].hash, hash);
  EXPECT_EQ(both[1].hash, hb);
  EXPECT_EQ(store.IncomingPKPMapping(Main(), alice_, meeting_seed::MakeKeyPackMapping(hash)).hash,
            got.hash);
  EXPECT_EQ(store.GetForMeetingParticipant(Main(), alice_).hash, got.hash);
  EXPECT_EQ(app_.Calls().size(), calls);
}

// A batch whose one value was overwritten keeps the packs that verify: they
// are answered afterwards with no host call, while the bad one stays
// missing and its own error is thrown.
TEST_F(ParticipantKeyPacksTest, APrefetchKeepsTheGoodPacksOfABatchWhenOneFails) {
  TrustServerKeys();
  const MeetingParticipant bob = Participant("bob-mu", 8, "hw-bob");
  const MeetingParticipant carol = Participant("carol-mu", 9, "hw-carol");
  struct Row {
    std::string name;
    std::function<std::string(const tarnik::Hash32& hash)> overwrite;  // the value written
    std::string error;
  };
  const auto foreign = MakePack(Participant("dave-mu", 10, "hw-dave")).SerializeAsString();
  const std::vector<Row> rows = {
      {"bytes that are no pack", [](const tarnik::Hash32&) { return std::string("\xff\x01"); },
       "6001/2 parsing message error: client.ParticipantKeyPackP2"},
      {"another participant's pack",
       [&](const tarnik::Hash32& hash) {
         (void)hash;
         return foreign;
       },
       "1/42"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const tarnik::Hash32 ha = Publish(MakePack(alice_));
    const tarnik::Hash32 hb = Publish(MakePack(bob));
    const tarnik::Hash32 hc = Publish(MakePack(carol));
    const std::string bytes = row.overwrite(hc);
    app_.SetMeetingValue(meeting_, pkpHashToMeetingValueKey(hc),
                         prependLatestVersion(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    ParticipantKeyPacks store(&gctx_, meeting_);
    const size_t polls = Polls();
    EXPECT_EQ(Outcome([&] {
                store.PrefetchPKPHashes(Main(), {ha, hc, hb}, PKPVerifyMode_Full);
              }).substr(0, row.error.size()),
              row.error);
    EXPECT_EQ(Polls(), polls + 1);
    EXPECT_EQ(store.GetWithPKPHash(Main(), ha, PKPVerifyMode_Full).hash, ha);
    EXPECT_EQ(store.GetWithPKPHash(Main(), hb, PKPVerifyMode_Full).hash, hb);
    EXPECT_EQ(Polls(), polls + 1) << "the good packs were kept";
    EXPECT_FALSE(store.CachedPKPHash(Main(), hc).has_value());
    // A read-once retry of the bad one reads once more and keeps it out.
    EXPECT_NE(Outcome([&] {
                store.PrefetchPKPHashes(Main(), {hc}, PKPVerifyMode_Full,
                                        ParticipantKeyPacks::PrefetchWait::ReadOnce);
              }),
              "ok");
    EXPECT_EQ(Polls(), polls + 2);
  }
}

// A keyed participant may write any number of packs of its own as meeting
// values: the store keeps the one it named and checks none of the others,
// and a participant that names a new pack (once forgotten) has the old one
// dropped.
TEST_F(ParticipantKeyPacksTest, OneParticipantKeepsOnePackAndASecondReplacesTheFirst) {
  TrustServerKeys();
  const client::ParticipantKeyPackP2 first = MakePack(alice_);
  const tarnik::Hash32 h1 = Publish(first);
  ParticipantKeyPacks store(&gctx_, meeting_);
  store.IncomingPKPData(Worker(), first, PKPVerifyMode_Full);
  ASSERT_TRUE(store.CachedPKPHash(Main(), h1).has_value());

  std::vector<tarnik::Hash32> flood;
  for (int i = 0; i < 5; ++i) {
    const client::ParticipantKeyPackP2 other = MakePack(alice_);
    flood.push_back(ParticipantKeyPacks::MakeHash(other));
    store.IncomingPKPData(Worker(), other, PKPVerifyMode_Full);
  }
  for (const auto& hash : flood) EXPECT_FALSE(store.CachedPKPHash(Main(), hash).has_value());
  EXPECT_EQ(store.GetForMeetingParticipant(Main(), alice_).hash, h1);
  // Not one of them was checked: a bad one would have been reported.
  client::ParticipantKeyPackP2 forged = MakePack(alice_);
  forged.mutable_encryption_key_announcement()->set_sig(std::string(64, 'x'));
  const size_t reported = telemetry_->Events().size();
  store.IncomingPKPData(Worker(), forged, PKPVerifyMode_Full);
  EXPECT_EQ(telemetry_->Events().size(), reported);

  // Asked for by hash, a second pack of hers is answered but not kept.
  const client::ParticipantKeyPackP2 second = MakePack(alice_);
  const tarnik::Hash32 h2 = Publish(second);
  EXPECT_EQ(store.GetWithPKPHash(Main(), h2, PKPVerifyMode_Full).hash, h2);
  EXPECT_FALSE(store.CachedPKPHash(Main(), h2).has_value());
  EXPECT_TRUE(store.CachedPKPHash(Main(), h1).has_value());

  // Once forgotten (she left), the pack her new mapping names replaces the
  // first.
  store.ForgetParticipant(alice_);
  EXPECT_EQ(store.IncomingPKPMapping(Main(), alice_, meeting_seed::MakeKeyPackMapping(h2)).hash,
            h2);
  EXPECT_FALSE(store.CachedPKPHash(Main(), h1).has_value());
  EXPECT_TRUE(store.CachedPKPHash(Main(), h2).has_value());
  EXPECT_EQ(store.CachedHashForParticipant(alice_), h2);
}

// The leader holds each keyed participant's pack as it read it: a value
// written over it is written back with those bytes, and only then.
TEST_F(ParticipantKeyPacksTest, AnOverwrittenValueOfAParticipantsPackIsWrittenBack) {
  TrustServerKeys();
  const client::ParticipantKeyPackP2 pack = MakePack(alice_);
  const tarnik::Hash32 hash = Publish(pack);
  const std::string key = pkpHashToMeetingValueKey(hash);
  const tarnik::Hash32 bob_hash = Publish(MakePack(Participant("bob-mu", 8, "hw-bob")));
  PostMapping(alice_, hash);
  ParticipantKeyPacks store(&gctx_, meeting_);
  ASSERT_EQ(store.GetForMeetingParticipant(Main(), alice_).hash, hash);
  const std::vector<uint8_t> stored = app_.GetMeetingValues(meeting_, {key}).front();

  auto writes = [&] { return Count("SetMeetingValue"); };
  const size_t before = writes();
  EXPECT_TRUE(store.RestoreOverwrittenValue(Main(), key, {0xde, 0xad}));
  EXPECT_EQ(writes(), before + 1);
  EXPECT_EQ(app_.GetMeetingValues(meeting_, {key}).front(), stored);
  // Its own bytes again (the echo of the write back): nothing to do.
  EXPECT_TRUE(store.RestoreOverwrittenValue(
      Main(), key, std::vector<uint8_t>(stored.begin() + 1, stored.end())));
  EXPECT_EQ(writes(), before + 1);
  // A pack held for no participant that names it, and a key of no pack
  // held, are none of the leader's business.
  ASSERT_EQ(store.GetWithPKPHash(Main(), bob_hash, PKPVerifyMode_Full).hash, bob_hash);
  EXPECT_FALSE(store.RestoreOverwrittenValue(Main(), pkpHashToMeetingValueKey(bob_hash), {0x01}));
  EXPECT_FALSE(store.RestoreOverwrittenValue(Main(), "00000000000000000000", {0x01}));
  EXPECT_EQ(writes(), before + 1);
}

}  // namespace
}  // namespace halcyx
