/*
 * Unit tests for the indexed participant list, for the State that sorts records into `keyed`,
 * `left` and `kicked`, and for its text dumps. Records come from test::Record, whose first
 * argument is the user ID and whose last is the display name. Tests give a repeated key a new
 * display name, so Names shows both the order and which version of a record survived. Each test
 * builds its own lists and states, so nothing carries over between them. Totals are checked apart
 * from list sizes, because a record can leave a list while its total stays.
 */
#include "lpl/state.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lpl/test_records.h"

namespace halcyx {
namespace lpl {
namespace {

using test::Record;

// Names is the display names of a list's records, front to back.
template <typename List>
std::vector<std::string> Names(const List& list) {
  std::vector<std::string> names;
  for (const auto& record : list) names.push_back(record.get_participant().profile.un);
  return names;
}

// Uqids is the uqids of a list's records, front to back.
template <typename List>
std::vector<uint64_t> Uqids(const List& list) {
  std::vector<uint64_t> uqids;
  for (const auto& record : list) uqids.push_back(record.get_participant().uqid);
  return uqids;
}

TEST(IndexedParticipantList, KeepsOrderMergesInPlaceAndIndexesEveryRecord) {
  ParticipantsByMapKey list;
  // The map key leaves the display name out, so the digit in "a1" or "b2" only tells which insert
  // a stored record came from.
  list.insertOrMergeBack(Record("a", 1, 1, "", "hw", "a1"), mergeParticipantUserWhole);
  list.insertOrMergeBack(Record("b", 2, 1, "", "hw", "b1"), mergeParticipantUserWhole);
  list.insertOrMergeFront(Record("c", 3, 1, "", "hw", "c1"), mergeParticipantUserWhole);
  // A known key merges where it stands, from either end.
  list.insertOrMergeFront(Record("b", 2, 1, "", "hw", "b2"), mergeParticipantUserWhole);
  list.insertOrMergeBack(Record("c", 3, 1, "", "hw", "c2"), mergeParticipantUserWhole);
  // The three new keys give c1, a1, b1. The later inserts of b and c then change names only,
  // although each comes in at the opposite end from where its record stands.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"c2", "a1", "b2"}));
  // The same u under another uqid is another key.
  EXPECT_FALSE(list.contains(Record("a", 1, 2).ToMapKey()));

  // Erasing through an iterator returns the following record and must also drop the key from the
  // index, which the contains check below confirms.
  auto next = list.erase(list.begin());
  EXPECT_EQ(next->get_participant().profile.un, "a1");
  EXPECT_FALSE(list.contains(Record("c", 3, 1).ToMapKey()));
  list.erase(Record("x", 9, 9).ToMapKey());  // absent: nothing
  list.popBack();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a1"}));
  EXPECT_FALSE(list.contains(Record("b", 2, 1).ToMapKey()));
  list.popFront();
  list.popFront();  // empty: nothing
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(list.contains(Record("a", 1, 1).ToMapKey()));
}

TEST(IndexedParticipantList, CopyHasItsOwnIndex) {
  ParticipantsByMapKey original;
  original.insertOrMergeBack(Record("a", 1, 1, "", "hw", "a"), mergeParticipantUserWhole);
  original.insertOrMergeBack(Record("b", 2, 1, "", "hw", "b"), mergeParticipantUserWhole);
  ParticipantsByMapKey copy = original;
  copy.erase(Record("a", 1, 1).ToMapKey());
  // This merge goes through the copied index. If that index still pointed at the original's
  // records, the original's "b" would be renamed and the copy would keep its old name.
  copy.insertOrMergeBack(Record("b", 2, 1, "", "hw", "b2"), mergeParticipantUserWhole);
  EXPECT_EQ(Names(original), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Names(copy), (std::vector<std::string>{"b2"}));
  ParticipantsByMapKey assigned;
  assigned = copy;
  // Emptying the source after the assignment shows whether `assigned` owns both its records and
  // its index.
  copy.popFront();
  EXPECT_TRUE(assigned.contains(Record("b", 2, 1).ToMapKey()));
  EXPECT_EQ(Names(assigned), (std::vector<std::string>{"b2"}));
}

TEST(State, ReadmissionLeavesLeftAndRepeatedDepartureCountsOnce) {
  State state;
  UserIndex users;
  state.addKeyedParticipant(Record("a", 1, 1), &users);
  state.addKeyedParticipant(Record("b", 2, 1), &users);
  state.removeParticipant(Record("a", 1, 1), &users);
  state.removeParticipant(Record("b", 2, 1), &users);
  EXPECT_EQ(state.keyed.size(), 0u);
  EXPECT_EQ(state.total_left, 2u);

  // A second departure of "a" moves it to the back without counting.
  state.removeParticipant(Record("a", 1, 1, "", "hw", "again"), &users);
  EXPECT_EQ(Uqids(state.left).size(), 2u);
  // The order was a, b. The repeated departure takes "a" from the front and puts it at the back
  // with its new name, so "b" now leads.
  EXPECT_EQ(Names(state.left), (std::vector<std::string>{"", "again"}));
  EXPECT_EQ(state.total_left, 2u);

  // Coming back takes "b" out of left; the total stays.
  state.addKeyedParticipant(Record("b", 2, 1), &users);
  EXPECT_TRUE(state.isKeyed(Record("b", 2, 1)));
  EXPECT_FALSE(state.isLeft(Record("b", 2, 1)));
  EXPECT_EQ(state.total_left, 2u);
  // The user index keeps its entry for "a", who has departed, and still has one entry per map key
  // after "b" was removed and added again.
  EXPECT_EQ(users.at(Record("a", 1, 1).ToMapKey()), UserID("a"));
  EXPECT_EQ(users.size(), 2u);
}

// A chain update hands its records over to be moved in; the list and the
// user index must come out as they do from copies, the key taken before the
// record is moved from.
TEST(State, AddingAMovedRecordMatchesAddingACopy) {
  State copied;
  State moved;
  UserIndex copied_users;
  UserIndex moved_users;
  const ParticipantInfoUser steps[] = {
      Record("a", 1, 1, "", "hw", "first"),
      Record("b", 2, 1, "", "hw", "second"),
      // Already keyed: replaced whole where it stands.
      Record("a", 1, 1, "", "hw", "renamed"),
      // Back from `left`.
      Record("c", 3, 1, "", "hw", "back"),
  };
  // "c" departs first in both states, so the last step exercises the path from `left` back to
  // `keyed` and both totals start at 1.
  copied.removeParticipant(Record("c", 3, 1), &copied_users);
  moved.removeParticipant(Record("c", 3, 1), &moved_users);
  for (const ParticipantInfoUser& step : steps) {
    copied.addKeyedParticipant(step, &copied_users);
    // A fresh copy is moved on each pass: `steps` is const and is read again below, and moving
    // from a const record would only copy it.
    ParticipantInfoUser given = step;
    moved.addKeyedParticipant(std::move(given), &moved_users);
  }
  const std::vector<std::string> names = {"renamed", "second", "back"};
  EXPECT_EQ(Names(copied.keyed), names);
  EXPECT_EQ(Names(moved.keyed), names);
  for (const ParticipantInfoUser& step : steps) {
    SCOPED_TRACE(step.get_participant().profile.un);
    EXPECT_TRUE(moved.isKeyed(step));
    EXPECT_FALSE(moved.isLeft(step));
    EXPECT_EQ(moved.keyed.find(step.ToMapKey())->get_participant().profile.un,
              copied.keyed.find(step.ToMapKey())->get_participant().profile.un);
  }
  EXPECT_EQ(moved.total_left, copied.total_left);
  EXPECT_EQ(moved_users, copied_users);
  // Four steps yield three entries, because both "a" steps share one map key.
  EXPECT_EQ(moved_users.size(), 3u);
}

TEST(State, LeftAndKickedAreBoundedHistories) {
  State state;
  // One user under 501 different uqids makes 501 separate keys, so no departure replaces another.
  // The null user index is accepted here.
  for (uint64_t i = 0; i < 501; ++i) state.removeParticipant(Record("u", 1, i), nullptr);
  EXPECT_EQ(state.left.size(), 500u);
  EXPECT_EQ(state.total_left, 501u);
  EXPECT_EQ(state.left.begin()->get_participant().uqid, 1u);  // uqid 0 fell out
  EXPECT_FALSE(state.isLeft(Record("u", 1, 0)));

  for (uint64_t i = 0; i < 500; ++i) {
    state.kickParticipant(Record("k" + std::to_string(i), 2, i), nullptr);
  }
  // After 500 kicks, k1 to k499 remain. New kicks go to the front, so the oldest, k0, drops off
  // the back, whereas `left` grows at the back and loses its front.
  EXPECT_EQ(state.kicked.size(), 499u);
  EXPECT_EQ(state.total_kicked, 500u);
  EXPECT_EQ(state.kicked.begin()->get_uid(), UserID("k499"));  // most recent first
  EXPECT_FALSE(state.isKicked(Record("k0", 2, 0)));
  EXPECT_TRUE(state.isKicked(Record("k1", 2, 1)));
}

TEST(State, KickReachesTheUserOnEveryDeviceAndIsCountedOnce) {
  State state;
  UserIndex users;
  state.addKeyedParticipant(Record("a", 1, 1, "", "phone"), &users);
  state.removeParticipant(Record("a", 1, 2, "", "laptop"), &users);
  // The reason picks the destination: Kicked puts the user in `kicked`, while Left, used for "b"
  // below, files the record in `left`.
  state.removeParticipant(Record("a", 1, 1, "", "phone", "first"), ParticipantLeftReasonKicked,
                          users);
  state.removeParticipant(Record("a", 1, 2, "", "laptop", "second"), ParticipantLeftReasonKicked,
                          users);
  EXPECT_EQ(state.keyed.size(), 0u);
  // The first kick left the laptop join in `left`; the second kick of the
  // same user takes it out but keeps the stored record.
  EXPECT_EQ(state.left.size(), 0u);
  EXPECT_EQ(Names(state.kicked), (std::vector<std::string>{"first"}));
  EXPECT_EQ(state.total_kicked, 1u);
  // A kick is matched by user ID: this record differs from the stored one in u, uqid and device,
  // yet it counts as kicked.
  EXPECT_TRUE(state.isKicked(Record("a", 7, 9, "", "other")));

  state.removeParticipant(Record("b", 2, 1), ParticipantLeftReasonLeft, users);
  EXPECT_TRUE(state.isLeft(Record("b", 2, 1)));
  EXPECT_EQ(users.at(Record("b", 2, 1).ToMapKey()), UserID("b"));
}

TEST(State, ExistingParticipantIsAKeyOrTheSameDeviceUnderAnotherUqid) {
  State state;
  state.addKeyedParticipant(Record("a", 1, 1, "key-a", "hw"), nullptr);
  state.removeParticipant(Record("b", 2, 1, "key-b", "hw"), nullptr);
  struct Case {
    const char* what;
    ParticipantInfoUser p;
    bool existing;
  };
  // The device cases need both u and the device key to match. With u 1 and "key-a", uqid 5 is
  // still the keyed "a", but "key-b" under u 3 matches nobody. A map key alone is enough in
  // `keyed` but not in `left`, where u 2 with uqid 1 and another device key is not existing.
  const Case cases[] = {
      {"keyed map key", Record("a", 1, 1, "other", "hw"), true},
      {"keyed device, new uqid", Record("a", 1, 5, "key-a", "hw"), true},
      {"left device, new uqid", Record("b", 2, 5, "key-b", "hw"), true},
      {"left map key, other device", Record("b", 2, 1, "other", "hw"), false},
      {"same uqid and device key, other u", Record("b", 3, 1, "key-b", "hw"), false},
      {"newcomer", Record("c", 4, 1, "key-c", "hw"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(state.existingParticipant(c.p), c.existing) << c.what;
}

TEST(State, PrintfAndResetFails) {
  State state;
  state.t = 7;
  state.v = 3;
  state.mk_seqno = 257;
  state.addKeyedParticipant(Record("a", 1, 1), nullptr);
  state.removeParticipant(Record("b", 2, 1), nullptr);
  // mk_seqno is decimal here, while StateToString writes it as eight hex digits.
  EXPECT_EQ(state.printf(), "t=7 v=3 mk_seqno=257 keyed=1 left=1 kicked=0");
  EXPECT_EQ(state.participant_size(), 2u);

  state.hb_fails = 3;
  state.hb_fail_msg = "x";
  state.hb_last_fail_msg = "y";
  state.hb_fail_reasons = {4, 5};
  state.hb_fatal = true;
  // The argument becomes the new hb_fail_since, while the count, messages, reasons and fatal flag
  // are all cleared.
  state.reset_fails(99);
  EXPECT_EQ(state.hb_fails, 0);
  EXPECT_TRUE(state.hb_fail_msg.empty());
  EXPECT_TRUE(state.hb_last_fail_msg.empty());
  EXPECT_TRUE(state.hb_fail_reasons.empty());
  EXPECT_FALSE(state.hb_fatal);
  EXPECT_EQ(state.hb_fail_since, 99);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(StateToString, HeaderLinesAndNull) {
  EXPECT_EQ(StateToString("P", nullptr), "P  <nullptr>\n");
  State state;
  state.t = 1;
  state.v = 2;
  state.mk_seqno = 0x1ab;
  state.is_locked = true;
  state.hb_fails = 1;
  state.hb_fail_msg = "m";
  state.hb_last_fail_msg = "l";
  state.kickParticipant(Record("k", 3, 1), nullptr);
  // An equal record supplies the expected last line, so this test fixes where the record is
  // printed and its indentation, not the format of printf_short.
  const ParticipantInfoUser kicked = Record("k", 3, 1);
  EXPECT_EQ(StateToString("P", &state),
            "P  t:           1\n"
            "P  v:           2\n"
            "P  mk_seqno:    0x000001ab\n"
            "P  is_locked:   1\n"
            "P  hb_fails:    1\n"
            "P  hb_fail_msg: m\n"
            "P  hb_last_fail_msg: l\n"
            "P  total_left: 0\n"
            "P  total_kicked: 1\n"
            "P  keyed:\n"
            "P  left: (0 total)\n"
            "P  kicked: (1 total)\n"
            "P    " + kicked.printf_short() + "\n");
}

TEST(StateToString, KeyedAndLeftStopAfter52Records) {
  struct Case {
    uint64_t keyed;
    uint64_t left;
    // Expected record lines from `keyed` and `left` only; the 60 kicked records are added in the
    // check.
    size_t printed;
    const char* omission;
  };
  // The limit itself, 52, prints without an omission line. One more gives 53 - 52 = 1 omitted, and
  // 60 in `left` gives 60 - 52 = 8.
  const Case cases[] = {
      {52, 0, 52, nullptr},
      {53, 0, 52, "X        ... omitting 1 remaining users\n"},
      {0, 60, 52, "X        ... omitting 8 remaining users\n"},
  };
  for (const auto& c : cases) {
    State state;
    for (uint64_t i = 0; i < c.keyed; ++i) state.addKeyedParticipant(Record("a", 1, i), nullptr);
    for (uint64_t i = 0; i < c.left; ++i) state.removeParticipant(Record("b", 2, i), nullptr);
    for (uint64_t i = 0; i < 60; ++i) {
      state.kickParticipant(Record("k" + std::to_string(i), 3, i), nullptr);
    }
    const std::string text = StateToString("X", &state);
    // Kicked records are not cut, so each case prints 52 + 60 = 112 record lines.
    EXPECT_EQ(Count(text, "X    ParticipantInfoUser["), c.printed + 60) << c.keyed << "/" << c.left;
    // At most one omission line may appear, which also shows that the 60 kicked records add none.
    EXPECT_EQ(Count(text, "omitting"), c.omission ? 1u : 0u);
    if (c.omission) {
      EXPECT_NE(text.find(c.omission), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace lpl
}  // namespace halcyx
