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

#include "e2e/media_meeting.h"
#include "support/foundation/manual_clock.h"

namespace halcyx {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

class MeetingThreadsTest : public MediaMeetingTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool ratchet() const override { return GetParam(); }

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
