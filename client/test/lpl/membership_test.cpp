#include "lpl/membership.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "lpl/test_records.h"

namespace halcyx {
namespace lpl {
namespace {

using test::Record;

// Broadcast folds the pending state into the current one as a broadcast
// does, as far as these tests need: the pending lists replace the current
// ones.
void Broadcast(Membership& m) {
  State& next = m.getNext();
  auto& current = *m.current();
  for (const auto& r : next.keyed) current.addKeyedParticipant(r, nullptr);
  for (const auto& r : next.left) current.removeParticipant(r, nullptr);
  for (const auto& r : next.kicked) current.kickParticipant(r, nullptr);
  m.pending().reset();
}

TEST(Membership, AdmissionTable) {
  Membership m;
  m.current()->addKeyedParticipant(Record("a", 1, 1, "key-a"), nullptr);
  m.current()->removeParticipant(Record("b", 2, 1, "key-b"), nullptr);
  m.current()->kickParticipant(Record("k", 3, 1, "key-k"), nullptr);
  m.getNext().kickParticipant(Record("n", 4, 1, "key-n"), nullptr);
  m.getNext().addKeyedParticipant(Record("p", 5, 1, "key-p"), nullptr);
  struct Case {
    const char* what;
    bool locked;
    ParticipantInfoUser p;
    Membership::Admission admission;
  };
  using A = Membership::Admission;
  const Case cases[] = {
      {"kicked now, other device and uqid", false, Record("k", 9, 7, "x", "other"), A::kKicked},
      {"kicked pending", false, Record("n", 4, 2), A::kKicked},
      {"kicked beats locked", true, Record("k", 3, 1, "key-k"), A::kKicked},
      {"keyed now", false, Record("a", 1, 1, "key-a"), A::kAlreadyKeyed},
      {"keyed pending", false, Record("p", 5, 1), A::kAlreadyKeyed},
      {"locked: keyed map key", true, Record("a", 1, 1, "other"), A::kAlreadyKeyed},
      {"locked: pending keyed map key", true, Record("p", 5, 1, "other"), A::kAlreadyKeyed},
      {"locked: left device, new uqid", true, Record("b", 2, 9, "key-b"), A::kAdmitted},
      {"locked: pending device, new uqid", true, Record("p", 5, 8, "key-p"), A::kAdmitted},
      {"locked: same uqid and key, other u", true, Record("b", 6, 1, "key-b"), A::kLocked},
      {"locked: newcomer", true, Record("c", 7, 1, "key-c"), A::kLocked},
      {"open: newcomer", false, Record("c", 7, 1, "key-c"), A::kAdmitted},
      {"open: back from left", false, Record("b", 2, 1, "key-b"), A::kAdmitted},
  };
  for (const auto& c : cases) {
    Membership copy = m;  // states are shared: give each case its own
    copy.current() = std::make_shared<State>(*m.current());
    copy.pending() = std::make_shared<State>(*m.pending());
    copy.current()->is_locked = c.locked;
    const State before = *copy.pending();
    // The rekey's shortcut says "left as it is" exactly when Admit would.
    EXPECT_EQ(copy.AlreadyKeyed(c.p.get_uid(), c.p.ToMapKey()), c.admission == A::kAlreadyKeyed)
        << c.what;
    EXPECT_EQ(copy.Admit(c.p), c.admission) << c.what;
    const bool added = c.admission == A::kAdmitted;
    EXPECT_EQ(copy.pending()->keyed.size(), before.keyed.size() + (added ? 1 : 0)) << c.what;
    EXPECT_EQ(copy.users().count(c.p.ToMapKey()), added ? 1u : 0u) << c.what;
  }
  // A refusal does not create a pending state.
  Membership fresh;
  fresh.current()->is_locked = true;
  EXPECT_EQ(fresh.Admit(Record("c", 7, 1)), A::kLocked);
  EXPECT_EQ(fresh.pending(), nullptr);
}

TEST(Membership, RemovalWaitsForTheNextGenerationAndLeavesTheQueue) {
  Membership m;
  DepartedDevices departed;
  const ParticipantInfoUser a = Record("a", 1, 1, "key-a");
  const ParticipantInfoUser k = Record("k", 2, 1, "key-k");
  m.current()->addKeyedParticipant(a, nullptr);
  m.current()->addKeyedParticipant(k, nullptr);
  m.current()->mk_seqno = 5;
  // By key: the current state's record is queued.
  ASSERT_TRUE(m.QueueRemoval(std::nullopt, a.ToMapKey(), ParticipantLeftReasonLeft));
  ASSERT_TRUE(m.QueueRemoval(k, k.ToMapKey(), ParticipantLeftReasonKicked));
  // A key neither list holds is dropped.
  EXPECT_FALSE(m.QueueRemoval(std::nullopt, Record("x", 9, 9).ToMapKey(),
                              ParticipantLeftReasonLeft));
  EXPECT_EQ(m.QueuedRemovals(), 2u);

  m.DrainRemovalQueue(departed);  // still at generation 5
  EXPECT_EQ(m.pending(), nullptr);
  EXPECT_TRUE(m.IsQueuedForRemoval(a.get_participant()));

  m.current()->mk_seqno = 6;
  m.DrainRemovalQueue(departed);
  EXPECT_TRUE(m.pending()->isLeft(a));
  EXPECT_TRUE(m.pending()->isKicked(k));
  EXPECT_FALSE(m.IsQueuedForRemoval(a.get_participant()));
  EXPECT_FALSE(m.IsQueuedForRemoval(k.get_participant()));
  EXPECT_EQ(m.QueuedRemovals(), 0u);
  EXPECT_THROW(departed.Check(UserID("a"), "hw", "other"), InternalError);

  // Admitted again under the same key after the broadcast, "a" is not
  // taken out again by the old request.
  Broadcast(m);
  EXPECT_EQ(m.Admit(a), Membership::Admission::kAdmitted);
  Broadcast(m);
  m.current()->mk_seqno = 7;
  m.DrainRemovalQueue(departed);
  EXPECT_TRUE(m.current()->isKeyed(a));
  EXPECT_EQ(m.pending(), nullptr);
}

TEST(Membership, RemovalOfAParticipantAlreadyThereIsNotAppliedAgain) {
  Membership m;
  DepartedDevices departed;
  const ParticipantInfoUser a = Record("a", 1, 1, "key-a");
  m.current()->removeParticipant(a, nullptr);
  ASSERT_TRUE(m.QueueRemoval(std::nullopt, a.ToMapKey(), ParticipantLeftReasonLeft));
  m.current()->mk_seqno = 1;
  m.DrainRemovalQueue(departed);
  EXPECT_EQ(m.pending(), nullptr);
  EXPECT_EQ(m.QueuedRemovals(), 0u);
  departed.Check(UserID("a"), "hw", "whatever");  // never tracked
}

TEST(Membership, ProfileUpdateWritesIntoThePendingList) {
  Membership m;
  m.current()->addKeyedParticipant(Record("a", 1, 1, "", "hw", "old"), nullptr);
  m.current()->removeParticipant(Record("b", 2, 1, "", "hw", "old"), nullptr);
  m.getNext().removeParticipant(Record("c", 3, 1), nullptr);
  m.getNext().removeParticipant(Record("d", 4, 1), nullptr);

  EXPECT_TRUE(m.ProfileUpdate(Record("a", 1, 1, "", "hw", "new a")));
  EXPECT_TRUE(m.ProfileUpdate(Record("b", 2, 1, "", "hw", "new b")));
  EXPECT_TRUE(m.ProfileUpdate(Record("d", 4, 1, "", "hw", "new d")));
  EXPECT_FALSE(m.ProfileUpdate(Record("e", 5, 1)));
  const State& next = *m.pending();
  EXPECT_EQ(next.keyed.front().get_participant().profile.un, "new a");
  // A record new to the pending left list goes first; a known one is
  // written where it stands.
  std::vector<std::string> left;
  for (const auto& r : next.left) left.push_back(r.get_participant().profile.un);
  EXPECT_EQ(left, (std::vector<std::string>{"new b", "", "new d"}));
  EXPECT_EQ(next.total_left, 2u);  // no totals counted
  EXPECT_EQ(m.current()->keyed.front().get_participant().profile.un, "old");

  Membership fresh;
  EXPECT_FALSE(fresh.ProfileUpdate(Record("e", 5, 1)));
  EXPECT_EQ(fresh.pending(), nullptr);
}

TEST(DepartedDevices, ADeviceComesBackOnlyWithTheKeyItLeftWith) {
  DepartedDevices departed;
  departed.Check(UserID("u"), "hw", "k1");  // never left
  departed.Track(Record("u", 1, 1, "k1", "hw"));
  departed.Check(UserID("u"), "hw", "k1");
  departed.Check(UserID("u"), "other", "k9");  // another device
  departed.Check(UserID("v"), "hw", "k9");     // another user
  try {
    departed.Check(UserID("u"), "hw", "k2");
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(std::dynamic_pointer_cast<InternalErrorExceptionInfo>(e.info())->reason, 83);
    EXPECT_EQ(e.message(), "device key doesn't match user_id=u; hw_id=hw");
    EXPECT_EQ(std::string(e.what()).find("k2"), std::string::npos);
  }
  // Two keys recorded: no key matches them all.
  departed.Track(Record("u", 1, 2, "k2", "hw"));
  EXPECT_THROW(departed.Check(UserID("u"), "hw", "k1"), InternalError);
  EXPECT_THROW(departed.Check(UserID("u"), "hw", "k2"), InternalError);

  // The key's text is asked for only for a device that left.
  int asked = 0;
  const std::function<std::string()> k2 = [&] {
    ++asked;
    return std::string("k2");
  };
  departed.Check(UserID("u"), "other", k2);
  departed.Check(UserID("v"), "hw", k2);
  EXPECT_EQ(asked, 0);
  EXPECT_THROW(departed.Check(UserID("u"), "hw", k2), InternalError);
  EXPECT_EQ(asked, 1);
}

// The index is bounded as the departed list is: the 501st device to leave
// pushes out the one that left longest ago, a device that leaves again
// moves to the newest place, and a device keeps at most two keys, which
// refuse every key as more would.
TEST(DepartedDevices, BoundedAsTheDepartedList) {
  DepartedDevices departed;
  auto uid = [](size_t n) { return "u" + std::to_string(n); };
  for (size_t n = 0; n < DepartedDevices::kMaxDevices; ++n) {
    departed.Track(Record(uid(n), 1, 1, "k", "hw"));
  }
  departed.Track(Record(uid(0), 1, 2, "k", "hw"));  // left again: newest now
  departed.Track(Record("new", 1, 1, "k", "hw"));
  EXPECT_EQ(departed.size(), DepartedDevices::kMaxDevices);
  EXPECT_THROW(departed.Check(UserID(uid(0)), "hw", "other"), InternalError);
  EXPECT_THROW(departed.Check(UserID("new"), "hw", "other"), InternalError);
  EXPECT_NO_THROW(departed.Check(UserID(uid(1)), "hw", "other"));  // forgotten
  EXPECT_THROW(departed.Check(UserID(uid(2)), "hw", "other"), InternalError);

  for (int i = 0; i < 50; ++i) departed.Track(Record("many", 1, i, "k" + std::to_string(i), "hw"));
  EXPECT_EQ(departed.size(), DepartedDevices::kMaxDevices);
  for (const char* key : {"k0", "k1", "k49"}) {
    EXPECT_THROW(departed.Check(UserID("many"), "hw", key), InternalError) << key;
  }
}

// The user index forgets the participants the states no longer list, once
// it holds more than the departed list's bound of them.
TEST(Membership, UserIndexIsBoundedAsTheDepartedList) {
  Membership m;
  m.current()->addKeyedParticipant(Record("keyed", 1, 1), &m.users());
  m.getNext().kickParticipant(Record("kicked", 2, 1), &m.users());
  const size_t bound = State::kPastLimit;
  // Each departure is listed until bound newer ones push it out of `left`.
  for (size_t n = 0; n < 2 * bound; ++n) {
    m.current()->removeParticipant(Record("gone" + std::to_string(n), 3, n), &m.users());
    m.TrimUsers();
  }
  EXPECT_EQ(m.users().size(), 2 * bound + 2);  // bound unlisted: not trimmed yet
  m.current()->removeParticipant(Record("last", 3, 2 * bound), &m.users());
  m.TrimUsers();
  EXPECT_EQ(m.users().size(), bound + 2);
  for (const auto& r : m.current()->left) EXPECT_EQ(m.users().at(r.ToMapKey()), r.get_uid());
  EXPECT_EQ(m.users().at(Record("keyed", 1, 1).ToMapKey()), UserID("keyed"));
  EXPECT_EQ(m.users().at(Record("kicked", 2, 1).ToMapKey()), UserID("kicked"));
  EXPECT_EQ(m.users().count(Record("gone0", 3, 0).ToMapKey()), 0u);
}

}  // namespace
}  // namespace lpl
}  // namespace halcyx
