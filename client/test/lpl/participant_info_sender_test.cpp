// The participant-info sender: what a comparison reports, and the worker on
// a manual clock with the host adapter and a recording host.
#include "lpl/participant_info_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/global_context.h"
#include "core/vexo_app_adapter.h"
#include "lpl/test_records.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/manual_clock.h"
#include "support/foundation/thread_guards.h"

namespace halcyx {
namespace lpl {
namespace {

using test::Record;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kHour = 3600 * kSecond;

// Uids lists the records' users in order, comma-separated.
std::string Uids(const std::vector<ParticipantInfoUser>& records) {
  std::string out;
  for (const auto& r : records) out += (out.empty() ? "" : ",") + r.get_uid();
  return out;
}

// Keyed makes a state whose keyed list holds `records` in order.
State Keyed(const std::vector<ParticipantInfoUser>& records) {
  State s;
  for (const auto& r : records) s.addKeyedParticipant(r, nullptr);
  return s;
}

const ParticipantInfoUser kA = Record("a", 1, 1, "key-a");
const ParticipantInfoUser kB = Record("b", 2, 1, "key-b");
const ParticipantInfoUser kC = Record("c", 3, 1, "key-c");

TEST(ParticipantInfoDiff, Table) {
  struct Case {
    const char* name;
    std::function<State()> last_sent;
    std::function<State()> pending;
    std::string keyed, left, kicked, newly_keyed;
    bool totals_or_lock_changed;
  };
  const Case cases[] = {
      {"nothing changed",
       [] {
         return Keyed({kA, kB});
       },
       [] {
         return Keyed({kA, kB});
       },
       "", "", "", "", false},
      {"newcomer", [] { return Keyed({kA}); },
       [] {
         return Keyed({kA, kB});
       },
       "b", "", "", "b", false},
      {"changed profile is re-sent, not newly keyed",
       [] {
         return Keyed({kA, kB});
       },
       [] {
         return Keyed({kA, Record("b", 2, 1, "key-b", "hw", "Bea")});
       },
       "b", "", "", "", false},
      {"vanished after the state's own departures",
       [] {
         return Keyed({kA, kB, kC});
       },
       [] {
         State s = Keyed({kA});
         s.removeParticipant(kC, nullptr);
         return s;
       },
       "", "c,b", "", "", true},
      {"kicked on another device is not also vanished",
       [] {
         return Keyed({kA, kB});
       },
       [] {
         State s = Keyed({kA});
         s.kickParticipant(Record("b", 9, 9, "key-b2", "other"), nullptr);
         return s;
       },
       "", "", "b", "", true},
      {"departure already told",
       [] {
         State s = Keyed({kA});
         s.removeParticipant(kB, nullptr);
         return s;
       },
       [] {
         State s = Keyed({kA});
         s.removeParticipant(kB, nullptr);
         return s;
       },
       "", "", "", "", false},
      {"lock alone", [] { return Keyed({kA}); },
       [] {
         State s = Keyed({kA});
         s.is_locked = true;
         return s;
       },
       "", "", "", "", true},
      {"total left alone", [] { return Keyed({kA}); },
       [] {
         State s = Keyed({kA});
         s.total_left = 4;
         return s;
       },
       "", "", "", "", true},
      {"total kicked alone", [] { return Keyed({kA}); },
       [] {
         State s = Keyed({kA});
         s.total_kicked = 2;
         return s;
       },
       "", "", "", "", true},
  };
  const ParticipantInfoUser own = Record("me", 7, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const State pending = c.pending();
    const ParticipantInfoDiff diff = getDiff(c.last_sent(), pending, own);
    EXPECT_EQ(Uids(diff.info.keyed), c.keyed);
    EXPECT_EQ(Uids(diff.info.left), c.left);
    EXPECT_EQ(Uids(diff.info.kicked), c.kicked);
    EXPECT_EQ(Uids(diff.newly_keyed), c.newly_keyed);
    EXPECT_EQ(diff.totals_or_lock_changed, c.totals_or_lock_changed);
    EXPECT_EQ(diff.Empty(),
              c.keyed.empty() && c.left.empty() && c.kicked.empty() && !c.totals_or_lock_changed);
    EXPECT_EQ(diff.info.reserved, pending.keyed.size());
    EXPECT_EQ(diff.info.total_left, pending.total_left);
    EXPECT_EQ(diff.info.total_kicked, pending.total_kicked);
    EXPECT_EQ(diff.info.is_locked, pending.is_locked);
    EXPECT_EQ(diff.info.own.get_uid(), "me");
  }
}

TEST(ParticipantInfoDiff, FullAnswerCarriesTheStateWholeWithKeyedCountZero) {
  State s = Keyed({kA, kB});
  s.removeParticipant(kC, nullptr);
  s.kickParticipant(Record("k", 4, 1), nullptr);
  s.is_locked = true;
  const ParticipantInfo info = FullParticipantInfo(s, Record("me", 7, 7));
  EXPECT_EQ(Uids(info.keyed), "a,b");
  EXPECT_EQ(Uids(info.left), "c");
  EXPECT_EQ(Uids(info.kicked), "k");
  EXPECT_EQ(info.own.get_uid(), "me");
  EXPECT_EQ(info.reserved, 0u);
  EXPECT_EQ(info.total_left, 1u);
  EXPECT_EQ(info.total_kicked, 1u);
  EXPECT_TRUE(info.is_locked);
}

// The sender's worker on a manual clock: the test moves the time a second
// at a time and drains the adapter's queue on the test thread, which plays
// the host's main thread.
class ParticipantInfoSenderThreadsTest : public ::testing::Test {
 protected:
  ParticipantInfoSenderThreadsTest() {
    gctx_.setClock(&clock_);
    gctx_.setVa(&va_);
  }

  // Make starts a sender of meeting `mid`; each sender's worker is one more
  // waiter on the clock, and so is its identity verifier, which is held so
  // that the lists it is handed stay in its queue for the test to read.
  OnParticipantInfoChangedSender& Make(const std::string& mid = "m1",
                                       bool identity_manager = false) {
    MeetingParticipant me;
    me.u = MeetingUserID(std::vector<uint8_t>{7});
    me.uqid = 7;
    senders_.push_back(std::make_unique<OnParticipantInfoChangedSender>(
        &gctx_, MeetingDesc{"123", mid, MeetingTypeMaster}, me, nullptr, identity_manager));
    if (identity_manager) senders_.back()->IdentityManagerForTesting()->HoldListsForTesting(true);
    waiters_ += identity_manager ? 2 : 1;
    // Every worker waits before the test hands anything in, so that what a
    // test sends within one second meets one comparison.
    EXPECT_TRUE(clock_.WaitForWaiters(waiters_));
    return *senders_.back();
  }

  // Second lets one second of monotonic time pass, waits until every worker
  // is waiting again (its tick is over), and delivers the queued events.
  void Second() {
    ASSERT_TRUE(clock_.WaitForWaiters(waiters_));
    clock_.Advance(kSecond);
    ASSERT_TRUE(clock_.WaitForWaiters(waiters_)) << "a worker did not come back to its wait";
    va_.Pump(main_.ctx());
  }

  std::vector<ParticipantInfo> Events(const std::string& mid = "m1") {
    return main_.app().ParticipantInfos(mid);
  }

  ::halcyx::test::ManualClock clock_;
  ::halcyx::test::TestMainThread main_;
  VexoAppAdapter va_{&main_.app(), &main_.app(), main_.manager()};
  GlobalContext gctx_;
  size_t waiters_ = 0;
  const ParticipantInfoUser own_ = Record("me", 7, 7);
  std::vector<std::unique_ptr<OnParticipantInfoChangedSender>> senders_;
};

TEST_F(ParticipantInfoSenderThreadsTest, SendsWithinOneSecondMeetOneComparison) {
  auto& sender = Make();
  sender.Send(Keyed({kA, kB}), own_);
  sender.Send(Keyed({kA}), own_);
  Second();
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Uids(Events()[0].keyed), "a");
  EXPECT_EQ(Uids(Events()[0].left), "") << "b was never told, so it did not leave";
  EXPECT_EQ(Events()[0].own.get_uid(), "me");

  // A change undone within the second sends nothing.
  sender.Send(Keyed({kA, kC}), own_);
  sender.Send(Keyed({kA}), own_);
  Second();
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(ParticipantInfoSenderThreadsTest, AtMostOneEventPerSecondOfMonotonicTime) {
  auto& sender = Make();
  sender.Send(Keyed({kA}), own_);
  Second();
  ASSERT_EQ(Events().size(), 1u);

  // A wall clock an hour ahead neither wakes the worker early ...
  sender.Send(Keyed({kA, kB}), own_);
  clock_.SetUTCnow(clock_.UTCnow() + kHour);
  ASSERT_TRUE(clock_.WaitForWaiters(waiters_));
  va_.Pump(main_.ctx());
  EXPECT_EQ(Events().size(), 1u);
  clock_.Advance(kSecond / 2);
  ASSERT_TRUE(clock_.WaitForWaiters(waiters_));
  va_.Pump(main_.ctx());
  EXPECT_EQ(Events().size(), 1u);
  clock_.Advance(kSecond / 2);
  ASSERT_TRUE(clock_.WaitForWaiters(waiters_));
  va_.Pump(main_.ctx());
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Uids(Events()[1].keyed), "b");

  // ... nor does one two hours back hold it off.
  sender.Send(Keyed({kA, kB, kC}), own_);
  clock_.SetUTCnow(clock_.UTCnow() - 2 * kHour);
  Second();
  ASSERT_EQ(Events().size(), 3u);
  EXPECT_EQ(Uids(Events()[2].keyed), "c");
}

TEST_F(ParticipantInfoSenderThreadsTest, AVanishedMemberIsToldAsLeftOnce) {
  auto& sender = Make();
  sender.Send(Keyed({kA, kB}), own_);
  Second();
  sender.Send(Keyed({kA}), own_);
  Second();
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Uids(Events()[1].keyed), "");
  EXPECT_EQ(Uids(Events()[1].left), "b");
  EXPECT_EQ(Events()[1].total_left, 0u) << "the totals are the state's";

  // The same state again is no news, also not in its totals.
  sender.Send(Keyed({kA}), own_);
  Second();
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(ParticipantInfoSenderThreadsTest, LockAndTotalsAloneAreNews) {
  struct Case {
    const char* name;
    std::function<void(State&)> change;
  };
  const Case cases[] = {
      {"lock", [](State& s) { s.is_locked = true; }},
      {"total left", [](State& s) { s.total_left = 3; }},
      {"total kicked", [](State& s) { s.total_kicked = 5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& sender = Make(c.name);
    sender.Send(Keyed({kA}), own_);
    Second();
    State changed = Keyed({kA});
    c.change(changed);
    sender.Send(changed, own_);
    Second();
    const auto events = Events(c.name);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].keyed.empty() && events[1].left.empty() && events[1].kicked.empty());
    EXPECT_EQ(events[1].is_locked, changed.is_locked);
    EXPECT_EQ(events[1].total_left, changed.total_left);
    EXPECT_EQ(events[1].total_kicked, changed.total_kicked);
    EXPECT_EQ(events[1].reserved, 1u);
    // Told once: the same state again sends nothing.
    sender.Send(changed, own_);
    Second();
    EXPECT_EQ(Events(c.name).size(), 2u);
  }
}

TEST_F(ParticipantInfoSenderThreadsTest, AFailedHandOverIsSentAgainASecondLater) {
  auto& sender = Make();
  const MeetingDesc m1{"123", "m1", MeetingTypeMaster};
  va_.ShutdownMeeting(main_.ctx(), m1);
  sender.Send(Keyed({kA}), own_);
  // The refused hand-over must not make the worker retry at once: Second
  // fails when the worker never comes back to a wait.
  Second();
  Second();
  EXPECT_TRUE(Events().empty());

  va_.ReopenMeeting(m1);
  Second();
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Uids(Events()[0].keyed), "a") << "the refused change counts as not told";
}

TEST_F(ParticipantInfoSenderThreadsTest, GetParticipantInfoIsWhatTheHostWasTold) {
  auto& sender = Make();
  ::halcyx::test::ExpectThreadRefusal(
      [&] {
        sender.GetParticipantInfoAndClearPending(
            Context::NewWorkerThreadContext(Context::SourceApplication::kDefault));
      },
      "ClearOPICs", ::halcyx::test::NeededThread::kMain);

  sender.Send(Keyed({kA}), own_);
  ASSERT_TRUE(clock_.WaitForWaiters(waiters_));
  clock_.Advance(kSecond);
  ASSERT_TRUE(clock_.WaitForWaiters(waiters_));
  ASSERT_EQ(va_.NumQueued(), 1u);
  // The answer replaces the queued event, which the host never sees.
  ParticipantInfo info = sender.GetParticipantInfoAndClearPending(main_.ctx());
  EXPECT_EQ(Uids(info.keyed), "a");
  EXPECT_EQ(info.own.get_uid(), "me");
  va_.Pump(main_.ctx());
  EXPECT_TRUE(Events().empty());

  // A pending state is not in the answer; it arrives as an event.
  sender.Send(Keyed({kA, kB}), own_);
  info = sender.GetParticipantInfoAndClearPending(main_.ctx());
  EXPECT_EQ(Uids(info.keyed), "a");
  Second();
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Uids(Events()[0].keyed), "b");
}

TEST_F(ParticipantInfoSenderThreadsTest, ClearingOneMeetingKeepsAnothersEvents) {
  auto& m1 = Make("m1");
  auto& n1 = Make("n1");
  m1.Send(Keyed({kA}), own_);
  n1.Send(Keyed({kB}), own_);
  ASSERT_TRUE(clock_.WaitForWaiters(waiters_));
  clock_.Advance(kSecond);
  ASSERT_TRUE(clock_.WaitForWaiters(waiters_));
  ASSERT_EQ(va_.NumQueued(), 2u);
  m1.GetParticipantInfoAndClearPending(main_.ctx());
  va_.Pump(main_.ctx());
  EXPECT_TRUE(Events("m1").empty());
  ASSERT_EQ(Events("n1").size(), 1u);
  EXPECT_EQ(Uids(Events("n1")[0].keyed), "b");
}

TEST_F(ParticipantInfoSenderThreadsTest, VerifiedIdentitiesAreMergedWhileKeyed) {
  auto& sender = Make("m1", true);
  const auto* verifier = sender.IdentityManagerForTesting();
  ASSERT_NE(verifier, nullptr);
  const ParticipantInfoUser visible_b(
      UserID("b"), kB.get_participant(), "", "key-b", false, HXDeviceID(),
      ParticipantInfoUserIdentity(IdentityVisibility{true, false}, IdentityInfo{42, "x", "", ""}));
  sender.Send(Keyed({kA, visible_b}), own_);
  Second();
  ASSERT_EQ(Events().size(), 1u);

  ParticipantInfoUserIdentity verified;
  verified.set_verification_status(ParticipantVerificationStatus::VERIFIED);
  verified.set_email("b@example.org");
  verified.set_adn("Bea");
  verified.set_has_idp_attestation(true);
  VerifiedIdentityAttestationData data;
  data.name = "Bea B";
  data.iss = "https://idp.example.org";
  verified.set_identity_attestation_data(std::move(data));
  ParticipantContactHistory history;
  history.history_status = ContactHistoryStatus::NO_IDENTITY;
  verified.set_contact_history(history);
  verified.set_id_visibility(IdentityVisibility{false, true});  // not taken over
  const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  sender.SendUserIdentity(ctx, visible_b.get_participant(), verified, "");
  sender.SendUserIdentity(ctx, kC.get_participant(), verified, "");  // not keyed: dropped
  Second();
  ASSERT_EQ(Events().size(), 2u);
  ASSERT_EQ(Uids(Events()[1].keyed), "b");
  const ParticipantInfoUserIdentity told = Events()[1].keyed[0].get_identity();
  EXPECT_EQ(told.get_verification_status(), ParticipantVerificationStatus::VERIFIED);
  EXPECT_EQ(told.get_email(), "b@example.org");
  EXPECT_EQ(told.get_adn(), "Bea");
  EXPECT_TRUE(told.get_has_idp_attestation());
  EXPECT_EQ(told.get_identity_attestation_data().iss, "https://idp.example.org");
  EXPECT_EQ(told.get_contact_history().history_status, ContactHistoryStatus::NO_IDENTITY);
  EXPECT_TRUE(told.get_id_visibility().visible) << "the record's own visibility stays";
  EXPECT_EQ(told.get_id_info().value, 42u);

  // A later state without the identity keeps it merged: nothing changed.
  sender.Send(Keyed({kA, visible_b}), own_);
  Second();
  EXPECT_EQ(Events().size(), 2u);

  // Once b is no longer keyed the identity is forgotten; back again, b is
  // told as the state has it.
  sender.Send(Keyed({kA}), own_);
  Second();
  sender.Send(Keyed({kA, visible_b}), own_);
  Second();
  ASSERT_EQ(Events().size(), 4u);
  EXPECT_EQ(Uids(Events()[2].left), "b");
  ASSERT_EQ(Uids(Events()[3].keyed), "b");
  EXPECT_EQ(Events()[3].keyed[0].get_identity().get_verification_status(),
            ParticipantVerificationStatus::PENDING);

  // The verifier heard of each change once, with only the newly keyed
  // participants as keyed. Its queue keeps of each participant what still
  // matters: b's departure took b's first look-up along, and the list of
  // the merged identity, which named nobody, is gone.
  const auto lists = verifier->PendingInfos();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(Uids(lists[0].keyed), "a");
  EXPECT_EQ(Uids(lists[1].keyed) + "|" + Uids(lists[1].left), "|b");
  EXPECT_EQ(Uids(lists[2].keyed), "b");
}

TEST_F(ParticipantInfoSenderThreadsTest, SharingTokensReachTheVerifier) {
  auto& sender = Make("m1", true);
  sender.Send(Keyed({kA, kB}), own_);
  Second();
  const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  sender.OnIdentitySharingToken(ctx, kC.get_participant());  // not keyed: nothing
  sender.OnIdentitySharingToken(ctx, kB.get_participant());
  auto lists = sender.IdentityManagerForTesting()->PendingInfos();
  ASSERT_EQ(lists.size(), 2u);  // the first from the tick, b's look-up moved to the newer
  EXPECT_EQ(Uids(lists[0].keyed), "a");
  EXPECT_EQ(Uids(lists[1].keyed), "b");
  EXPECT_EQ(lists[1].reserved, 2u);

  sender.Send(Keyed({kA, kB, kC}), own_);  // pending: the answer is this state
  sender.OnIdentitySharingTokensReady(ctx);
  lists = sender.IdentityManagerForTesting()->PendingInfos();
  ASSERT_EQ(lists.size(), 1u);  // naming everyone, it supersedes the others
  EXPECT_EQ(Uids(lists[0].keyed), "a,b,c");
  EXPECT_EQ(lists[0].own.get_uid(), "me");
}

TEST_F(ParticipantInfoSenderThreadsTest, ShutdownStopsTheWorkerOnce) {
  auto& sender = Make("m1", true);
  const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  sender.Shutdown(ctx);
  EXPECT_EQ(clock_.Waiters(), 0u) << "both threads have ended";
  sender.Shutdown(ctx);
  sender.Send(Keyed({kA}), own_);
  clock_.Advance(kSecond);
  va_.Pump(main_.ctx());
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace lpl
}  // namespace halcyx
