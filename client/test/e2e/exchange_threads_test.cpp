// A leader and two followers of one meeting in the test host, each with its
// own engine: their lists agree, the crypto objects their hosts make seal
// frames that the others open, a key rotation reaches a follower's host
// only with the verified heartbeat that confirms it, and the chain goes on
// under a promoted follower.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "host_module/exports.h"
#include "protocol/lpl/heartbeat.h"
#include "support/core/list_values.h"
#include "support/lpl/runner_access.h"

namespace halcyx {
namespace test {
namespace {

using Bytes = std::vector<uint8_t>;

// TestKey is the meeting key every host schedules; a test constant, never
// printed.
std::array<uint8_t, 32> TestKey() {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA1 + 7 * i);
  return key;
}

constexpr uint32_t kMediaGeneration = 256;

// A host's crypto object, released with the module's destroyer.
struct CryptoRelease {
  void operator()(aesgcm::IE2EEMeetingCrypto* crypto) const {
    aesgcm::DestroyE2EEMeetingCrypto(&crypto);
  }
};
using HostCrypto = std::unique_ptr<aesgcm::IE2EEMeetingCrypto, CryptoRelease>;

// Frame is a frame of `size` bytes that neither the fill of Open's buffer
// (0x5A) nor a wipe (0x00) could pass for.
Bytes Frame(size_t size, uint8_t seed) {
  Bytes frame(size);
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(0x80 | ((seed + 3 * i) & 0x7F));
  return frame;
}

// Seal is the package of `frame` from `sender`, in a buffer of the size the
// host is told to give; empty when Encrypt answers false.
Bytes Seal(aesgcm::IE2EEMeetingCrypto& crypto, const MeetingUserID& sender, const Bytes& frame,
           uint32_t key_domain, size_t h) {
  unsigned long size = 0;
  if (!aesgcm::CiphertextSizeEstimate(size, frame.size(), h)) return Bytes();
  Bytes out(size);
  size_t out_len = 0;
  if (!crypto.Encrypt(out.data(), &out_len, frame.data(), frame.size(), sender.data(),
                      sender.size(), key_domain, h)) {
    return Bytes();
  }
  out.resize(out_len);
  return out;
}

// Opened is what Open made of a package: whether Decrypt answered true, the
// length it wrote (untouched: 7777) and the whole buffer.
struct Opened {
  bool ok = false;
  size_t out_len = 7777;
  Bytes buffer;
};

Opened Open(aesgcm::IE2EEMeetingCrypto& crypto, const MeetingUserID& sender,
            const Bytes& package, uint32_t key_domain, size_t h) {
  Opened opened;
  unsigned long size = 0;
  if (!aesgcm::PlaintextSizeEstimate(size, package.data(), package.size(), h)) size = 0;
  opened.buffer.assign(size + 16, 0x5A);
  opened.ok = crypto.Decrypt(opened.buffer.data(), &opened.out_len, package.data(), package.size(),
                             sender.data(), sender.size(), key_domain, h);
  return opened;
}

class ExchangeThreadsTest : public KeyedListTest {
 protected:
  void TearDown() override {
    cryptos_.clear();
    KeyedListTest::TearDown();
  }

  // ThreeAgree joins alice (the leader), bob and carol, keys the followers
  // on the leader's list and waits until all three hold the same keyed
  // list, with every bootstrap resolved and the followers on the stored
  // tail.
  void ThreeAgree() {
    ASSERT_TRUE(JoinAll({"alice", "bob", "carol"}));
    Lead(0);
    ASSERT_TRUE(Posted(0, 3));
    ASSERT_TRUE(Bootstrapped(0));
    ASSERT_TRUE(KeyOnLeader(0, 1));
    ASSERT_TRUE(KeyOnLeader(0, 2));
    ASSERT_TRUE(Agree(3, Expected(3)));
    EXPECT_TRUE(Bootstrapped(1));
    EXPECT_TRUE(Bootstrapped(2));
    const auto hb = Stored();
    ASSERT_TRUE(hb.has_value());
    for (size_t i : {1, 2}) {
      EXPECT_EQ(lpl::RunnerTestAccess::Tail(Runner(i)), hb->data().tail().hash()) << i;
    }
  }

  // MakeCryptos has each member's host make a crypto object with the
  // module's factory, set the meeting's two strings and schedule the test
  // key for use at once.
  void MakeCryptos() {
    const auto key = TestKey();
    for (size_t i = 0; i < members_.size(); ++i) {
      HostCrypto crypto(aesgcm::CreateE2EEMeetingCrypto());
      ASSERT_NE(crypto, nullptr);
      crypto->SetMeetingInfo(reinterpret_cast<const unsigned char*>(desc_.meeting_number.data()),
                             desc_.meeting_number.size(),
                             reinterpret_cast<const unsigned char*>(desc_.mid.data()),
                             desc_.mid.size());
      ASSERT_TRUE(crypto->Schedule(key.data(), key.size(), kMediaGeneration, 0));
      EXPECT_EQ(crypto->GetEncryptGeneration(), kMediaGeneration);
      cryptos_.push_back(std::move(crypto));
    }
  }

  MeetingUserID Sender(size_t i) { return members_[i]->p->Record().u; }

  // ExchangeAll seals frames of every member and opens each at every other
  // member, under the sender's id and the same key domain and length field.
  void ExchangeAll() {
    const struct Row {
      size_t size;
      size_t h;
      uint32_t key_domain;
    } rows[] = {{0, 1, 0}, {1, 2, 0}, {255, 1, 0}, {1200, 2, 0}, {1200, 4, 7}};
    for (size_t from = 0; from < members_.size(); ++from) {
      for (const Row& row : rows) {
        const Bytes frame = Frame(row.size, static_cast<uint8_t>(from));
        const Bytes package = Seal(*cryptos_[from], Sender(from), frame, row.key_domain, row.h);
        ASSERT_EQ(package.size(), row.h + 34 + row.size)
            << members_[from]->p->Name() << " sealed no frame of " << row.size;
        for (size_t to = 0; to < members_.size(); ++to) {
          if (to == from) continue;
          SCOPED_TRACE(members_[from]->p->Name() + " to " + members_[to]->p->Name() + ", " +
                       std::to_string(row.size) + " bytes, H " + std::to_string(row.h));
          const Opened opened = Open(*cryptos_[to], Sender(from), package, row.key_domain, row.h);
          ASSERT_TRUE(opened.ok);
          ASSERT_EQ(opened.out_len, row.size);
          EXPECT_TRUE(std::equal(frame.begin(), frame.end(), opened.buffer.begin()));
        }
      }
    }
  }

  std::optional<client::LPLHeartbeat> Stored() {
    return StoredHeartbeat(bench_.Host().Server(), desc_.mid);
  }

  // StoredHash is the hash of the stored heartbeat, none without one.
  std::optional<tarnik::Hash32> StoredHash() {
    const auto hb = Stored();
    if (!hb) return std::nullopt;
    return lpl::HeartbeatHash(*hb);
  }

  // FirstGeneration is the first key generation of member `i`'s meeting in
  // its key scheme.
  uint32_t FirstGeneration(size_t i) {
    return MeetingTestAccess::Flags(*meetings_[i]).ratchet ? 256 : 1;
  }

  // Rotations are the key-rotation notices member `i`'s host received.
  std::vector<std::string> Rotations(size_t i) {
    std::vector<std::string> out;
    for (const auto& call : bench_.Host().Journal().Calls(members_[i]->p->Name())) {
      if (call.rfind("OnKeyRotation(", 0) == 0) out.push_back(call);
    }
    return out;
  }

  std::vector<HostCrypto> cryptos_;
};

TEST_F(ExchangeThreadsTest, EverySendersFramesOpenAtEveryOtherParticipant) {
  ASSERT_NO_FATAL_FAILURE(ThreeAgree());
  ASSERT_NO_FATAL_FAILURE(MakeCryptos());
  ASSERT_NO_FATAL_FAILURE(ExchangeAll());

  // A package changed on the way, or opened as another sender's, opens to
  // nothing: false, the length untouched and no plaintext in the buffer.
  const Bytes frame = Frame(100, 9);
  const size_t h = 2;
  const Bytes good = Seal(*cryptos_[0], Sender(0), frame, 0, h);
  ASSERT_EQ(good.size(), h + 34 + frame.size());
  const struct Case {
    const char* name;
    size_t flip;  // the byte flipped, or good.size() for none
    size_t as_sender;
  } cases[] = {
      {"ciphertext byte", h + 18 + 40, 0},
      {"tag byte", good.size() - 1, 0},
      {"generation byte", h + 17, 0},
      {"IV byte", h + 5, 0},
      {"opened as bob's", good.size(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes package = good;
    if (c.flip < package.size()) package[c.flip] ^= 0x01;
    for (size_t to : {1, 2}) {
      const Opened opened = Open(*cryptos_[to], Sender(c.as_sender), package, 0, h);
      EXPECT_FALSE(opened.ok);
      EXPECT_EQ(opened.out_len, 7777u);
      for (uint8_t b : opened.buffer) ASSERT_TRUE(b == 0x5A || b == 0x00) << static_cast<int>(b);
    }
  }
  // The genuine package still opens.
  EXPECT_TRUE(Open(*cryptos_[2], Sender(0), good, 0, h).ok);
}

// The follower learns of the generation first, as it does when its seed
// arrives; its host hears of it only once a heartbeat that reaches it has
// been verified, with what is left of the delay. The meeting's own first
// rekey comes before: the test's generation is the one after it.
TEST_F(ExchangeThreadsTest, AFollowersHostHearsOfAKeyRotationOnlyWithAVerifiedHeartbeat) {
  ASSERT_NO_FATAL_FAILURE(ThreeAgree());
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    const uint32_t mk = lpl::RunnerTestAccess::Current(Runner(0)).mk_seqno;
    if (mk < FirstGeneration(0)) return false;
    for (size_t i = 0; i < 3; ++i) {
      if (lpl::RunnerTestAccess::Current(Runner(i)).mk_seqno != mk) return false;
      if (Rotations(i).empty()) return false;
    }
    return true;
  })) << "the meeting's first generation did not reach every host";
  const uint32_t generation = lpl::RunnerTestAccess::Current(Runner(0)).mk_seqno + 1;
  size_t told_before[3];
  for (size_t i = 0; i < 3; ++i) told_before[i] = Rotations(i).size();
  const std::chrono::milliseconds delay(2000);
  const std::string line_start = "OnKeyRotation(" + desc_.mid + "," + std::to_string(generation) + ",";

  // Both followers learn of it (a follower refuses a heartbeat whose
  // generation it does not hold).
  Runner(1).OnKeyRotation(WorkerContext(), generation, delay);
  Runner(2).OnKeyRotation(WorkerContext(), generation, delay);
  // Bob's copies of the leader's next heartbeats wait in his host, and his
  // host's copy of "hb" lags behind: a follower that looks for a missed
  // heartbeat in the store finds none there either.
  members_[1]->p->SetNoticeHook([](const Notice& n) {
    return n.kind == NoticeKind::kMeetingValueChanged && n.key == "hb" ? NoticeVerdict::kHold
                                                                        : NoticeVerdict::kDeliver;
  });
  members_[1]->p->App().SetValueReadEdit(
      [](const std::vector<std::string>& keys, std::vector<std::vector<uint8_t>>& values) {
        for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
          if (keys[i] == "hb") values[i].clear();
        }
      });
  Runner(0).OnKeyRotation(WorkerContext(), generation, delay);
  // The leader's host is told at once, with the whole delay.
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return Rotations(0).size() == told_before[0] + 1; }));
  EXPECT_EQ(Rotations(0)[told_before[0]], line_start + "2000)");
  // Carol applies the heartbeat that carries the generation.
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    const auto hb = Stored();
    return hb && hb->data().mk_seqno() == generation &&
           lpl::RunnerTestAccess::LastVerified(Runner(2)) == lpl::HeartbeatHash(*hb);
  }));
  bench_.Settle(*meetings_[1]);
  EXPECT_EQ(Rotations(1).size(), told_before[1]);
  EXPECT_LT(lpl::RunnerTestAccess::Current(Runner(1)).mk_seqno, generation);
  // Carol, who applied it, has been told.
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return Rotations(2).size() == told_before[2] + 1; }));
  EXPECT_EQ(Rotations(2)[told_before[2]].rfind(line_start, 0), 0u);

  members_[1]->p->App().SetValueReadEdit(nullptr);
  members_[1]->p->SetNoticeHook(nullptr);
  members_[1]->p->ReleaseHeld();
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return Rotations(1).size() > told_before[1]; }));
  EXPECT_EQ(lpl::RunnerTestAccess::Current(Runner(1)).mk_seqno, generation);
  EXPECT_EQ(lpl::RunnerTestAccess::LastVerified(Runner(1)), StoredHash());
  ASSERT_EQ(Rotations(1).size(), told_before[1] + 1);
  const std::string told = Rotations(1)[told_before[1]];
  ASSERT_EQ(told.rfind(line_start, 0), 0u) << told;
  const std::string left = told.substr(line_start.size(), told.size() - line_start.size() - 1);
  EXPECT_LE(std::stoull(left), 2000u);
}

TEST_F(ExchangeThreadsTest, APromotedFollowerContinuesTheChain) {
  ASSERT_NO_FATAL_FAILURE(ThreeAgree());
  ASSERT_NO_FATAL_FAILURE(MakeCryptos());
  const auto before = Stored();
  ASSERT_TRUE(before.has_value());

  Lead(1);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return lpl::RunnerTestAccess::AmLeader(Runner(1)); }));
  const std::string bobs_pack = PackHash(1);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    const auto hb = Stored();
    if (!hb || hb->leader_pkp_hash() != bobs_pack) return false;
    const auto hash = lpl::HeartbeatHash(*hb);
    return lpl::RunnerTestAccess::LastVerified(Runner(0)) == hash &&
           lpl::RunnerTestAccess::LastVerified(Runner(2)) == hash;
  }));
  EXPECT_FALSE(lpl::RunnerTestAccess::AmLeader(Runner(0)));
  ASSERT_TRUE(Agree(3, Expected(3)));
  const auto after = Stored();
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(after->data().t(), before->data().t());
  EXPECT_GE(after->data().v(), before->data().v());
  for (size_t i : {0, 2}) {
    EXPECT_EQ(lpl::RunnerTestAccess::Tail(Runner(i)), after->data().tail().hash()) << i;
  }
  ASSERT_NO_FATAL_FAILURE(ExchangeAll());
}

// Bob, who does not lead, signs a heartbeat that continues alice's chain
// with his own key. The host stands in for a store that echoes his write
// to everyone but keeps the leader's value, so that the leader's
// conditional writes go on. Nobody takes the forgery, and the leader's
// next heartbeat, with the count the forgery claimed, applies everywhere.
TEST_F(ExchangeThreadsTest, AForgedHeartbeatFromANonLeaderIsRefusedAndTheChainGoesOn) {
  ASSERT_NO_FATAL_FAILURE(ThreeAgree());
  const auto genuine = Stored();
  ASSERT_TRUE(genuine.has_value());
  const tarnik::Hash32 genuine_hash = lpl::HeartbeatHash(*genuine);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    return lpl::RunnerTestAccess::LastVerified(Runner(1)) == genuine_hash &&
           lpl::RunnerTestAccess::LastVerified(Runner(2)) == genuine_hash;
  }));
  const client::LPLHeartbeatData& d = genuine->data();

  client::LPLHeartbeat forged;
  forged.set_leader_pkp_hash(genuine->leader_pkp_hash());
  *forged.mutable_data() = lpl::MakeHeartbeatData(
      d.tail().hash(), d.v(), d.t() + 1, d.mk_seqno(),
      lpl::MakeHeartbeatAnnex(d.annex_1().monotonic_timestamp() + 1'000'000, genuine_hash));
  client::LPLHeartbeatSigMaterial material;
  *material.mutable_binding() = lpl::MakeBinding(
      desc_, lpl::LeaderRecord{members_[0]->p->Identity().uid, members_[0]->p->Record(),
                               std::nullopt, std::nullopt});
  *material.mutable_data() = forged.data();
  const tarnik::signing::DetachedSig sig = Runner(1).signHeartbeat(material);
  forged.set_signature(std::string(sig.begin(), sig.end()));

  int fails_before[3];
  for (size_t i = 0; i < 3; ++i) fails_before[i] = lpl::RunnerTestAccess::Current(Runner(i)).hb_fails;
  const std::string bytes = forged.SerializeAsString();
  for (size_t i = 0; i < 3; ++i) {
    Notice echo;
    echo.kind = NoticeKind::kMeetingValueChanged;
    echo.desc = bench_.Host().Server().Desc(desc_.mid);
    echo.key = "hb";
    echo.value = Versioned(Bytes(bytes.begin(), bytes.end()));
    members_[i]->p->Notices().Push(std::move(echo));
  }
  // Each follower counts a refusal (not the missed heartbeat that would
  // follow a forgery taken) and keeps its list, its tail and the heartbeat
  // it holds.
  constexpr uint32_t kMissedHeartbeat = 20;
  auto refused = [&](size_t i) {
    const lpl::State state = lpl::RunnerTestAccess::Current(Runner(i));
    return state.hb_fails > fails_before[i] && !state.hb_fail_reasons.empty() &&
           state.hb_fail_reasons.back() != kMissedHeartbeat;
  };
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return refused(1) && refused(2); }))
      << "the forgery was not refused";
  const std::set<Keyed> all = Expected(3);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(members_[i]->p->Name());
    EXPECT_EQ(KeyedOf(Runner(i)), all);
    EXPECT_EQ(lpl::RunnerTestAccess::Tail(Runner(i)), d.tail().hash());
    EXPECT_EQ(lpl::RunnerTestAccess::LastVerified(Runner(i)), genuine_hash);
    EXPECT_EQ(lpl::RunnerTestAccess::Current(Runner(i)).t, static_cast<int64_t>(d.t()));
  }
  EXPECT_EQ(lpl::RunnerTestAccess::Current(Runner(0)).hb_fails, fails_before[0]);
  EXPECT_EQ(Stored()->SerializeAsString(), genuine->SerializeAsString());

  // A key rotation makes the leader write its next heartbeat.
  Runner(0).OnKeyRotation(WorkerContext(), FirstGeneration(0), std::chrono::milliseconds(0));
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    const auto hash = StoredHash();
    return hash && *hash != genuine_hash &&
           lpl::RunnerTestAccess::LastVerified(Runner(1)) == hash &&
           lpl::RunnerTestAccess::LastVerified(Runner(2)) == hash;
  }));
  const auto next = Stored();
  EXPECT_EQ(next->data().t(), d.t() + 1);
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(members_[i]->p->Name());
    const lpl::State state = lpl::RunnerTestAccess::Current(Runner(i));
    EXPECT_EQ(state.t, static_cast<int64_t>(d.t() + 1));
    // The refusals are forgiven. The follower's own timed cycle may have
    // counted one missed heartbeat since, when it ran just before the
    // leader's periodic heartbeat arrived.
    EXPECT_TRUE(state.hb_fails == 0 ||
                (state.hb_fails == 1 && state.hb_fail_reasons.back() == kMissedHeartbeat))
        << state.hb_fails;
    EXPECT_EQ(KeyedOf(Runner(i)), all);
  }
}

}  // namespace
}  // namespace test
}  // namespace halcyx
