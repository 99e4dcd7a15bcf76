// The journal's own bookkeeping: entries let go by Forget leave no gap and
// no repeat in the sequence, and the thread check still holds afterwards.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/core/call_journal.h"

namespace halcyx {
namespace test {
namespace {

TEST(CallJournalTest, ForgetDropsTheEntriesAndTheSequenceGoesOn) {
  MainThread main;
  CallJournal journal(&main);
  journal.Call("a", "SetMeetingValue", "SetMeetingValue(m1,k,01)");
  journal.Log("a", "line", LogLevel::kNormal);
  journal.Forget();
  EXPECT_TRUE(journal.Entries().empty());
  EXPECT_EQ(journal.Count("a", "SetMeetingValue"), 0u);

  journal.Error("b", "error");
  journal.Call("a", "GetMeetingValues", "GetMeetingValues(m1,k)");
  const std::vector<JournalEntry> entries = journal.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].seq, 3u);
  EXPECT_EQ(entries[1].seq, 4u);
  EXPECT_EQ(journal.Calls("a"), std::vector<std::string>{"GetMeetingValues(m1,k)"});

  journal.Forget();
  journal.Forget();  // nothing to let go: the sequence stays where it was
  journal.Log("a", "after", LogLevel::kNormal);
  ASSERT_EQ(journal.Entries().size(), 1u);
  EXPECT_EQ(journal.Entries()[0].seq, 5u);

  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      std::thread([&] { journal.Call("a", "OnKeyRotation", "OnKeyRotation(m1,3,4)"); }).join(),
      "a: host call OnKeyRotation came off the main thread");
  EXPECT_EQ(journal.Violations().size(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace halcyx
