#include "lpl/state_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/global_context.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "lpl/key_pack_fixture.h"
#include "protocol/dizu/dizu.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace lpl {
namespace {

std::string KeyHex(const tarnik::signing::PublicKey& key) {
  return hexEncode(std::string(key.bytes().begin(), key.bytes().end()));
}

tarnik::Hash32 PackHash(uint8_t first) {
  tarnik::Hash32 hash{};
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(first + i);
  return hash;
}

// Record makes a participant whose record carries its key-pack hash and
// device key, so that writing it needs no pack from the store.
ParticipantInfoUser Record(const std::string& uid, uint8_t u, uint64_t uqid,
                           const std::string& key_hex) {
  MeetingParticipant p;
  p.u = MeetingUserID(std::vector<uint8_t>{u, 0x00, 0xff});
  p.uqid = uqid;
  p.hwid = "hw-" + uid;
  p.profile.un = "name " + uid;
  p.profile.opt = 40 + uqid;
  return ParticipantInfoUser(UserID(uid), p, hashToProtoBytes(PackHash(u)), key_hex, false,
                             HXDeviceID(), ParticipantInfoUserIdentity());
}

// Bare is a record with neither a key-pack hash nor a device key.
ParticipantInfoUser Bare(const std::string& uid, uint8_t u) {
  MeetingParticipant p;
  p.u = MeetingUserID(std::vector<uint8_t>{u});
  return ParticipantInfoUser(UserID(uid), p, "", "", false, HXDeviceID(),
                             ParticipantInfoUserIdentity());
}

class StateWireTest : public ::testing::Test {
 protected:
  StateWireTest() : packs_(&gctx_, MeetingDesc{"12345", "mid-1", MeetingTypeMaster}) {}

  std::shared_ptr<Context> ctx_ =
      Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  GlobalContext gctx_;
  ParticipantKeyPacks packs_;
  const std::string key_a_ = KeyHex(tarnik::signing::generate_keypair().public_key);
  const std::string key_b_ = KeyHex(tarnik::signing::generate_keypair().public_key);
  const ParticipantInfoUser leader_ = Record("leader", 0x70, 1, key_a_);
};

TEST_F(StateWireTest, WritesMembersAnnexAndLeaderAndReadsDepartedMembersBack) {
  auto s = std::make_shared<State>();
  s->v = 9;  // the caller's v is written, not the state's
  s->addKeyedParticipant(Record("a", 1, 1, key_a_), nullptr);
  s->removeParticipant(Record("b", 2, 2, key_b_), nullptr);
  // Without a device key or a pack hash nothing says the key.
  s->removeParticipant(Bare("c", 3), nullptr);
  s->kickParticipant(Record("d", 4, 3, key_b_), nullptr);
  s->total_left = 7;
  s->is_locked = true;

  client::LPLState out;
  toState(ctx_, packs_, s, 3, leader_, &out, false);
  EXPECT_EQ(s->participant_size(), 0u);
  EXPECT_EQ(out.v(), 3u);
  EXPECT_EQ(out.leader_pkp_hash(), hashToProtoBytes(PackHash(0x70)));
  ASSERT_EQ(out.keyed_size(), 1);
  EXPECT_EQ(out.keyed(0).pkp_hash(), hashToProtoBytes(PackHash(1)));
  EXPECT_EQ(out.keyed(0).profile().user_name(), "name a");
  EXPECT_EQ(out.keyed(0).profile().opt(), 41u);
  EXPECT_EQ(out.annex_1().total_left(), 7u);
  EXPECT_EQ(out.annex_1().total_kicked(), 1u);
  EXPECT_TRUE(out.annex_1().is_locked());
  const auto annex_hash = dizu::DizuHash(out.annex_1());
  EXPECT_EQ(out.annex_1_hash(), std::string(annex_hash.begin(), annex_hash.end()));
  ASSERT_EQ(out.left_size(), 2);
  EXPECT_EQ(out.left(0).device_public_key().size(), 34u);
  EXPECT_FALSE(out.left(1).has_device_public_key());
  ASSERT_EQ(out.kicked_size(), 1);

  // Through the bytes and back; keyed members need their packs, so read
  // the departed ones only.
  client::LPLState read;
  ASSERT_TRUE(read.ParseFromString(out.SerializeAsString()));
  read.clear_keyed();
  State back;
  UserIndex users;
  std::vector<std::string> tracked;
  fromState(ctx_, packs_, back, read, users,
            [&](const ParticipantInfoUser& p) { tracked.push_back(p.get_uid()); });
  ASSERT_EQ(back.left.size(), 2u);
  const ParticipantInfoUser b = *back.left.begin();
  const ParticipantInfoUser sent = Record("b", 2, 2, key_b_);
  EXPECT_TRUE(b.SamePerson(sent));
  EXPECT_EQ(b.get_uid(), UserID("b"));
  EXPECT_EQ(b.get_participant().profile.un, "name b");
  EXPECT_EQ(b.get_participant().profile.opt, 42u);
  EXPECT_EQ(b.get_device_public_key_hex(), key_b_);
  EXPECT_TRUE(b.get_pkp_hash().empty());
  EXPECT_TRUE(back.isKicked(Record("d", 9, 9, "")));
  EXPECT_EQ(tracked, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(users.at(sent.ToMapKey()), UserID("b"));
  // The annex's totals win over the counts raised while loading.
  EXPECT_EQ(back.total_left, 7u);
  EXPECT_EQ(back.total_kicked, 1u);
  EXPECT_TRUE(back.is_locked);
}

TEST_F(StateWireTest, WithoutAnAnnexTheLoadedCountsStay) {
  client::LPLState st;
  toLPLPastMember(ctx_, packs_, Bare("c", 3), st.add_left());
  State back;
  UserIndex users;
  fromState(ctx_, packs_, back, st, users, nullptr);
  EXPECT_EQ(back.total_left, 1u);
  EXPECT_FALSE(back.is_locked);
}

TEST_F(StateWireTest, LimitedStateIsCut) {
  struct Case {
    int keyed, left;
    int members, past;
    size_t keyed_kept, left_kept;
  };
  const Case cases[] = {
      {150, 10, 101, 0, 49, 10},
      {60, 60, 60, 40, 0, 20},
      {100, 5, 100, 1, 0, 4},
      {20, 30, 20, 30, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<State>();
    for (int i = 0; i < c.keyed; ++i) s->addKeyedParticipant(Record("a", 1, i, key_a_), nullptr);
    for (int i = 0; i < c.left; ++i) s->removeParticipant(Record("b", 2, i, key_b_), nullptr);
    client::LPLState out;
    toState(ctx_, packs_, s, 1, leader_, &out, true);
    EXPECT_EQ(out.keyed_size(), c.members) << c.keyed << "/" << c.left;
    EXPECT_EQ(out.left_size(), c.past) << c.keyed << "/" << c.left;
    EXPECT_EQ(s->keyed.size(), c.keyed_kept);
    EXPECT_EQ(s->left.size(), c.left_kept);
    // What stays is what was not sent: the oldest records went first.
    if (c.keyed_kept > 0) {
      EXPECT_EQ(s->keyed.begin()->get_participant().uqid, static_cast<uint64_t>(c.members));
    }
  }
}

TEST_F(StateWireTest, ErrorsPassThrough) {
  // A null state.
  std::shared_ptr<State> none;
  client::LPLState out;
  try {
    toState(ctx_, packs_, none, 1, leader_, &out, false);
    FAIL() << "no error";
  } catch (const HeartbeatException& e) {
    EXPECT_EQ(e.code(), 7001);
    EXPECT_EQ(e.failure_reason(), 4);
    EXPECT_EQ(e.message(), "HeartbeatException: null from state");
  }

  // A keyed member whose pack the store does not hold: the store's own
  // error (here it has no host to fetch the pack from) passes through.
  client::LPLMember member;
  member.set_pkp_hash(hashToProtoBytes(PackHash(5)));
  EXPECT_THROW(fromLPLMember(ctx_, packs_, member), InternalError);

  // A key-pack hash of the wrong length.
  member.set_pkp_hash("short");
  try {
    fromLPLMember(ctx_, packs_, member);
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "protoBytesToHash: unexpected input length 5 expected: 32");
  }

  // A departed member's device key of the wrong length; an empty one is no
  // key.
  client::LPLPastMember past;
  past.set_uid("u");
  past.set_device_public_key(std::string(33, 'k'));
  EXPECT_THROW(fromLPLPastMember(past), tarnik::CryptoException);
  past.set_device_public_key("");
  EXPECT_TRUE(fromLPLPastMember(past).get_device_public_key_hex().empty());

  // A departed record with neither device key nor pack hash is written
  // without a key; a keyed record without a pack hash needs the store (here
  // it has no host to read the participant's post from).
  const ParticipantInfoUser bare = Bare("x", 9);
  client::LPLPastMember written;
  toLPLPastMember(ctx_, packs_, bare, &written);
  EXPECT_FALSE(written.has_device_public_key());
  client::LPLMember keyed;
  EXPECT_THROW(toLPLMember(ctx_, packs_, bare, &keyed), InternalError);
}

// Describe is every field of a record that the wire form carries or that the
// store fills in, so that two records compare field by field.
std::string Describe(const ParticipantInfoUser& r) {
  const MeetingParticipant p = r.get_participant();
  const ParticipantInfoUserIdentity id = r.get_identity();
  return std::string(r.get_uid()) + " u=" + hexEncode(std::vector<uint8_t>(p.u)) +
         " uqid=" + std::to_string(p.uqid) + " hwid=" + p.hwid + " un=" + p.profile.un +
         " opt=" + std::to_string(p.profile.opt) + " pkp=" + hexEncode(r.get_pkp_hash()) +
         " key=" + r.get_device_public_key_hex() +
         " visible=" + (id.get_id_visibility().visible ? "1" : "0") +
         " cloud=" + std::to_string(id.get_id_info().value);
}

template <typename List>
std::vector<std::string> DescribeAll(const List& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(Describe(r));
  return out;
}

// Keyed members made from real packs travel as pack hashes; both sides read
// the packs from the host through stores of their own.
class StateWireRoundTripTest : public ::testing::Test, protected test::KeyPackFixture {
 protected:
  // Member is a participant whose pack is published and whose "pkp" post
  // names it, with the record made from that pack as the store verifies it.
  struct Member {
    MeetingParticipant participant;
    tarnik::Hash32 hash{};
    ParticipantInfoUser record;
  };

  Member Join(const std::string& name, uint64_t uqid, uint32_t opt) {
    Member m;
    m.participant = Participant("mu-" + name, uqid, "hw-" + name);
    m.hash = Publish(MakePack(m.participant));
    PostMapping(m.participant, m.hash);
    ParticipantProfile profile;
    profile.un = "name " + name;
    profile.opt = opt;
    ParticipantKeyPacks reference(&gctx_, meeting_);
    m.record = makeParticipantInfoUserFromPKP(
        reference.GetWithPKPHash(Main(), m.hash, PKPVerifyMode_Full), profile);
    return m;
  }

  // WithoutHash is the record with neither pack hash nor device key: writing
  // it makes the store find the pack by participant.
  static ParticipantInfoUser WithoutHash(const ParticipantInfoUser& r) {
    return ParticipantInfoUser(r.get_uid(), r.get_participant(), "", "", false, HXDeviceID(),
                               r.get_identity());
  }
  // Departed is a departed record that names its pack by hash only, so
  // writing it makes the store fetch the device key.
  static ParticipantInfoUser Departed(const Member& m) {
    return ParticipantInfoUser(m.record.get_uid(), m.record.get_participant(),
                               hashToProtoBytes(m.hash), "", false, HXDeviceID(),
                               ParticipantInfoUserIdentity());
  }
  // AsRead is a departed record as the wire form gives it back.
  static ParticipantInfoUser AsRead(const Member& m) {
    return ParticipantInfoUser(m.record.get_uid(), m.record.get_participant(), "",
                               m.record.get_device_public_key_hex(), false, HXDeviceID(),
                               ParticipantInfoUserIdentity());
  }

  static std::string Bytes(const client::LPLState& st) {
    std::string out;
    EXPECT_TRUE(st.SerializeToString(&out));
    return out;
  }
};

TEST_F(StateWireRoundTripTest, KeyedMembersComeBackEqualWithEveryPackFetchedInFullMode) {
  TrustServerKeys();
  const Member leader = Join("leader", 1, 10);
  const Member a = Join("a", 2, 11);
  const Member b = Join("b", 3, 12);
  const Member c = Join("c", 4, 13);
  const Member gone = Join("gone", 5, 14);
  const Member kicked = Join("kicked", 6, 15);
  const ParticipantInfoUser kicked_record(UserID("user-kicked"), kicked.record.get_participant(),
                                          "", kicked.record.get_device_public_key_hex(), false,
                                          HXDeviceID(), ParticipantInfoUserIdentity());

  // c's record and the leader's carry no hash, the departed one only a
  // hash: the writer finds them in its store, whose packs it read before.
  // Writing reads nothing from the host, as the list writes with its mutex
  // held.
  auto s = std::make_shared<State>();
  s->addKeyedParticipant(a.record, nullptr);
  s->addKeyedParticipant(b.record, nullptr);
  s->addKeyedParticipant(WithoutHash(c.record), nullptr);
  s->removeParticipant(Departed(gone), nullptr);
  s->kickParticipant(kicked_record, nullptr);
  ParticipantKeyPacks writer(&gctx_, meeting_);
  client::LPLState wire;
  auto copy = std::make_shared<State>(*s);
  EXPECT_THROW(toState(Main(), writer, copy, 5, WithoutHash(leader.record), &wire, false),
               ClientException)
      << "a pack the store does not hold is not fetched";
  for (const Member* m : {&leader, &c}) writer.GetForMeetingParticipant(Main(), m->participant);
  writer.GetWithPKPHash(Main(), gone.hash, PKPVerifyMode_Full);
  const size_t reads = app_.Calls().size();
  wire.Clear();
  toState(Main(), writer, s, 5, WithoutHash(leader.record), &wire, false);
  EXPECT_EQ(app_.Calls().size(), reads);
  EXPECT_EQ(wire.leader_pkp_hash(), hashToProtoBytes(leader.hash));
  ASSERT_EQ(wire.keyed_size(), 3);
  EXPECT_EQ(wire.keyed(2).pkp_hash(), hashToProtoBytes(c.hash));
  ASSERT_EQ(wire.left_size(), 1);
  EXPECT_EQ(wire.left(0).device_public_key().size(), 34u);

  client::LPLState read;
  ASSERT_TRUE(read.ParseFromString(Bytes(wire)));
  ParticipantKeyPacks reader(&gctx_, meeting_);
  State back;
  UserIndex users;
  fromState(Main(), reader, back, read, users, nullptr);
  EXPECT_EQ(DescribeAll(back.keyed),
            (std::vector<std::string>{Describe(a.record), Describe(b.record), Describe(c.record)}));
  EXPECT_EQ(DescribeAll(back.left), (std::vector<std::string>{Describe(AsRead(gone))}));
  EXPECT_EQ(DescribeAll(back.kicked), (std::vector<std::string>{Describe(kicked_record)}));

  // Reading recorded the members' packs: the reader finds them by
  // participant without asking the host.
  const size_t calls = app_.Calls().size();
  EXPECT_EQ(reader.GetForMeetingParticipant(Main(), c.participant).hash, c.hash);
  EXPECT_EQ(app_.Calls().size(), calls);

  // Written again from what was read, the wire form is the same bytes
  // (the leader, named by its record alone, is looked up first).
  reader.GetForMeetingParticipant(Main(), leader.participant);
  auto again = std::make_shared<State>(back);
  client::LPLState rewritten;
  toState(Main(), reader, again, 5, WithoutHash(leader.record), &rewritten, false);
  EXPECT_EQ(Bytes(rewritten), Bytes(wire));
}

// A follower that joined late may hold a member's pack verified without the
// binding checks; the conversions ask for the full check all the same, and a
// member whose binding has lapsed is refused in both directions.
TEST_F(StateWireRoundTripTest, ConversionsRefuseAPackOnlyTheLighterModeAccepts) {
  TrustServerKeys();
  const MeetingParticipant late = Participant("mu-late", 9, "hw-late");
  const client::ParticipantKeyPackP2 pack = MakePack(late, 1000);
  const tarnik::Hash32 hash = Publish(pack);
  ParticipantKeyPacks store(&gctx_, meeting_);
  store.IncomingPKPData(Main(), pack, PKPVerifyMode_NoBinding);
  clock_.Advance(1000);
  ASSERT_EQ(store.GetWithPKPHash(Main(), hash, PKPVerifyMode_NoBinding).hash, hash);

  const std::string lapsed = "verifyAndGetDeviceKey: signature is not valid at this time point";
  client::LPLState wire;
  wire.add_keyed()->set_pkp_hash(hashToProtoBytes(hash));
  State back;
  UserIndex users;
  try {
    fromState(Main(), store, back, wire, users, nullptr);
    FAIL() << "read a lapsed member";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 3006);
    EXPECT_EQ(e.message(), lapsed);
  }
  EXPECT_TRUE(back.keyed.empty());

  const ParticipantInfoUser departed(UserID(kUid), late, hashToProtoBytes(hash), "", false,
                                     HXDeviceID(), ParticipantInfoUserIdentity());
  client::LPLPastMember past;
  try {
    toLPLPastMember(Main(), store, departed, &past);
    FAIL() << "wrote a lapsed member's key";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 3006);
    EXPECT_EQ(e.message(), lapsed);
  }
}

}  // namespace
}  // namespace lpl
}  // namespace halcyx
