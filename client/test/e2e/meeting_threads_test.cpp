// Four participants hold one end-to-end encrypted meeting in the test host,
// each with its own engine and the real key managers, in both key schemes:
// joins, a newcomer, a departure with its rekey, a leader change and a
// rejoin. Legacy frames go through the engine's Encrypt and Decrypt; ratchet
// frames through crypto objects the host makes and schedules on each
// key-rotation notice, as a host would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "host_module/exports.h"
#include "support/engine/host_media.h"
#include "support/foundation/manual_clock.h"

namespace halcyx {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using Frame = HostMedia::Frame;

// The module's factory and destroyer of the host's crypto objects.
HostMedia::Standalone ModuleCrypto() {
  return {[] { return aesgcm::CreateE2EEMeetingCrypto(); },
          [](aesgcm::IE2EEMeetingCrypto** crypto) { aesgcm::DestroyE2EEMeetingCrypto(crypto); }};
}

class MeetingThreadsTest : public KeyedListTest, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    media_.reset();
    KeyedListTest::TearDown();
    bench_.Host().Server().SetReadEdit(nullptr);
  }

  bool ratchet() const { return GetParam(); }

  HostMedia& Media() {
    if (!media_)
      media_ = std::make_unique<HostMedia>(bench_.Host(), desc_, ratchet(), ModuleCrypto());
    return *media_;
  }

  // JoinAs joins member `i` (a new one named `name` when `i` is past the
  // end, else the same user again) with the test's key scheme and, with the
  // ratchet, gives its host a crypto object bound to the meeting; false when
  // the join fails.
  bool JoinAs(size_t i, const std::string& name) {
    if (i == members_.size()) {
      members_.push_back(&bench_.Add(name));
      meetings_.emplace_back();
      Media().Add(*members_[i]->p);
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
    return Media().Bind(i);
  }

  // Gone is member `i` leaving the meeting in the host; false when its
  // engine does not let it go.
  bool Gone(size_t i) {
    Media().Unbind(i);
    if (!members_[i]->p->Leave(desc_.mid)) return false;
    meetings_[i].reset();
    return bench_.Left(*members_[i]);
  }

  uint32_t Sending(size_t i) { return Media().Sending(i); }

  // SendingAbove is the hosts' SendingAbove; no frame may be lost while the
  // generation changes.
  uint32_t SendingAbove(const std::vector<size_t>& who, uint32_t floor) {
    size_t lost = 0;
    const uint32_t common = Media().SendingAbove(who, floor, &lost);
    EXPECT_EQ(lost, 0u) << "frames lost or keys refused while the generation changed";
    return common;
  }

  // SealAll is one frame of each member in `who`, none of them refused.
  std::vector<Frame> SealAll(const std::vector<size_t>& who, const std::string& tag) {
    std::vector<Frame> frames = Media().SealAll(who, tag);
    for (const Frame& frame : frames) EXPECT_FALSE(frame.sealed.empty()) << frame.text;
    return frames;
  }

  // OpenEverywhere checks that each frame opens, at once, at every member
  // of `who` but its sender.
  void OpenEverywhere(const std::vector<Frame>& frames, const std::vector<size_t>& who) {
    for (const Frame& frame : frames) {
      for (size_t j : who) {
        if (j == frame.sender) continue;
        EXPECT_EQ(Media().Open(j, frame), frame.text) << "at " << members_[j]->p->Name();
      }
    }
  }

  // StartThree joins alice, bob and carol, makes alice lead, and waits
  // until all three seal with one generation; that generation, 0 when a step
  // fails.
  uint32_t StartThree() {
    for (const char* name : {"alice", "bob", "carol"}) {
      if (!JoinAs(members_.size(), name)) return 0;
    }
    Lead(0);
    if (!Posted(0, 3)) return 0;
    return SendingAbove({0, 1, 2}, 0);
  }

  // ExpectKeptKeyOpensNone checks that a participant who kept `key` (of its
  // generation) and holds it under `generation` too opens none of `frames`.
  void ExpectKeptKeyOpensNone(const std::pair<uint32_t, HostMedia::Bytes>& key, uint32_t generation,
                              const std::vector<Frame>& frames) {
    HostMedia::Crypto kept = Media().Holding(key.second, {key.first, generation});
    ASSERT_NE(kept, nullptr);
    for (const Frame& frame : frames) {
      EXPECT_FALSE(Media().OpensWith(*kept, frame)) << "the kept key opens " << frame.text;
    }
  }

  std::unique_ptr<HostMedia> media_;
  // The leader's dispatcher clock, where a test sets one; the meetings are
  // left, and their dispatchers shut down, before it goes.
  std::unique_ptr<ManualClock> syncer_clock_;
};

TEST_P(MeetingThreadsTest, FramesOpenThroughJoinsLeavesALeaderChangeAndARejoin) {
  enum : size_t { kA, kB, kC, kD };
  // A leads; B and C join.
  const uint32_t first = StartThree();
  ASSERT_NE(first, 0u) << "the first generation did not reach everyone";
  EXPECT_EQ(first, ratchet() ? 256u : 1u);
  OpenEverywhere(SealAll({kA, kB, kC}, "first"), {kA, kB, kC});

  // D joins and opens everyone's frames, and everyone opens D's.
  const std::vector<Frame> first_frames = SealAll({kA, kB, kC}, "first again");
  const Clock::time_point admitted = Clock::now();
  ASSERT_TRUE(JoinAs(kD, "dave"));
  size_t refused = 0;
  const bool opened = bench_.Host().PumpUntil([&] {
    refused += Media().Serve();
    const uint32_t mine = Sending(kD);
    if (mine == 0) return false;
    for (size_t i : {kA, kB, kC}) {
      if (Sending(i) != mine) return false;
    }
    const std::vector<Frame> frames = Media().SealAll({kA, kB, kC, kD}, "to dave");
    return Media().OpenEverywhere(frames, {kA, kB, kC, kD}) == 0;
  });
  EXPECT_EQ(refused, 0u) << "a host's crypto object refused a key";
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
  const auto carols = Media().LastKey(kC);
  ASSERT_FALSE(carols.second.empty());
  ASSERT_TRUE(Gone(kC));
  const uint32_t without_carol = SendingAbove({kA, kB, kD}, with_dave);
  ASSERT_NE(without_carol, 0u) << "no rekey after carol left";
  ASSERT_EQ(Media().Newest(kA), without_carol);
  // A ratchet step C could derive from its key would not do: a full one.
  if (ratchet()) {
    EXPECT_EQ(without_carol & 0xFFu, 0u) << without_carol;
  }
  EXPECT_GT(without_carol, carols.first);
  const std::vector<Frame> after_leave = SealAll({kA, kB, kD}, "after carol left");
  OpenEverywhere(after_leave, {kA, kB, kD});
  OpenEverywhere(before_leave, {kA, kB, kD});
  ExpectKeptKeyOpensNone(carols, without_carol, after_leave);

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

// C's key-pack post leaves the board without a leave notice: C stays in
// the roster, but the leader's left-list syncer, on its next run, finds a
// keyed participant without a post and forces a rekey, which drops C from
// the keyed list. A key C kept opens none of the frames after it.
TEST_P(MeetingThreadsTest, AParticipantWhosePackPostVanishesIsRekeyedOut) {
  enum : size_t { kA, kB, kC };
  const uint32_t first = StartThree();
  ASSERT_NE(first, 0u) << "the first generation did not reach everyone";
  ASSERT_TRUE(Agree(3, Expected(3)));
  const std::set<Keyed> without_carol = Expected(2);

  // The syncer's runs now come only when the test moves the leader's
  // dispatcher clock; the runs already scheduled keep their deadlines.
  syncer_clock_ =
      std::make_unique<ManualClock>(g_systemClock->UTCnow(), g_systemClock->MonotonicTime());
  MeetingTestAccess::Dispatch(*meetings_[kA]).SetClock(syncer_clock_.get());
  const auto carols = Media().LastKey(kC);
  ASSERT_FALSE(carols.second.empty());
  const MeetingParticipant carol = members_[kC]->p->Record();
  bench_.Host().Server().SetReadEdit([carol](const std::string&, const MeetingParticipant*,
                                             std::vector<BulletinBoardItem>& items) {
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const BulletinBoardItem& item) {
                                 return item.category == "pkp" && item.sender == carol;
                               }),
                items.end());
  });
  syncer_clock_->AdvanceMs(61'000);

  ASSERT_TRUE(Agree(2, without_carol)) << "carol is still keyed";
  // Both sequences of syncer runs fell due with that one step of the clock,
  // so a second rekey may follow the first; the frames looked at are those
  // of a moment when both seal with one generation and open each other's.
  uint32_t after = 0;
  std::vector<Frame> frames;
  const bool settled = bench_.Host().PumpUntil([&] {
    EXPECT_EQ(Media().Serve(), 0u);
    after = Sending(kA);
    if (after <= first || Sending(kB) != after) return false;
    frames = Media().SealAll({kA, kB}, "after carol vanished");
    if (Sending(kA) != after || Sending(kB) != after) return false;
    return Media().OpenEverywhere(frames, {kA, kB}) == 0;
  });
  ASSERT_TRUE(settled) << "alice and bob do not open each other's frames after carol was dropped";
  if (ratchet()) {
    EXPECT_EQ(after & 0xFFu, 0u) << "a ratchet step carol could derive: " << after;
  }
  ExpectKeptKeyOpensNone(carols, after, frames);
}

INSTANTIATE_TEST_SUITE_P(Schemes, MeetingThreadsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Ratchet" : "Legacy";
                         });

}  // namespace
}  // namespace test
}  // namespace halcyx
