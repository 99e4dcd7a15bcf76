/*
 * Checks both directions of the bridge between a host's meeting objects and the crypto library. In
 * the first half the library's calls go into VxObConfCrypto, which finds the session of the named
 * meeting by asking the host objects for their keys, and a shared CallJournal shows what reached
 * which host. In the second half the host's reports go into a session, and an EngineRecord shows
 * what reached the library double, whose answers, errors and exceptions come from an EngineScript.
 * SessionTest must have Start called before a session exists, and a test that starts twice must
 * first release the adapter and the engine hook. The last two tests use no library and the real
 * engine.
 */
#include "host_module/conf_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "host_module/conf_crypto.h"
#include "host_module/exports.h"
#include "host_module/type_bridge.h"
#include "support/core/call_journal.h"
#include "support/host_module/host_objects.h"
#include "support/host_module/recording_engine.h"
#include "support/host_module/values.h"

namespace VxObCryptoNS {
namespace {

using halcyx::BulletinBoardFilter;
using halcyx::BulletinBoardItem;
using halcyx::ErrorDesc;
using halcyx::InternalError;
using halcyx::MeetingDesc;
using halcyx::MeetingParticipant;
using halcyx::MeetingUserID;
using halcyx::protoBytesToBytes;
using halcyx::test::CallJournal;
using halcyx::test::EngineRecord;
using halcyx::test::EngineScript;
using halcyx::test::InstallRecordingEngines;
using halcyx::test::Error;
using halcyx::test::MainThread;
using halcyx::test::RecordingEngines;
using halcyx::test::ScopedEngineFactory;
using halcyx::test::TestHostSession;
using halcyx::test::TestStoreProvider;

// The texts are std::string and not C strings, so a case can put a zero byte inside a number or an
// id and see how the adapter treats it.
HostMeetingKey Key(const std::string& number, const std::string& mid, uint32_t type = 0) {
  HostMeetingKey key;
  key.meeting_number = CString(number);
  key.mid = CString(mid);
  key.type = type;
  return key;
}

// The type is cast without a range check, so that a case can also name a meeting type outside the
// known ones, such as 9.
MeetingDesc Desc(const std::string& number, const std::string& mid, int32_t type = 0) {
  MeetingDesc desc;
  desc.meeting_number = number;
  desc.mid = mid;
  desc.type = static_cast<halcyx::MeetingType>(type);
  return desc;
}

// The ids follow from the name, so an expectation can be read off it: "b" has the device id hw-b,
// which is what the journal and the record print, and the meeting user id mu-b. The uqid is 7 for
// each participant, so it tells no two of them apart.
MeetingParticipant Participant(const std::string& name) {
  MeetingParticipant p;
  p.u = MeetingUserID(protoBytesToBytes("mu-" + name));
  p.uqid = 7;
  p.hwid = "hw-" + name;
  p.profile.un = name;
  return p;
}

// The host's form is converted from the library's form, so both describe the same participant when
// a test uses one name on both sides.
HostParticipant HostPeer(const std::string& name) { return toHostParticipant(Participant(name)); }

// --- The adapter's side: finding the session of a meeting ----------------------------------

class SessionListTest : public ::testing::Test {
 protected:
  // The journal takes the address of main_, so main_ has to be declared first: members are built
  // in the order of their declaration.
  MainThread main_;
  CallJournal journal_{&main_};
  VxObConfCrypto adapter_;

  // AskedInOrder names the host objects asked for their meeting, in order.
  std::vector<std::string> AskedInOrder() const {
    // A lookup leaves one GetMeetingKey entry for each host it asks, so the names of these entries
    // are the path of the search. Calls of other names are left out.
    std::vector<std::string> who;
    for (const auto& e : journal_.Entries()) {
      if (e.name == "GetMeetingKey") who.push_back(e.who);
    }
    return who;
  }
};

TEST_F(SessionListTest, SessionsAreSearchedInCreationOrderAndRemovalKeepsTheOrder) {
  // The three meetings share their number and differ in the id alone, so a search for m3 has to
  // pass s1 and s2 before it ends.
  TestHostSession s1(&journal_, "s1", Key("n", "m1"));
  TestHostSession s2(&journal_, "s2", Key("n", "m2"));
  TestHostSession s3(&journal_, "s3", Key("n", "m3"));
  IVxObConfSession* first = adapter_.CreateSession(&s1);
  IVxObConfSession* middle = adapter_.CreateSession(&s2);
  // A null host object gives no session. It must not leave a place in the list either: the search
  // below goes from s2 straight on to s3.
  EXPECT_EQ(adapter_.CreateSession(nullptr), nullptr);
  IVxObConfSession* last = adapter_.CreateSession(&s3);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(middle, nullptr);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(static_cast<VxObConfSession*>(middle)->HostMeeting(), &s2);

  // findSession answers the host object and not the session, hence the comparison with &s3.
  EXPECT_EQ(adapter_.findSession(Desc("n", "m3")), &s3);
  EXPECT_EQ(AskedInOrder(), (std::vector<std::string>{"s1", "s2", "s3"}));

  // A session of another adapter is not in this list.
  VxObConfCrypto other;
  // This host names the same meeting as s2 but belongs to the other adapter. Removing its session
  // here, or removing null, must do nothing, and at the end m2 must not be found through it.
  TestHostSession foreign_host(&journal_, "foreign", Key("n", "m2"));
  IVxObConfSession* foreign = other.CreateSession(&foreign_host);
  adapter_.RemoveSession(foreign);
  adapter_.RemoveSession(nullptr);

  adapter_.RemoveSession(middle);
  // Drops the entries of the first search, so that the order read next belongs to the second one
  // alone.
  journal_.Forget();
  EXPECT_EQ(adapter_.findSession(Desc("n", "m3")), &s3);
  EXPECT_EQ(AskedInOrder(), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(adapter_.findSession(Desc("n", "m2")), nullptr);
}

TEST_F(SessionListTest, AMeetingThatNamesNothingFindsNoSessionAndAsksNoHost) {
  // Each host has the same empty text as the meeting searched for below, so a plain comparison
  // would match. The lookup has to refuse an empty number or id before it asks a host, which the
  // empty list of askers shows.
  TestHostSession nameless(&journal_, "s1", Key("", "m1"));
  TestHostSession midless(&journal_, "s2", Key("n", ""));
  adapter_.CreateSession(&nameless);
  adapter_.CreateSession(&midless);
  EXPECT_EQ(adapter_.findSession(Desc("", "m1")), nullptr);
  EXPECT_EQ(adapter_.findSession(Desc("n", "")), nullptr);
  EXPECT_TRUE(AskedInOrder().empty());
}

TEST_F(SessionListTest, TheFirstOfTwoSessionsWithOneMeetingWins) {
  TestHostSession s1(&journal_, "s1", Key("n", "m1"));
  TestHostSession s2(&journal_, "s2", Key("n", "m1"));
  adapter_.CreateSession(&s1);
  adapter_.CreateSession(&s2);
  // PostToBoard uses the same search. It ends at the first match, so s2 is not even asked for its
  // key, let alone given the item.
  adapter_.PostToBoard(Desc("n", "m1"), BulletinBoardItem(Participant("a"), "pkp", {0x01}));
  EXPECT_EQ(journal_.Count("s1", "PostToBoard"), 1u);
  EXPECT_EQ(journal_.Count("s2", "PostToBoard"), 0u);
  EXPECT_EQ(journal_.Count("s2", "GetMeetingKey"), 0u);
}

TEST_F(SessionListTest, NumberIdAndTypeMustAllMatch) {
  struct Case {
    HostMeetingKey host;
    MeetingDesc desc;
    bool found;
  };
  // Number and id are compared whole, so m1 does not match m10. A type counts as 1, as 2 or, for
  // other values, as 0, on both sides: 7 against 0 compares 0 with 0 and matches, while 1 against
  // 0 does not.
  const Case cases[] = {
      {Key("n", "m1", 1), Desc("n", "m1", 1), true},
      {Key("n", "m1", 1), Desc("n", "m1", 0), false},
      {Key("n", "m1", 2), Desc("n", "m1", 2), true},
      // The session hands a type outside 1 and 2 on as 0, and must find
      // itself again for the library's calls of that meeting.
      {Key("n", "m1", 7), Desc("n", "m1", 0), true},
      {Key("n", "m1", 0), Desc("n", "m1", 9), true},
      {Key("n", "m1"), Desc("n2", "m1"), false},
      {Key("n", "m1"), Desc("n", "m10"), false},
      // The session hands its texts on cut at their first zero byte, and
      // the library's calls for that meeting must still reach it.
      {Key("n", std::string("m\0x", 3)), Desc("n", "m"), true},
      {Key(std::string("n\0y", 3), "m1"), Desc("n", "m1"), true},
      {Key("n", std::string("m\0x", 3)), Desc("n", std::string("m\0x", 3)), true},
      {Key("n", std::string("m\0x", 3)), Desc("n", "mx"), false},
      // Cut to nothing, the meeting id names no meeting.
      {Key("n", std::string("\0m", 2)), Desc("n", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.meeting_number.str() + "/" + c.host.mid.str() + "/" +
                 std::to_string(c.host.type));
    // Each case gets its own adapter. With a shared one, a host of an earlier case could answer
    // the search first and hide the result of this one.
    VxObConfCrypto adapter;
    TestHostSession host(&journal_, "s", c.host);
    adapter.CreateSession(&host);
    EXPECT_EQ(adapter.findSession(c.desc) != nullptr, c.found);
  }
}

// --- The adapter's side: the library's calls for a meeting ----------------------------------

class SessionHostCallsTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so host_ and adapter_ can be used here although
  // they are declared below it.
  SessionHostCallsTest() { adapter_.CreateSession(&host_); }

  MainThread main_;
  CallJournal journal_{&main_};
  TestHostSession host_{&journal_, "m1-host", Key("n1", "m1")};
  VxObConfCrypto adapter_;
  // Names the same meeting as the key of host_, so calls made with it find the one session of the
  // fixture.
  const MeetingDesc desc_ = Desc("n1", "m1");

  // HostCalls are the host object's calls but its meeting-key answers.
  std::vector<std::string> HostCalls() const {
    // Finding the session makes the host answer its key, which would mix GetMeetingKey entries
    // into the calls a test compares. They are filtered out here.
    std::vector<std::string> calls;
    for (const auto& e : journal_.EntriesOf("m1-host")) {
      if (e.name != "GetMeetingKey") calls.push_back(e.text);
    }
    return calls;
  }
};

TEST_F(SessionHostCallsTest, TheLibrarysCallsReachTheMeetingsHostObjectConverted) {
  // The payload starts with a zero byte and must arrive as 00ff: it is binary data and is not cut
  // like the texts of a meeting key.
  const BulletinBoardItem item(Participant("a"), "pkp", {0x00, 0xff});
  adapter_.PostToBoard(desc_, item);
  adapter_.PostPKP(desc_, Participant("a"), {0x0a});
  adapter_.PostIST(desc_, Participant("a"), {0x0b});
  adapter_.BroadcastToBoard(desc_, item);
  adapter_.PostToUser(desc_, item, Participant("b"));
  adapter_.OnKeyRotation(desc_, 3, 99);
  adapter_.OnLeaderSecurityCodeChanged(desc_);
  adapter_.OnMeetingLockChanged(desc_, true);
  adapter_.OnMeetingAborted(desc_, "leader left");
  adapter_.OnParticipantRejected(desc_, Participant("c"));
  adapter_.OnIdentityAttestationPostResultForMeeting(desc_,
                                                     halcyx::IdentityAttestationPostResult{});
  adapter_.OnIdentityAttestationPostResultForMeeting(desc_, Error(1005, "no"));
  adapter_.SetMeetingValue(desc_, std::string("k\0y", 3), {0x00, 0x01});
  // The host's call has no place for an expected value, so what arrives is a plain
  // SetMeetingValue(m1,k2,02).
  adapter_.SetMeetingValue(desc_, "k2", {0x02}, {0x01});  // the expected value is dropped
  adapter_.SetMeetingValues(desc_, {{"a", {0x01}}, {"b", {}}});
  adapter_.DeleteMeetingValue(desc_, "k");
  adapter_.DeleteMeetingValues(desc_, {"a", "b"});
  // The list is compared as a whole, so order counts as well as content. Several library calls
  // share one host call: PostPKP and PostIST arrive as PostToBoard with the kinds pkp and ist, and
  // BroadcastToBoard arrives just like PostToBoard. The error 1005 reaches the host as 9/1005, its
  // own code first. The text with k\0y needs its length of 28 given, as a C string would end at
  // the zero byte.
  EXPECT_EQ(
      HostCalls(),
      (std::vector<std::string>{
          "PostToBoard(m1,pkp,00ff)", "PostToBoard(m1,pkp,0a)", "PostToBoard(m1,ist,0b)",
          "PostToBoard(m1,pkp,00ff)", "PostToUser(m1,pkp,00ff,hw-b)", "OnKeyRotation(m1,3,99)",
          "OnLeaderSecurityCodeChanged(m1)", "OnMeetingLockChanged(m1,1)",
          "OnMeetingAborted(m1,1,0,leader left)", "OnParticipantRejected(m1,hw-c)",
          "OnIdentityAttestationPosted(m1,ok)", "OnIdentityAttestationPosted(m1,error 9/1005)",
          std::string("SetMeetingValue(m1,k\0y,0001)", 28), "SetMeetingValue(m1,k2,02)",
          "SetMeetingValues(m1,a=01|b=)", "DeleteMeetingValue(m1,k)",
          "DeleteMeetingValues(m1,a|b)"}));
  EXPECT_EQ(host_.KeyRotations(), (std::vector<std::pair<uint32_t, uint64_t>>{{3, 99}}));
}

TEST_F(SessionHostCallsTest, ACallForAMeetingWithoutASessionReachesNoHost) {
  // Same number as the fixture's meeting but another id, so the host is asked for its key and then
  // passed over. The calls without a result are dropped, and the reads answer with empty lists or
  // unknown roles.
  const MeetingDesc elsewhere = Desc("n1", "m2");
  adapter_.PostToBoard(elsewhere, BulletinBoardItem(Participant("a"), "pkp", {0x01}));
  adapter_.OnMeetingAborted(elsewhere, "gone");
  adapter_.SetMeetingValue(elsewhere, "k", {0x01});
  EXPECT_TRUE(adapter_.GetMeetingValue(elsewhere, "k").empty());
  EXPECT_TRUE(adapter_.GetFromBoard(elsewhere, BulletinBoardFilter()).empty());
  EXPECT_TRUE(adapter_.GetParticipantRoles(elsewhere, Participant("a")).IsUnknown());
  EXPECT_TRUE(HostCalls().empty());
}

TEST_F(SessionHostCallsTest, TheParticipantListCarriesTheThreeListsOnly) {
  halcyx::ParticipantInfo info;
  halcyx::ParticipantInfoUserIdentity identity;
  // The library's status 5 reaches the host as 1, as checked below, so the status is mapped and
  // not copied as a number.
  identity.set_verification_status(static_cast<halcyx::ParticipantVerificationStatus>(5));
  info.keyed.emplace_back(halcyx::UserID("uid-a"), Participant("a"), "", "", false,
                          halcyx::HXDeviceID(), identity);
  info.left.emplace_back(halcyx::UserID("uid-b"), Participant("b"), "", "", false,
                         halcyx::HXDeviceID(), halcyx::ParticipantInfoUserIdentity());
  // own and is_locked are filled so that the test would notice them: the host's record and the
  // journal line must still show nothing but the keyed, left and kicked lists.
  info.own = info.keyed.front();
  info.is_locked = true;
  adapter_.OnParticipantInfoChanged(desc_, info);
  const std::vector<HostParticipantList> lists = host_.ParticipantLists();
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].keyed.size(), 1u);
  EXPECT_EQ(lists[0].keyed[0].uid.str(), "uid-a");
  EXPECT_EQ(lists[0].keyed[0].verification_status, 1u);
  ASSERT_EQ(lists[0].left.size(), 1u);
  EXPECT_EQ(lists[0].left[0].hwid.str(), "hw-b");
  EXPECT_TRUE(lists[0].kicked.empty());
  EXPECT_EQ(HostCalls().back(), "OnParticipantInfoChanged(m1,keyed=hw-a,left=hw-b,kicked=)");
}

TEST_F(SessionHostCallsTest, BoardReadsPassTheFilterAndComeBackInOrder) {
  const std::string kind = "pkp";
  const MeetingParticipant author = Participant("b");
  BulletinBoardFilter both;
  // The filter holds pointers, so kind and author must outlive the read. A filter that leaves both
  // unset restricts nothing, which the journal prints as a star for each.
  both.category = &kind;
  both.sender = &author;
  EXPECT_TRUE(adapter_.GetFromBoard(desc_, both).empty());  // the unbacked host holds nothing
  adapter_.GetFromBoard(desc_, BulletinBoardFilter());
  EXPECT_EQ(HostCalls(), (std::vector<std::string>{"ReadBoard(m1,pkp,hw-b)", "ReadBoard(m1,*,*)"}));
}

TEST_F(SessionHostCallsTest, SeveralValuesAreTakenOnlyWhenTheHostAnswersOnePerKey) {
  const std::vector<std::string> keys = {"a", "b", "c"};
  struct Case {
    const char* what;
    // Changes the list the host is about to answer, which by default has one value per key. Values
    // have no key of their own in these cases and are matched by position: v[2] becomes the value
    // of "c".
    TestHostSession::ValuesEdit edit;
    std::vector<std::vector<uint8_t>> expected;
  };
  // A list of the wrong length cannot be matched to the keys, so all of it is dropped, even the
  // "A" at the front. The caller still gets one empty value per key. With the right length a value
  // keeps its zero bytes: "\0A" becomes 00 41.
  const Case cases[] = {
      {"one per key, the second empty",
       [](std::vector<HostMeetingValue>& v) {
         v[0].value = CString(std::string("\0A", 2));
         v[2].value = "C";
       },
       {{0x00, 0x41}, {}, {0x43}}},
      {"one short",
       [](std::vector<HostMeetingValue>& v) {
         v[0].value = "A";
         v.pop_back();
       },
       {{}, {}, {}}},
      {"one too many",
       [](std::vector<HostMeetingValue>& v) {
         v[0].value = "A";
         v.push_back(HostMeetingValue());
       },
       {{}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.SetValuesEdit(c.edit);
    EXPECT_EQ(adapter_.GetMeetingValues(desc_, keys), c.expected);
  }
  // Without a session the answer is no list at all, not three empty values.
  EXPECT_TRUE(adapter_.GetMeetingValues(Desc("n1", "m2"), keys).empty());
}

TEST_F(SessionHostCallsTest, RolesAreTakenOnlyWhenTheHostSaysTheMaskIsValid) {
  struct Case {
    uint32_t status, mask;
    uint64_t roles;
  };
  // With status 0 the mask 5 is ignored and the roles are 0, while 1 and 2 both let the mask
  // through. The mask with its top bit set checks the widening to 64 bits: 0x80000001 must not be
  // sign-extended into the upper half.
  const Case cases[] = {
      {0, 0x5, 0},
      {1, 0x80000001u, 0x80000001ull},
      {2, 0xffffffffu, 0xffffffffull},
      {1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    host_.SetRolesAnswer(c.status, c.mask);
    EXPECT_EQ(adapter_.GetParticipantRoles(desc_, Participant("a")).GetRaw(), c.roles);
  }
}

// --- The session: host reports to the library --------------------------------------------

class SessionTest : public ::testing::Test {
 protected:
  // The recording engines have to be installed before the adapter is made, so that the library
  // behind it is the double that follows the script. What the set-up itself recorded is cleared at
  // the end, so a test's Lines hold its own calls. A failed ASSERT here leaves just this function,
  // not the test that called it.
  void Start(EngineScript script = EngineScript()) {
    InstallRecordingEngines(&hook_, std::move(script), record_);
    IVxObConfCrypto* conf = crypto_.GetConfCrypto();
    ASSERT_NE(conf, nullptr);
    conf->SetStoreProvider(&provider_);
    adapter_ = static_cast<VxObConfCrypto*>(conf);
    session_ = conf->CreateSession(&host_);
    ASSERT_NE(session_, nullptr);
    record_->Clear();
  }

  // LastError is the last error the provider heard; fails the test when
  // there was none.
  HostError LastError() const {
    // Calling back() on an empty vector is undefined, so with no error reported the test fails
    // here and goes on with a default HostError.
    const std::vector<HostError> errors = provider_.Errors();
    EXPECT_FALSE(errors.empty());
    return errors.empty() ? HostError() : errors.back();
  }

  MainThread main_;
  CallJournal journal_{&main_};
  TestStoreProvider provider_{&journal_, "host"};
  TestHostSession host_{&journal_, "m1-host", Key("n1", "m1")};
  std::shared_ptr<EngineRecord> record_ = std::make_shared<EngineRecord>();
  std::unique_ptr<ScopedEngineFactory> hook_;
  // Declared after the host, the provider, the record and the hook, and so destroyed before them:
  // the library goes while the objects it was given still exist.
  VxObCrypto crypto_;
  VxObConfCrypto* adapter_ = nullptr;
  IVxObConfSession* session_ = nullptr;
};

// The answer for an operation that could not be carried out. It has host code 1, library code 0
// and no text, which sets it apart from an error the library itself answered: that one carries a
// library code such as 1005 and a message.
template <typename V>
void ExpectUnavailable(const HostResult<V>& result) {
  EXPECT_EQ(result.flag, 0u);
  EXPECT_EQ(result.error.host_code, 1u);
  EXPECT_EQ(result.error.library_code, 0u);
  EXPECT_TRUE(result.error.message.empty());
  EXPECT_EQ(result.value, V{});
}

TEST_F(SessionTest, ReportsReachTheLibraryForTheHostsMeetingConverted) {
  Start();
  // Of this record, text_1 and uid reach the library, as the first two fields of the JoinMeeting
  // line. The other two are filled so that passing them on by mistake would show there.
  HostUserRecord user;
  user.text_1 = "hw-self";
  user.text_2 = "not passed";
  user.uid = "uid-self";
  user.text_4 = "not passed either";
  HostParticipant self;
  self.uqid = 5;
  self.hwid = "hw-self";
  // The meeting user id is binary and starts with a zero byte. It must arrive whole, as 006d75 in
  // hex, and not be cut to nothing.
  self.meeting_user_id = CString(std::string("\0mu", 3));
  self.user_name = "Ann";
  self.opt = 9;
  session_->JoinMeeting(user, self);
  session_->OnParticipantJoin(HostPeer("b"));
  HostParticipant renamed = HostPeer("b");
  renamed.user_name = "Bea";
  session_->OnParticipantProfileUpdate(renamed);
  session_->SetLeader(HostPeer("b"));
  session_->SetMeetingLock(true);
  session_->SyncMeetingLockServerState(false);
  HostBoardItem item;
  item.sender = HostPeer("b");
  item.kind = "pkp";
  item.payload = CString(std::string("\0\xff", 2));
  session_->OnBulletinBoardPost(item);
  // Goes through the sink interface, as a bulletin board would that knows the session by that base
  // alone. The report must carry the session's meeting all the same.
  static_cast<IVxObBulletinBoardSink*>(session_)->OnBulletinBoardItemsReady("ist");
  session_->LeaveMeeting();
  EXPECT_EQ(record_->Lines(),
            (std::vector<std::string>{
                "JoinMeeting(uid-self,hw-self,n1,m1,0,hw-self,006d75,5,Ann,9)",
                "OnParticipantJoin(m1,hw-b)", "OnParticipantProfileUpdate(m1,hw-b,Bea)",
                "SetLeader(m1,hw-b)", "SetMeetingLock(m1,true)",
                "SyncMeetingLockServerState(m1,false)", "OnBulletinBoardPost(m1,hw-b,pkp,00ff,0)",
                "OnBulletinBoardItemsReady(m1,ist)", "LeaveMeeting(m1)"}));
}

TEST_F(SessionTest, LeaveReasonsMapToTheLibrarysReasons) {
  Start();
  // Each pair is the host's reason and the library's. The two numberings differ: the host's 0 and
  // 1 both become 1, its 2 becomes 0, and 3 and the unlisted 7 become 2.
  const std::pair<uint32_t, int> cases[] = {{0, 1}, {1, 1}, {2, 0}, {3, 2}, {7, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    record_->Clear();
    session_->OnParticipantLeave(HostPeer("b"), c.first);
    EXPECT_EQ(record_->Lines(), (std::vector<std::string>{"OnParticipantLeave(m1,hw-b," +
                                                          std::to_string(c.second) + ")"}));
  }
}

TEST_F(SessionTest, MeetingValueChangesByKind) {
  Start();
  struct Case {
    uint32_t kind;
    CString value;
    std::string line;
  };
  const CString key(std::string("k\0y", 3));
  // Kind 2 alone is a deletion, and its value is not passed on. Kind 3 with an empty value stays a
  // change to an empty value, so an empty value must not be taken for a deletion. The key k\0y is
  // kept whole and appears as 6b0079.
  const Case cases[] = {
      {0, CString(std::string("\0v", 2)), "OnMeetingValueChanged(m1,6b0079,0076)"},
      {1, "v", "OnMeetingValueChanged(m1,6b0079,76)"},
      {3, CString(), "OnMeetingValueChanged(m1,6b0079,)"},
      {2, "ignored", "OnMeetingValueDeleted(m1,6b0079)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    record_->Clear();
    session_->OnGlobalStoreChanged(key, c.kind, c.value);
    EXPECT_EQ(record_->Lines(), (std::vector<std::string>{c.line}));
  }
}

TEST_F(SessionTest, ResultsCarryTheValueOrTheLibrarysErrorMapped) {
  EngineScript script;
  // A key with zero bytes at both ends, so that cutting it at the first or trimming the last would
  // be noticed.
  script.meeting_key = std::vector<uint8_t>{0x00, 0x01, 0x00};
  Start(script);
  const HostResult<CString> code = session_->GetMeetingLeaderSecurityCode();
  EXPECT_EQ(code.flag, 1u);
  EXPECT_EQ(code.value.str(), "0123456789");
  const HostResult<uint32_t> generation = session_->GetLatestMeetingKeyGeneration();
  EXPECT_EQ(generation.flag, 1u);
  EXPECT_EQ(generation.value, 7u);
  const HostResult<CString> key = session_->GetMeetingKey(4);
  EXPECT_EQ(key.flag, 1u);
  // Keys are compared without printing them.
  EXPECT_TRUE(key.value.str() == std::string("\0\1\0", 3)) << "the meeting key differs";
  EXPECT_EQ(record_->Lines().back(), "GetMeetingKey(m1,4)");

  // The first adapter and its hook have to go before Start installs the engines with the failing
  // script; the script of a running double is not changed from here.
  crypto_.ReleaseConfCrypto();
  hook_.reset();
  EngineScript failing;
  failing.security_code = Error(3005, "no leader yet");
  failing.generation = Error(1002, "meeting not found");
  failing.meeting_key = Error(20006, "no key of generation 4");
  Start(failing);
  const HostResult<CString> no_code = session_->GetMeetingLeaderSecurityCode();
  EXPECT_EQ(no_code.flag, 0u);
  EXPECT_TRUE(no_code.value.empty());
  // The host has its own numbering, and the library's code travels beside it: 3005 becomes 12,
  // 1002 becomes 6 and 20006 becomes 1002. The value stays empty and the library's text is kept as
  // it is.
  EXPECT_EQ(no_code.error.host_code, 12u);
  EXPECT_EQ(no_code.error.library_code, 3005u);
  EXPECT_EQ(no_code.error.message.str(), "no leader yet");
  const HostResult<uint32_t> no_generation = session_->GetLatestMeetingKeyGeneration();
  EXPECT_EQ(no_generation.flag, 0u);
  EXPECT_EQ(no_generation.error.host_code, 6u);
  const HostResult<CString> no_key = session_->GetMeetingKey(4);
  EXPECT_EQ(no_key.flag, 0u);
  EXPECT_EQ(no_key.error.host_code, 1002u);
  EXPECT_EQ(no_key.error.library_code, 20006u);
  // Errors of results are answered, not reported.
  EXPECT_TRUE(provider_.Errors().empty());
}

TEST_F(SessionTest, SharingFlagsChooseWhatIsShownAndNoneEndsTheSharing) {
  Start();
  struct Case {
    uint32_t flags;
    std::string line;
  };
  // Bit 1 gives the first boolean and bit 2 the second. With neither set there is nothing to show,
  // so the call turns into UnshareIDPAttestation; 4 has neither bit and ends the sharing just like
  // 0. The access token "at\0xx" is cut to 2 bytes, the other one has 3.
  const Case cases[] = {
      {3, "ShareIDPAttestation(m1,true,true,<2 bytes>,<3 bytes>)"},
      {2, "ShareIDPAttestation(m1,false,true,<2 bytes>,<3 bytes>)"},
      {1, "ShareIDPAttestation(m1,true,false,<2 bytes>,<3 bytes>)"},
      {0, "UnshareIDPAttestation(m1)"},
      {4, "UnshareIDPAttestation(m1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    record_->Clear();
    // The tokens end at their first zero byte.
    const HostResult<uint32_t> result =
        session_->ShareIDPAttestation(CString(std::string("at\0xx", 5)), "idt", c.flags);
    EXPECT_EQ(record_->Lines(), (std::vector<std::string>{c.line}));
    EXPECT_EQ(result.flag, 1u);
    EXPECT_EQ(result.value, 1u);
  }
}

TEST_F(SessionTest, AFailedSharingIsAZeroWithoutDetails) {
  EngineScript script;
  script.sharing = Error(30001, "missing identity-provider token");
  Start(script);
  // 3 goes through sharing and 0 through unsharing, and both must answer alike. Unlike the key
  // getters, a failure here keeps flag 1 and is told by the value 0 alone, so the library's 30001
  // does not reach the host.
  for (uint32_t flags : {3u, 0u}) {
    SCOPED_TRACE(flags);
    const HostResult<uint32_t> result = session_->ShareIDPAttestation("at", "idt", flags);
    EXPECT_EQ(result.flag, 1u);
    EXPECT_EQ(result.value, 0u);
    EXPECT_EQ(result.error.host_code, 0u);
    EXPECT_EQ(result.error.library_code, 0u);
    EXPECT_TRUE(result.error.message.empty());
  }
}

TEST_F(SessionTest, WhatTheLibraryThrowsIsReportedAndAnsweredAsUnavailable) {
  struct Case {
    std::string library_op;  // what the double throws from
    std::string host_op;     // what the report names
    std::function<void(IVxObConfSession*)> call;
  };
  // The two names differ where a host operation calls the library by another name: a failure
  // inside UnshareIDPAttestation is reported as ShareIDPAttestation, and one inside
  // OnMeetingValueChanged as OnGlobalStoreChanged. The host must read the name of the operation it
  // called.
  const Case cases[] = {
      {"GetMeetingKey", "GetMeetingKey",
       [](IVxObConfSession* s) { ExpectUnavailable(s->GetMeetingKey(1)); }},
      {"GetMeetingLeaderSecurityCode", "GetMeetingLeaderSecurityCode",
       [](IVxObConfSession* s) { ExpectUnavailable(s->GetMeetingLeaderSecurityCode()); }},
      {"GetLatestMeetingKeyGeneration", "GetLatestMeetingKeyGeneration",
       [](IVxObConfSession* s) { ExpectUnavailable(s->GetLatestMeetingKeyGeneration()); }},
      {"GetPairwiseMeetingKey", "GetPairwiseEncryptionKey",
       [](IVxObConfSession* s) {
         ExpectUnavailable(s->GetPairwiseEncryptionKey("mu-a", HostPeer("b"), 1));
       }},
      {"ShareIDPAttestation", "ShareIDPAttestation",
       [](IVxObConfSession* s) { ExpectUnavailable(s->ShareIDPAttestation("a", "i", 3)); }},
      {"UnshareIDPAttestation", "ShareIDPAttestation",
       [](IVxObConfSession* s) { ExpectUnavailable(s->ShareIDPAttestation("a", "i", 0)); }},
      {"JoinMeeting", "JoinMeeting",
       [](IVxObConfSession* s) { s->JoinMeeting(HostUserRecord(), HostParticipant()); }},
      {"LeaveMeeting", "LeaveMeeting", [](IVxObConfSession* s) { s->LeaveMeeting(); }},
      {"OnParticipantLeave", "OnParticipantLeave",
       [](IVxObConfSession* s) { s->OnParticipantLeave(HostPeer("b"), 1); }},
      {"SetLeader", "SetLeader", [](IVxObConfSession* s) { s->SetLeader(HostPeer("b")); }},
      {"OnMeetingValueChanged", "OnGlobalStoreChanged",
       [](IVxObConfSession* s) { s->OnGlobalStoreChanged("k", 0, "v"); }},
      {"OnBulletinBoardPost", "OnBulletinBoardPost",
       [](IVxObConfSession* s) { s->OnBulletinBoardPost(HostBoardItem()); }},
      {"GetParticipantInfo", "GetParticipantInfo",
       [](IVxObConfSession* s) {
         HostParticipantList list;
         // One entry as a marker: if the conversion had begun before the exception, the list would
         // have been replaced and the size would no longer be 1.
         list.kicked.resize(1);
         s->GetParticipantInfo(&list);
         EXPECT_EQ(list.kicked.size(), 1u);  // left as it was
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library_op);
    // The script is handed over in Start, so each case needs a new library with its own throwing
    // operation. Reports of earlier cases stay in the provider, which is why the last one is read.
    crypto_.ReleaseConfCrypto();
    hook_.reset();
    EngineScript script;
    script.throws[c.library_op] = std::make_exception_ptr(InternalError(1005, "injected", 0));
    Start(script);
    // Nothing may be thrown across the session into the host. The exception turns into a report to
    // the provider, and a call that has a result also answers it as unavailable.
    EXPECT_NO_THROW(c.call(session_));
    const HostError error = LastError();
    EXPECT_EQ(error.host_code, 9u);
    EXPECT_EQ(error.library_code, 1005u);
    EXPECT_EQ(error.message.str(), "internal error during " + c.host_op + ": injected");
  }
}

TEST_F(SessionTest, PairwiseKeysAreDerivedForTheSender) {
  EngineScript script;
  std::vector<uint8_t> pairwise(32);
  // The bytes count from 0 to 31, so each differs from the others and a shifted or shortened key
  // would give another derivation.
  for (size_t i = 0; i < pairwise.size(); ++i) pairwise[i] = static_cast<uint8_t>(i);
  script.pairwise_key = pairwise;
  Start(script);
  const HostResult<CString> key =
      session_->GetPairwiseEncryptionKey(CString(std::string("\0mu-a", 5)), HostPeer("b"), 3);
  ASSERT_EQ(key.flag, 1u);
  // The expected key comes from the same derivation, fed with the pairwise key, the meeting's
  // number and id, the sender and the index 3. The sender's id has a leading zero byte and must
  // enter it whole.
  const halcyx::DerivedEncryptionKey expected = halcyx::DeriveEncryptionKey(
      pairwise, "n1", "m1", MeetingUserID(protoBytesToBytes(std::string("\0mu-a", 5))), 3);
  // Keys are compared without printing them.
  EXPECT_TRUE(halcyx::hexEncode(key.value.str()) == halcyx::hexEncode(expected.key))
      << "the pairwise key differs";
  // The library is asked for the pairwise key with the peer hw-b; the sender and the index are not
  // in its call. They come in afterwards, in the session's own derivation, so the next call
  // differs by the sender alone and must still give another key.
  EXPECT_EQ(record_->Lines(), (std::vector<std::string>{"GetPairwiseMeetingKey(m1,hw-b)"}));
  // Another sender, another key.
  const HostResult<CString> other = session_->GetPairwiseEncryptionKey("mu-c", HostPeer("b"), 3);
  EXPECT_TRUE(other.value != key.value) << "another sender's key is the same";
}

TEST_F(SessionTest, APairwiseKeyErrorOfTheDoubleIsMapped) {
  EngineScript script;
  script.pairwise_key = Error(1005, "no pairwise key for hw-x");
  Start(script);
  const HostResult<CString> key = session_->GetPairwiseEncryptionKey("mu-a", HostPeer("x"), 3);
  EXPECT_EQ(key.flag, 0u);
  EXPECT_TRUE(key.value.empty());
  // The same host code 9 as for a thrown 1005, but this error was answered and not thrown, so its
  // text has no "internal error during" in front of it.
  EXPECT_EQ(key.error.host_code, 9u);
  EXPECT_EQ(key.error.library_code, 1005u);
  EXPECT_EQ(key.error.message.str(), "no pairwise key for hw-x");
}

TEST_F(SessionTest, KeysDerivedFromASeedAskNothingOfTheLibrary) {
  Start();
  const std::vector<uint8_t> seed(32, 0x5a);
  const CString key =
      session_->DeriveEncryptionKey(toHostBytes(seed), CString(std::string("\0mu", 3)), 9);
  // The meeting's number and id come from the host object's key, and the seed and the sender from
  // the caller, so the derivation has all it needs without a call to the library.
  const halcyx::DerivedEncryptionKey expected = halcyx::DeriveEncryptionKey(
      seed, "n1", "m1", MeetingUserID(protoBytesToBytes(std::string("\0mu", 3))), 9);
  EXPECT_TRUE(halcyx::hexEncode(key.str()) == halcyx::hexEncode(expected.key))
      << "the derived key differs";
  EXPECT_TRUE(record_->Lines().empty());
  EXPECT_TRUE(provider_.Errors().empty());
}

TEST_F(SessionTest, ASeedOfTheWrongSizeGivesNothingAndAReportWithoutTheSeed) {
  Start();
  // Half of the 32 bytes that the derivation accepts in the test above.
  const std::vector<uint8_t> seed(16, 0x5a);
  EXPECT_TRUE(session_->DeriveEncryptionKey(toHostBytes(seed), "mu", 9).empty());
  const HostError error = LastError();
  EXPECT_EQ(error.host_code, 16u);
  EXPECT_EQ(error.library_code, 1u);
  const std::string message = error.message.str();
  // rfind with position 0 looks at the start of the text alone, so this is a test for the prefix.
  // What follows it is left open.
  EXPECT_EQ(message.rfind("error during DeriveEncryptionKey: ", 0), 0u) << message;
  EXPECT_EQ(message.find(halcyx::hexEncode(seed)), std::string::npos);
  // The byte 0x5a is the letter Z, so the raw seed would read as sixteen Zs. Both this form and
  // the hex form are looked for, because a message could leak either.
  EXPECT_EQ(message.find(std::string(16, 'Z')), std::string::npos);
}

TEST_F(SessionTest, TheParticipantListIsConvertedIntoTheCallersRecord) {
  EngineScript script;
  script.info.keyed.emplace_back(halcyx::UserID("uid-a"), Participant("a"), "", "", false,
                                 halcyx::HXDeviceID(), halcyx::ParticipantInfoUserIdentity());
  script.info.kicked.emplace_back(halcyx::UserID("uid-c"), Participant("c"), "", "", false,
                                  halcyx::HXDeviceID(), halcyx::ParticipantInfoUserIdentity());
  Start(script);
  HostParticipantList list;
  // Entries left over from earlier use. The library has nobody in its left list, so they must be
  // gone afterwards: the record is replaced and not added to.
  list.left.resize(2);
  session_->GetParticipantInfo(&list);
  ASSERT_EQ(list.keyed.size(), 1u);
  EXPECT_EQ(list.keyed[0].uid.str(), "uid-a");
  EXPECT_TRUE(list.left.empty());
  ASSERT_EQ(list.kicked.size(), 1u);
  EXPECT_EQ(list.kicked[0].hwid.str(), "hw-c");
  EXPECT_NO_THROW(session_->GetParticipantInfo(nullptr));
}

TEST_F(SessionTest, AHostObjectThatNamesNoMeetingMakesEveryOperationUnavailable) {
  // The last key has a text, but cut at its first zero byte the id is empty and names no meeting
  // either, as in the adapter's lookup.
  for (const HostMeetingKey& key :
       {Key("n1", ""), Key("", "m1"), Key("n1", std::string("\0m", 2))}) {
    SCOPED_TRACE(key.mid.str());
    crypto_.ReleaseConfCrypto();
    hook_.reset();
    host_.SetKey(key);
    Start();
    session_->OnGlobalStoreChanged("k", 0, "v");
    session_->JoinMeeting(HostUserRecord(), HostPeer("a"));
    session_->LeaveMeeting();
    session_->OnParticipantJoin(HostPeer("b"));
    session_->OnParticipantLeave(HostPeer("b"), 2);
    session_->OnParticipantProfileUpdate(HostPeer("b"));
    session_->SetLeader(HostPeer("b"));
    HostParticipantList list;
    // The marker shows that the caller's record is left untouched when the operation is
    // unavailable.
    list.keyed.resize(1);
    session_->GetParticipantInfo(&list);
    EXPECT_EQ(list.keyed.size(), 1u);
    session_->SetMeetingLock(true);
    session_->SyncMeetingLockServerState(true);
    ExpectUnavailable(session_->GetMeetingLeaderSecurityCode());
    ExpectUnavailable(session_->GetLatestMeetingKeyGeneration());
    ExpectUnavailable(session_->GetMeetingKey(1));
    ExpectUnavailable(session_->GetPairwiseEncryptionKey("mu", HostPeer("b"), 1));
    EXPECT_TRUE(
        session_->DeriveEncryptionKey(toHostBytes(std::vector<uint8_t>(32)), "mu", 1).empty());
    ExpectUnavailable(session_->ShareIDPAttestation("a", "i", 3));
    session_->OnBulletinBoardPost(HostBoardItem());
    session_->OnBulletinBoardItemsReady("pkp");
    // Without a meeting the session stops before the library and stays silent towards the
    // provider. That differs from an exception of the library, which gives the same unavailable
    // answer but also a report.
    EXPECT_TRUE(record_->Lines().empty());
    EXPECT_TRUE(provider_.Errors().empty());
  }
}

TEST(SessionWithoutEngineTest, BeforeTheLibraryIsInitialisedResultsAreUnavailable) {
  MainThread main;
  CallJournal journal(&main);
  TestHostSession host(&journal, "m1-host", Key("n1", "m1"));
  VxObConfCrypto adapter;  // no library made
  IVxObConfSession* session = adapter.CreateSession(&host);
  ASSERT_NE(session, nullptr);
  ExpectUnavailable(session->GetMeetingKey(0));
  // The derivation would not need the library, yet it must be running.
  EXPECT_TRUE(
      session->DeriveEncryptionKey(toHostBytes(std::vector<uint8_t>(32, 1)), "mu", 1).empty());
  // A call without a result has no way to answer that it is unavailable, so it must simply return.
  EXPECT_NO_THROW(session->JoinMeeting(HostUserRecord(), HostParticipant()));
}

TEST(SessionRealEngineTest, AnUnknownMeetingsKeysAnswerTheEnginesErrorMapped) {
  MainThread main;
  CallJournal journal(&main);
  TestStoreProvider provider(&journal, "host");
  TestHostSession host(&journal, "m1-host", Key("n1", "m1"));
  // No recording engine is installed here, so the calls reach the real engine. It has not been
  // told to join n1/m1 and therefore knows no such meeting.
  VxObCrypto crypto;
  IVxObConfCrypto* conf = crypto.GetConfCrypto();
  ASSERT_NE(conf, nullptr);
  conf->SetStoreProvider(&provider);
  IVxObConfSession* session = conf->CreateSession(&host);
  const HostResult<CString> pairwise =
      session->GetPairwiseEncryptionKey("mu-a", HostPeer("stranger"), 1);
  EXPECT_EQ(pairwise.flag, 0u);
  EXPECT_TRUE(pairwise.value.empty());
  EXPECT_EQ(pairwise.error.library_code, 1002u);
  EXPECT_EQ(pairwise.error.host_code, 6u);
  // Just a part of the text is checked, since the wording around it belongs to the engine; the
  // codes 1002 and 6 are what the mapping has to get right.
  EXPECT_NE(pairwise.error.message.str().find("meeting not found"), std::string::npos);
  const HostResult<CString> key = session->GetMeetingKey(1);
  EXPECT_EQ(key.flag, 0u);
  EXPECT_EQ(key.error.host_code, 6u);
  conf->RemoveSession(session);
}

}  // namespace
}  // namespace VxObCryptoNS
