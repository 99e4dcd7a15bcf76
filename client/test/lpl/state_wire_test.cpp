#include "lpl/state_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/global_context.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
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

}  // namespace
}  // namespace lpl
}  // namespace halcyx
