// Four participants hold one end-to-end encrypted meeting in the test host,
// each with its own engine and the real key managers, in both key schemes:
// joins, a newcomer, a departure with its rekey, a leader change and a
// rejoin. Legacy frames go through the engine's Encrypt and Decrypt; ratchet
// frames through crypto objects the host makes and schedules on each
// key-rotation notice, as a host would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "host_module/exports.h"

namespace halcyx {
namespace test {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A crypto object of the host, released with the module's destroyer.
struct CryptoRelease {
  void operator()(aesgcm::IE2EEMeetingCrypto* crypto) const {
    aesgcm::DestroyE2EEMeetingCrypto(&crypto);
  }
};
using HostCrypto = std::unique_ptr<aesgcm::IE2EEMeetingCrypto, CryptoRelease>;

constexpr size_t kLengthField = 1;
constexpr uint32_t kKeyDomain = 0;

// Frame is one sealed frame with what it must open to and who sent it.
struct Frame {
  size_t sender;
  std::string text;
  Bytes sealed;
};

class MeetingThreadsTest : public KeyedListTest, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    cryptos_.clear();
    KeyedListTest::TearDown();
  }

  bool ratchet() const { return GetParam(); }

  // JoinAs joins member `i` (a new one named `name` when `i` is past the
  // end, else the same user again) with the test's key scheme and, with the
  // ratchet, gives its host a crypto object bound to the meeting; false when
  // the join fails.
  bool JoinAs(size_t i, const std::string& name) {
    if (i == members_.size()) {
      members_.push_back(&bench_.Add(name));
      meetings_.emplace_back();
      cryptos_.emplace_back();
      told_.push_back(0);
      scheduled_.emplace_back();
    }
    meetings_[i] = bench_.Join(*members_[i], desc_);
    if (!meetings_[i]) return false;
    bench_.Main(*members_[i], [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
      try {
        meetings_[i]->SetMeetingOption(ctx, MeetingOptionType_RATCHET, ratchet());
      } catch (const std::exception&) {
        // A leader was named already: the meeting takes the stored scheme.
      }
    });
    if (ratchet()) {
      scheduled_[i].clear();
      cryptos_[i].reset(EngineOf(*members_[i]->p).CreateE2EEMeetingCrypto(desc_));
      if (!cryptos_[i]) return false;
    }
    return true;
  }

  // Gone is member `i` leaving the meeting in the host; false when its
  // engine does not let it go.
  bool Gone(size_t i) {
    cryptos_[i].reset();
    if (!members_[i]->p->Leave(desc_.mid)) return false;
    meetings_[i].reset();
    return bench_.Left(*members_[i]);
  }

  // Serve is the hosts' part: each key-rotation notice since the last look
  // schedules the generation's key in the host's crypto object.
  void Serve() {
    if (!ratchet()) return;
    const std::string start = "OnKeyRotation(" + desc_.mid + ",";
    for (size_t i = 0; i < members_.size(); ++i) {
      const auto calls = bench_.Host().Journal().Calls(members_[i]->p->Name());
      for (; told_[i] < calls.size(); ++told_[i]) {
        const std::string& call = calls[told_[i]];
        if (call.rfind(start, 0) != 0 || !cryptos_[i]) continue;
        const std::string rest = call.substr(start.size(), call.size() - start.size() - 1);
        const uint32_t generation = static_cast<uint32_t>(std::stoul(rest));
        const uint64_t delay = std::stoull(rest.substr(rest.find(',') + 1));
        auto key = EngineOf(*members_[i]->p).GetMeetingKey(desc_, generation);
        if (!key.HasResult()) continue;
        bench_.Host().Canary().Register("meeting key", key.GetResult());
        const bool scheduled = cryptos_[i]->Schedule(key.GetResult().data(),
                                                     key.GetResult().size(), generation, delay);
        EXPECT_TRUE(scheduled) << members_[i]->p->Name() << " could not schedule " << generation;
        if (scheduled) scheduled_[i].insert(generation);
      }
    }
  }

  // Sending is the generation member `i` seals frames with, 0 for none.
  uint32_t Sending(size_t i) {
    if (ratchet()) return cryptos_[i] ? cryptos_[i]->GetEncryptGeneration() : 0;
    const auto g = EngineOf(*members_[i]->p).GetLegacyEncryptionGeneration(desc_);
    return g.HasResult() ? g.GetResult() : 0;
  }

  // Newest is the newest generation member `i`'s meeting holds a key of.
  uint32_t Newest(size_t i) {
    const auto g = EngineOf(*members_[i]->p).GetLatestMeetingKeyGeneration(desc_);
    return g.HasResult() ? g.GetResult() : 0;
  }

  // Knows tells whether member `i` can be asked to open frames of
  // `generation`: with the ratchet, when its host has scheduled it (a
  // newcomer holds no generation before the one it was given); in legacy
  // meetings, when it is not above the one the member seals with.
  bool Knows(size_t i, uint32_t generation) {
    if (!ratchet()) return generation <= Sending(i);
    return scheduled_[i].count(generation) != 0;
  }

  // SendingAbove waits, serving the hosts, until every member in `who`
  // seals with one and the same generation above `floor`; that generation,
  // 0 when it does not come. Meanwhile every member of `who` keeps sending,
  // and each of its frames must open at once at every other member of
  // `who` whose host has been told of the frame's generation: no frame is
  // lost while the generation changes.
  uint32_t SendingAbove(const std::vector<size_t>& who, uint32_t floor) {
    uint32_t common = 0;
    size_t lost = 0;
    size_t sent = 0;
    const bool done = bench_.Host().PumpUntil([&] {
      Serve();
      for (size_t i : who) {
        const uint32_t generation = Sending(i);
        if (generation == 0) continue;
        const Frame frame{i, "meanwhile", Seal(i, "meanwhile")};
        // A frame sealed while its sender switched may carry the next one.
        if (Sending(i) != generation) continue;
        for (size_t j : who) {
          if (j == i || !Knows(j, generation)) continue;
          ++sent;
          lost += Open(j, frame) != frame.text;
        }
      }
      common = Sending(who[0]);
      common = Sending(who[0]);
      if (common <= floor) return false;
      for (size_t i : who) {
        if (Sending(i) != common) return false;
      }
      return true;
    });
    EXPECT_EQ(lost, 0u) << "of " << sent << " frames sent while the generation changed";
    return done ? common : 0;
  }

  // Seal is a frame member `i` sends; empty when it is refused.
  Bytes Seal(size_t i, const std::string& text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    Bytes out(text.size() + 64);
    if (ratchet()) {
      size_t out_len = 0;
      const MeetingUserID sender = members_[i]->p->Record().u;
      if (!cryptos_[i]->Encrypt(out.data(), &out_len, in, text.size(), sender.data(),
                                sender.size(), kKeyDomain, kLengthField)) {
        return {};
      }
      out.resize(out_len);
      return out;
    }
    unsigned long out_len = 0;
    const auto sealed = EngineOf(*members_[i]->p)
                            .Encrypt(out.data(), out_len, in, text.size(), desc_,
                                     members_[i]->p->Record().u, kKeyDomain, kLengthField);
    if (!sealed.HasResult()) return {};
    out.resize(out_len);
    return out;
  }

  // Open is what member `j` reads of `frame`; empty when it is refused.
  std::string Open(size_t j, const Frame& frame) {
    const MeetingUserID sender = members_[frame.sender]->p->Record().u;
    Bytes out(frame.sealed.size() + 64);
    if (ratchet()) {
      size_t out_len = 0;
      if (!cryptos_[j]->Decrypt(out.data(), &out_len, frame.sealed.data(), frame.sealed.size(),
                                sender.data(), sender.size(), kKeyDomain, kLengthField)) {
        return "";
      }
      return std::string(out.begin(), out.begin() + out_len);
    }
    unsigned long out_len = 0;
    const auto opened = EngineOf(*members_[j]->p)
                            .Decrypt(out.data(), out_len, frame.sealed.data(), frame.sealed.size(),
                                     desc_, sender, kKeyDomain, kLengthField);
    if (!opened.HasResult()) return "";
    return std::string(out.begin(), out.begin() + out_len);
  }

  // SealAll is one frame of each member in `who`, tagged `tag`.
  std::vector<Frame> SealAll(const std::vector<size_t>& who, const std::string& tag) {
    std::vector<Frame> frames;
    for (size_t i : who) {
      Frame frame{i, tag + " from " + members_[i]->p->Name(), {}};
      frame.sealed = Seal(i, frame.text);
      EXPECT_FALSE(frame.sealed.empty()) << frame.text;
      frames.push_back(std::move(frame));
    }
    return frames;
  }

  // OpenEverywhere checks that each frame opens, at once, at every member
  // of `who` but its sender.
  void OpenEverywhere(const std::vector<Frame>& frames, const std::vector<size_t>& who) {
    for (const Frame& frame : frames) {
      for (size_t j : who) {
        if (j == frame.sender) continue;
        EXPECT_EQ(Open(j, frame), frame.text) << "at " << members_[j]->p->Name();
      }
    }
  }

  // LastKey is member `i`'s key of the generation it seals with, as its host
  // would hold it.
  std::pair<uint32_t, Bytes> LastKey(size_t i) {
    const uint32_t generation = Sending(i);
    auto key = EngineOf(*members_[i]->p).GetMeetingKey(desc_, generation);
    EXPECT_TRUE(key.HasResult());
    if (!key.HasResult()) return {generation, {}};
    bench_.Host().Canary().Register("meeting key", key.GetResult());
    return {generation, key.GetResult()};
  }

  // Holding is a stand-alone crypto object that holds `key` under each of
  // `generations`: what a participant who kept the key could build.
  HostCrypto Holding(const Bytes& key, const std::vector<uint32_t>& generations) {
    HostCrypto crypto(aesgcm::CreateE2EEMeetingCrypto());
    crypto->SetMeetingInfo(reinterpret_cast<const unsigned char*>(desc_.meeting_number.data()),
                           desc_.meeting_number.size(),
                           reinterpret_cast<const unsigned char*>(desc_.mid.data()),
                           desc_.mid.size());
    for (uint32_t g : generations) EXPECT_TRUE(crypto->Schedule(key.data(), key.size(), g, 0));
    return crypto;
  }

  std::vector<HostCrypto> cryptos_;
  std::vector<size_t> told_;  // the journal lines each host has looked at
  std::vector<std::set<uint32_t>> scheduled_;  // the generations each host scheduled
};

TEST_P(MeetingThreadsTest, FramesOpenThroughJoinsLeavesALeaderChangeAndARejoin) {
  enum : size_t { kA, kB, kC, kD };
  // A leads; B and C join.
  ASSERT_TRUE(JoinAs(kA, "alice"));
  ASSERT_TRUE(JoinAs(kB, "bob"));
  ASSERT_TRUE(JoinAs(kC, "carol"));
  Lead(kA);
  ASSERT_TRUE(Posted(0, 3));
  const uint32_t first = SendingAbove({kA, kB, kC}, 0);
  ASSERT_NE(first, 0u) << "the first generation did not reach everyone";
  EXPECT_EQ(first, ratchet() ? 256u : 1u);
  OpenEverywhere(SealAll({kA, kB, kC}, "first"), {kA, kB, kC});

  // D joins and opens everyone's frames, and everyone opens D's.
  const std::vector<Frame> first_frames = SealAll({kA, kB, kC}, "first again");
  const Clock::time_point admitted = Clock::now();
  ASSERT_TRUE(JoinAs(kD, "dave"));
  const bool opened = bench_.Host().PumpUntil([&] {
    Serve();
    const uint32_t mine = Sending(kD);
    if (mine == 0) return false;
    for (size_t i : {kA, kB, kC}) {
      if (Sending(i) != mine) return false;
    }
    const std::vector<Frame> frames = SealAll({kA, kB, kC, kD}, "to dave");
    for (const Frame& frame : frames) {
      for (size_t j : {kA, kB, kC, kD}) {
        if (j != frame.sender && Open(j, frame) != frame.text) return false;
      }
    }
    return true;
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - admitted);
  ASSERT_TRUE(opened) << "dave's frames did not open everywhere";
  std::printf("[ figure ] %s: the newcomer's frames open everywhere %lld ms after admission\n",
              ratchet() ? "ratchet" : "legacy", static_cast<long long>(took.count()));
  RecordProperty("newcomer_ms", std::to_string(took.count()));
  EXPECT_LE(took, std::chrono::milliseconds(ratchet() ? 1000 : 3000));
  const uint32_t with_dave = Sending(kA);
  OpenEverywhere(first_frames, {kA, kB, kC});

  // C leaves. After the rekey a key C kept opens none of the new frames;
  // the others open them all, and the frames of the generation just
  // replaced still open.
  const std::vector<Frame> before_leave = SealAll({kA, kB, kD}, "before carol left");
  const auto carols = LastKey(kC);
  ASSERT_TRUE(Gone(kC));
  const uint32_t without_carol = SendingAbove({kA, kB, kD}, with_dave);
  ASSERT_NE(without_carol, 0u) << "no rekey after carol left";
  ASSERT_EQ(Newest(kA), without_carol);
  // A ratchet step C could derive from its key would not do: a full one.
  if (ratchet()) {
    EXPECT_EQ(without_carol & 0xFFu, 0u) << without_carol;
  }
  EXPECT_GT(without_carol, carols.first);
  const std::vector<Frame> after_leave = SealAll({kA, kB, kD}, "after carol left");
  OpenEverywhere(after_leave, {kA, kB, kD});
  OpenEverywhere(before_leave, {kA, kB, kD});
  HostCrypto kept = Holding(carols.second, {carols.first, without_carol});
  for (const Frame& frame : after_leave) {
    const MeetingUserID sender = members_[frame.sender]->p->Record().u;
    Bytes out(frame.sealed.size() + 64);
    size_t out_len = 0;
    EXPECT_FALSE(kept->Decrypt(out.data(), &out_len, frame.sealed.data(), frame.sealed.size(),
                               sender.data(), sender.size(), kKeyDomain, kLengthField))
        << "carol's kept key opens " << frame.text;
  }

  // A leaves. B leads on, rekeys, and B and D open each other's frames, and
  // those sealed just before.
  const std::vector<Frame> before_change = SealAll({kB, kD}, "before alice left");
  ASSERT_TRUE(Gone(kA));
  Lead(kB);
  const uint32_t bobs = SendingAbove({kB, kD}, without_carol);
  ASSERT_NE(bobs, 0u) << "bob did not rekey as the new leader";
  OpenEverywhere(SealAll({kB, kD}, "under bob"), {kB, kD});
  OpenEverywhere(before_change, {kB, kD});

  // C rejoins and is keyed again.
  ASSERT_TRUE(JoinAs(kC, "carol"));
  const uint32_t rejoined = SendingAbove({kB, kC, kD}, 0);
  ASSERT_NE(rejoined, 0u) << "carol was not keyed again";
  EXPECT_GE(rejoined, bobs);
  OpenEverywhere(SealAll({kB, kC, kD}, "carol again"), {kB, kC, kD});
}

INSTANTIATE_TEST_SUITE_P(Schemes, MeetingThreadsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Ratchet" : "Legacy";
                         });

}  // namespace
}  // namespace test
}  // namespace halcyx
