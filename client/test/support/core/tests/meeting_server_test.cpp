// The meeting server behind the fake hosts: meeting values with
// compare-and-set and echoes, the bulletin board with private posts, and the
// roster events. No engine runs: the tests read what the participants'
// notice queues received.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/core/test_host.h"

namespace halcyx {
namespace test {
namespace {

using Bytes = std::vector<uint8_t>;

// described drains a queue into the journal lines of its notices.
std::vector<std::string> described(Participant& p) {
  // Taking the notices empties the queue, so a second call gives only what arrived since the
  // first. Tests also call this and ignore the result, to throw away notices that their set-up
  // caused.
  std::vector<std::string> out;
  for (const auto& n : p.Notices().TakeAll()) out.push_back(n.Describe());
  return out;
}

// Two participants, a and b, are in the roster of m1 with empty queues when a test body starts.
// Tests can therefore compare whole notice lists instead of searching them.
class MeetingServerTest : public ::testing::Test {
 protected:
  // The empty EngineFactory is what keeps engines out, so notices stay in the queues until a test
  // takes them.
  MeetingServerTest()
      : host_(TestHost::Options{EngineFactory{}, {}, std::chrono::microseconds(500), false, true}),
        a_(host_.Add("a")),
        b_(host_.Add("b")),
        desc_(TestHost::Meeting("m1")) {
    // a joins before b, which fixes the roster order that later joiners are told. The joins
    // themselves queue notices, so both queues are drained once both are in.
    a_.Join(desc_);
    b_.Join(desc_);
    described(a_);
    described(b_);
  }

  // Members are initialised in declaration order, and the two references below come from
  // host_.Add, so host_ has to stay declared before them.
  TestHost host_;
  Participant& a_;
  Participant& b_;
  const MeetingDesc desc_;
};

// Each row seeds the key straight on the server, lets a act through its own app interface, then
// checks the stored bytes and both queues. A refused or empty operation must leave the value alone
// and stay silent.
TEST_F(MeetingServerTest, WritesStoreAndEchoToEveryParticipant) {
  enum class Op { kSet, kCompareAndSet, kDelete };
  struct Case {
    const char* name;
    // nullopt leaves the key deleted before the operation.
    std::optional<Bytes> before;
    Op op;
    Bytes value;
    // Only the kCompareAndSet rows pass this on; the other rows leave it empty.
    Bytes expected;
    std::optional<Bytes> after;
    const char* echo;  // the notice each participant gets, "" for none
  };
  const Case cases[] = {
      {"plain write, nothing stored",
       std::nullopt,
       Op::kSet,
       {0x01, 0xaa},
       {},
       Bytes{0x01, 0xaa},
       "OnMeetingValueChanged(m1,k,01aa)"},
      {"plain write over a value",
       Bytes{0x01, 0xbb},
       Op::kSet,
       {0x01, 0xaa},
       {},
       Bytes{0x01, 0xaa},
       "OnMeetingValueChanged(m1,k,01aa)"},
      {"compare-and-set, expected matches",
       Bytes{0x01, 0xbb},
       Op::kCompareAndSet,
       {0x01, 0xaa},
       {0x01, 0xbb},
       Bytes{0x01, 0xaa},
       "OnMeetingValueChanged(m1,k,01aa)"},
      {"compare-and-set, expected differs",
       Bytes{0x01, 0xbb},
       Op::kCompareAndSet,
       {0x01, 0xaa},
       {0x01, 0xcc},
       Bytes{0x01, 0xbb},
       ""},
      {"compare-and-set, expected differs only in the version byte",
       Bytes{0x01, 0xbb},
       Op::kCompareAndSet,
       {0x01, 0xaa},
       {0x02, 0xbb},
       Bytes{0x01, 0xbb},
       ""},
      {"compare-and-set, nothing stored",
       std::nullopt,
       Op::kCompareAndSet,
       {0x01, 0xaa},
       {0x01, 0xbb},
       std::nullopt,
       ""},
      {"delete a value",
       Bytes{0x01, 0xbb},
       Op::kDelete,
       {},
       {},
       std::nullopt,
       "OnMeetingValueDeleted(m1,k)"},
      {"delete nothing", std::nullopt, Op::kDelete, {}, {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share the key, so the value left by the previous row has to go first. Otherwise a row
    // with nothing stored would start with 01aa from an earlier write.
    host_.Server().Delete(desc_, "k");
    if (c.before) host_.Server().Set(desc_, "k", *c.before);
    // The seeding is echoed as well: in the second row, deleting the leftover 01aa and setting
    // 01bb both queue notices. Draining here, after the seeding and before the operation, leaves
    // only the operation's own echo to compare.
    described(a_);
    described(b_);

    switch (c.op) {
      case Op::kSet:
        a_.App().SetMeetingValue(desc_, "k", c.value);
        break;
      case Op::kCompareAndSet:
        // The extra argument makes the write conditional on the whole stored value. With 01bb
        // stored, an expected 02bb is refused although only the first byte differs.
        a_.App().SetMeetingValue(desc_, "k", c.value, c.expected);
        break;
      case Op::kDelete:
        a_.App().DeleteMeetingValue(desc_, "k");
        break;
    }

    // Stored answers empty bytes for a missing key, so nullopt is turned into empty bytes for the
    // comparison.
    EXPECT_EQ(host_.Server().Stored("m1", "k"), c.after.value_or(Bytes()));
    // An empty echo has to become an empty list; a list holding one empty string would not equal a
    // drained, silent queue.
    const std::vector<std::string> echo =
        std::string(c.echo).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.echo};
    // The writer is checked too, because it hears of its own write through the same echo as the
    // others.
    EXPECT_EQ(described(a_), echo) << "writer";
    EXPECT_EQ(described(b_), echo) << "other participant";
  }
}

// The keys are stored as x, y but asked for as y, none, x. The answer 0122, empty, 0111 can only
// come from following the request, with a missing key keeping its place.
TEST_F(MeetingServerTest, ReadsAnswerInKeyOrderWithEmptyForMissing) {
  host_.Server().Set(desc_, "x", {0x01, 0x11});
  host_.Server().Set(desc_, "y", {0x01, 0x22});
  EXPECT_EQ(b_.App().GetMeetingValues(desc_, {"y", "none", "x"}),
            (std::vector<Bytes>{{0x01, 0x22}, {}, {0x01, 0x11}}));
  EXPECT_EQ(b_.App().GetMeetingValue(desc_, "none"), Bytes());
  // x is stored in m1 only. A meeting without values still answers one empty entry for each key
  // asked.
  EXPECT_EQ(b_.App().GetMeetingValues(TestHost::Meeting("other"), {"x"}), std::vector<Bytes>{{}});
  // The journal holds b's reads in call order, with the keys of one read joined by a bar. The two
  // Set calls above went directly to the server and so do not show up here.
  EXPECT_EQ(host_.Journal().Calls("b"),
            (std::vector<std::string>{"GetMeetingValues(m1,y|none|x)", "GetMeetingValue(m1,none)",
                                      "GetMeetingValues(other,x)"}));
}

TEST_F(MeetingServerTest, ValuesAreKeptPerMeeting) {
  const MeetingDesc m2 = TestHost::Meeting("m2");
  // a has joined m1 only, so this also shows that a write does not need the writer to be in the
  // meeting's roster.
  a_.App().SetMeetingValue(m2, "k", {0x01, 0x02});
  EXPECT_EQ(host_.Server().Stored("m2", "k"), (Bytes{0x01, 0x02}));
  // The same key in m1 stays empty, so the store must tell values apart by meeting as well as by
  // key.
  EXPECT_EQ(host_.Server().Stored("m1", "k"), Bytes());
  // Nobody is in m2's roster, so nobody hears of it.
  EXPECT_TRUE(described(a_).empty());
}

// Adds a third participant and five posts to the base fixture. The posts stay in the queues on
// purpose, for the echo test to read.
class BoardTest : public MeetingServerTest {
 protected:
  // The base constructor has already joined a and b, so c's join queues notices for them too. All
  // three queues are drained before the first post, which leaves nothing but post echoes.
  BoardTest() : c_(host_.Add("c")) {
    c_.Join(desc_);
    described(a_);
    described(b_);
    described(c_);
    // In post order: a public key pack by a, a private seed from b to c, a
    // public "ist" by c, a private seed from a to b, and a "pkp" by b.
    a_.App().PostPKP(desc_, a_.Record(), {0x01, 0xa1});
    // The last argument is the recipient, while the item itself carries the sender. Each payload's
    // second byte names the author and the author's post number, so b1 is b's first post; the
    // tables below rely on these being distinct.
    b_.App().PostToUser(desc_, BulletinBoardItem(b_.Record(), "seed", {0x01, 0xb1}), c_.Record());
    // BroadcastToBoard and the PostToBoard call below are expected to give the same kind of public
    // echo.
    c_.App().BroadcastToBoard(desc_, BulletinBoardItem(c_.Record(), "ist", {0x01, 0xc1}));
    a_.App().PostToUser(desc_, BulletinBoardItem(a_.Record(), "seed", {0x01, 0xa2}), b_.Record());
    b_.App().PostToBoard(desc_, BulletinBoardItem(b_.Record(), "pkp", {0x01, 0xb2}));
  }

  Participant& c_;
};

// The lists follow post order, and public posts also come back to their author. A private post
// does not: a lacks its own 01a2 and b lacks its own 01b1.
TEST_F(BoardTest, PublicPostsEchoToAllPrivatePostsOnlyToTheirTarget) {
  EXPECT_EQ(described(a_), (std::vector<std::string>{
                               "OnBulletinBoardPost(m1,hw-a,pkp,01a1)",
                               "OnBulletinBoardPost(m1,hw-c,ist,01c1)",
                               "OnBulletinBoardPost(m1,hw-b,pkp,01b2)",
                           }));
  EXPECT_EQ(described(b_), (std::vector<std::string>{
                               "OnBulletinBoardPost(m1,hw-a,pkp,01a1)",
                               "OnBulletinBoardPost(m1,hw-c,ist,01c1)",
                               "OnBulletinBoardPost(m1,hw-a,seed,01a2)",
                               "OnBulletinBoardPost(m1,hw-b,pkp,01b2)",
                           }));
  EXPECT_EQ(described(c_), (std::vector<std::string>{
                               "OnBulletinBoardPost(m1,hw-a,pkp,01a1)",
                               "OnBulletinBoardPost(m1,hw-b,seed,01b1)",
                               "OnBulletinBoardPost(m1,hw-c,ist,01c1)",
                               "OnBulletinBoardPost(m1,hw-b,pkp,01b2)",
                           }));
  // The server's own view of the board is unfiltered, so the two private posts count here along
  // with the three public ones.
  EXPECT_EQ(host_.Server().Board("m1").size(), 5u);
}

TEST_F(BoardTest, GetFromBoardFiltersByCategoryAuthorAndVisibility) {
  // The table rows hold pointers to these four locals, so they must be declared before the table
  // and outlive the loop.
  const std::string pkp = "pkp";
  const std::string seed = "seed";
  const MeetingParticipant a = a_.Record();
  const MeetingParticipant b = b_.Record();
  struct Case {
    const char* name;
    Participant* reader;
    // A null category or author means no restriction; visibility to the reader still applies.
    const std::string* category;
    const MeetingParticipant* author;
    std::vector<uint8_t> payloads;  // the second byte of each item, in order
  };
  // Filters narrow what the reader may see and do not widen it. c asking for a's posts gets a1 but
  // not a2, which went to b. b's own seed went to c, so b gets nothing back, and likewise a for
  // its seed to b.
  const Case cases[] = {
      {"everything a may see", &a_, nullptr, nullptr, {0xa1, 0xc1, 0xb2}},
      {"everything b may see", &b_, nullptr, nullptr, {0xa1, 0xc1, 0xa2, 0xb2}},
      {"everything c may see", &c_, nullptr, nullptr, {0xa1, 0xb1, 0xc1, 0xb2}},
      {"pkp for anyone", &c_, &pkp, nullptr, {0xa1, 0xb2}},
      {"pkp by b", &a_, &pkp, &b, {0xb2}},
      {"anything by a, read by b", &b_, nullptr, &a, {0xa1, 0xa2}},
      {"anything by a, read by c", &c_, nullptr, &a, {0xa1}},
      {"seeds read by c", &c_, &seed, nullptr, {0xb1}},
      {"seeds read by their author b", &b_, &seed, &b, {}},
      {"a category nobody posted", &a_, &seed, &a, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BulletinBoardFilter filter;
    filter.category = c.category;
    filter.sender = c.author;
    std::vector<uint8_t> got;
    for (const auto& item : c.reader->App().GetFromBoard(desc_, filter)) {
      // Checked before the index below. ASSERT leaves the whole test, so the remaining rows do not
      // run after a failure.
      ASSERT_EQ(item.payload.size(), 2u);
      got.push_back(item.payload[1]);
    }
    EXPECT_EQ(got, c.payloads);
  }
}

TEST_F(MeetingServerTest, JoinerLearnsTheMeetingAndTheOthersLearnOfIt) {
  // Leader and lock are set before c joins, so c can only learn them from what the join sends. The
  // notices a and b get from this are drained below.
  host_.Server().SetLeader("m1", a_.Record());
  host_.Server().SetLocked("m1", true);
  described(a_);
  described(b_);

  Participant& c = host_.Add("c");
  // The role bits differ from the 0x1 that a default Join gives, so the role checks at the end can
  // tell the two apart.
  ASSERT_TRUE(c.Join(desc_, 0x2));
  // The refused second join must also be silent: the exact lists below would show an extra notice
  // on any of the three queues.
  EXPECT_FALSE(c.Join(desc_)) << "already in the roster";
  // The order is fixed: the joiner's own JoinMeeting, the others in roster order, the lock state,
  // the leader, then the two board categories. The ready notices come even though nothing was
  // posted in this test.
  EXPECT_EQ(described(c), (std::vector<std::string>{
                              "JoinMeeting(m1,hw-c)",
                              "OnParticipantJoin(m1,hw-a)",
                              "OnParticipantJoin(m1,hw-b)",
                              "SyncMeetingLockServerState(m1,true)",
                              "SetLeader(m1,hw-a)",
                              "OnBulletinBoardItemsReady(m1,pkp)",
                              "OnBulletinBoardItemsReady(m1,ist)",
                          }));
  EXPECT_EQ(described(a_), std::vector<std::string>{"OnParticipantJoin(m1,hw-c)"});
  EXPECT_EQ(described(b_), std::vector<std::string>{"OnParticipantJoin(m1,hw-c)"});
  EXPECT_EQ(c.App().GetParticipantRoles(desc_, c.Record()).GetRaw(), 0x2u);
  EXPECT_EQ(c.App().GetParticipantRoles(desc_, a_.Record()).GetRaw(), 0x1u);
}

TEST_F(MeetingServerTest, RosterEventsReachEveryParticipant) {
  host_.Server().SetLeader("m1", b_.Record());
  ASSERT_TRUE(a_.UpdateProfile("m1", "Alice"));
  host_.Server().SetLocked("m1", true);
  // The role change has no line in either list below, so it is expected to queue no notice.
  ASSERT_TRUE(host_.Server().SetRoles("m1", b_.Record(), 0x3));
  // The leaver gets LeaveMeeting while those who stay get OnParticipantLeave, with the reason
  // given here as its last field.
  ASSERT_TRUE(b_.Leave("m1", 0));
  EXPECT_FALSE(b_.Leave("m1", 0)) << "not in the roster any more";

  EXPECT_EQ(described(a_), (std::vector<std::string>{
                               "SetLeader(m1,hw-b)",
                               "OnParticipantProfileUpdate(m1,hw-a,Alice)",
                               "SyncMeetingLockServerState(m1,true)",
                               "OnParticipantLeave(m1,hw-b,0)",
                           }));
  EXPECT_EQ(described(b_), (std::vector<std::string>{
                               "SetLeader(m1,hw-b)",
                               "OnParticipantProfileUpdate(m1,hw-a,Alice)",
                               "SyncMeetingLockServerState(m1,true)",
                               "LeaveMeeting(m1)",
                           }));
  // The leader entry goes with its holder, and a's list above shows that no SetLeader notice
  // announces it.
  EXPECT_FALSE(host_.Server().Leader("m1").has_value()) << "the leader left";
  EXPECT_EQ(a_.App().GetParticipantRoles(desc_, b_.Record()).GetRaw(), 0u) << "b left";
  // The size has to hold before element 0 is read. The entry left is a's, and it carries the name
  // from the profile update.
  ASSERT_EQ(host_.Server().Roster("m1").size(), 1u);
  EXPECT_EQ(host_.Server().Roster("m1")[0].participant.profile.un, "Alice");
}

}  // namespace
}  // namespace test
}  // namespace halcyx
