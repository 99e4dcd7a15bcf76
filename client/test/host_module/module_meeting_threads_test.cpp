// Three participants whose hosts speak to the library only through the
// module hold one end-to-end encrypted meeting in the test host: each user
// is set up through the meeting adapter against the fake key server, each
// meeting event reaches the library through the participant's session, and
// the hosts' frames go through stand-alone crypto objects of the module,
// keyed from what the sessions answer and the key-rotation notices their
// host meeting objects receive. One leaves and is rekeyed out.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/meeting_bench.h"
#include "host_module/exports.h"
#include "support/engine/host_media.h"
#include "support/host_module/module_engine.h"

namespace halcyx {
namespace test {
namespace {

using Frame = HostMedia::Frame;

constexpr int32_t kHeartbeatFailure = 7002;
const char kLogPrefix[] = "[ObCrypto]>>>";

HostMedia::Standalone ModuleCrypto() {
  return {[] { return aesgcm::CreateE2EEMeetingCrypto(); },
          [](aesgcm::IE2EEMeetingCrypto** crypto) { aesgcm::DestroyE2EEMeetingCrypto(crypto); }};
}

class ModuleMeetingThreadsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (size_t i = 0; i < members_.size(); ++i) {
      if (joined_[i]) Gone(i);
    }
  }

  // OnModule runs `fn` with member `i`'s module engine on the main thread;
  // false when it runs none.
  bool OnModule(size_t i, const std::function<void(ModuleEngine&)>& fn) {
    bool ran = false;
    members_[i]->p->OnMain([&](IHalcyx& engine) {
      ModuleEngine* const module = ModuleEngineOf(engine);
      if (module == nullptr) return;
      fn(*module);
      ran = true;
    });
    return ran;
  }

  // JoinAs adds member `name` (its user set up through its adapter), joins
  // it to the meeting in the host, waits until the library behind its
  // session has joined, and gives its host a crypto object.
  ::testing::AssertionResult JoinAs(const std::string& name) {
    Member& m = bench_.Add(name);
    members_.push_back(&m);
    joined_.push_back(false);
    const size_t i = media_.Add(*m.p);
    const std::string module_who = name + ModuleEngine::kWhoSuffix;
    if (bench_.Host().Journal().Count(module_who, "OnUserSetUp") != 1) {
      return ::testing::AssertionFailure() << name << "'s set-up did not come through the adapter";
    }
    if (!bench_.Join(m, desc_)) return ::testing::AssertionFailure() << name << " did not join";
    joined_[i] = true;
    size_t sessions = 0;
    OnModule(i, [&](ModuleEngine& module) { sessions = module.SessionCount(); });
    if (sessions != 1) return ::testing::AssertionFailure() << name << " holds " << sessions << " sessions";
    if (!media_.Bind(i)) return ::testing::AssertionFailure() << name << "'s host has no crypto";
    return ::testing::AssertionSuccess();
  }

  // Gone is member `i` leaving the meeting in the host, until its library
  // holds no meeting and its adapter no session.
  bool Gone(size_t i) {
    media_.Unbind(i);
    joined_[i] = false;
    if (!members_[i]->p->Leave(desc_.mid)) return false;
    if (!bench_.Left(*members_[i])) return false;
    size_t sessions = 1;
    OnModule(i, [&](ModuleEngine& module) { sessions = module.SessionCount(); });
    return sessions == 0;
  }

  // SendingAbove is the hosts' SendingAbove; no frame may be lost while the
  // generation changes.
  uint32_t SendingAbove(const std::vector<size_t>& who, uint32_t floor) {
    size_t lost = 0;
    const uint32_t common = media_.SendingAbove(who, floor, &lost);
    EXPECT_EQ(lost, 0u) << "frames lost or keys refused while the generation changed";
    return common;
  }

  // ExpectOpenEverywhere checks that each frame opens at every member of
  // `who` but its sender.
  void ExpectOpenEverywhere(const std::vector<Frame>& frames, const std::vector<size_t>& who) {
    for (const Frame& frame : frames) {
      ASSERT_FALSE(frame.sealed.empty()) << frame.text;
      for (size_t j : who) {
        if (j == frame.sender) continue;
        EXPECT_EQ(media_.Open(j, frame), frame.text) << "at " << members_[j]->p->Name();
      }
    }
  }

  // Codes waits until every member of `who` shows a leader's security code
  // through its engine (its session) and gives them, "" for one that shows
  // none.
  std::vector<std::string> Codes(const std::vector<size_t>& who) {
    std::vector<std::string> codes(who.size());
    bench_.Host().PumpUntil([&] {
      bool all = true;
      for (size_t k = 0; k < who.size(); ++k) {
        if (codes[k].empty()) {
          members_[who[k]]->p->OnMain([&](IHalcyx& engine) {
            const auto code = engine.GetMeetingLeaderSecurityCode(desc_);
            if (code.HasResult()) codes[k] = code.GetResult();
          });
        }
        all = all && !codes[k].empty();
      }
      return all;
    });
    return codes;
  }

  // KeyedView is the participants member `i` sees keyed, through its
  // session's participant list.
  std::set<std::string> KeyedView(size_t i) {
    std::set<std::string> names;
    members_[i]->p->OnMain([&](IHalcyx& engine) {
      for (const ParticipantInfoUser& user : engine.GetParticipantInfo(desc_).keyed) {
        names.insert(user.get_participant().hwid);
      }
    });
    return names;
  }

  bool SeeKeyed(const std::vector<size_t>& who) {
    std::set<std::string> want;
    for (size_t i : who) want.insert(members_[i]->p->Identity().hardware_id);
    return bench_.Host().PumpUntil([&] {
      for (size_t i : who) {
        if (KeyedView(i) != want) return false;
      }
      return true;
    });
  }

  MeetingBench bench_{ModuleEngines()};
  const MeetingDesc desc_ = TestHost::Meeting("m1");
  // Destroyed before the bench: its crypto objects are the hosts'.
  HostMedia media_{bench_.Host(), desc_, ModuleCrypto(), SessionKeys(desc_)};
  std::vector<Member*> members_;
  std::vector<bool> joined_;
};

TEST_F(ModuleMeetingThreadsTest, ThreeMeetThroughTheAdapterAndOneIsRekeyedOut) {
  enum : size_t { kA, kB, kC };
  for (const char* name : {"alice", "bob", "carol"}) ASSERT_TRUE(JoinAs(name));

  // The meeting server names alice; the first generation reaches all three
  // hosts through their sessions' notices, and their frames open.
  bench_.Host().Server().SetLeader(desc_.mid, members_[kA]->p->Record());
  const uint32_t first = SendingAbove({kA, kB, kC}, 0);
  ASSERT_NE(first, 0u) << "the first generation did not reach every host";
  EXPECT_EQ(media_.Newest(kA), first);
  ExpectOpenEverywhere(media_.SealAll({kA, kB, kC}, "first"), {kA, kB, kC});
  EXPECT_TRUE(SeeKeyed({kA, kB, kC})) << "the sessions' lists do not show all three keyed";

  const std::vector<std::string> codes = Codes({kA, kB, kC});
  EXPECT_FALSE(codes[0].empty()) << "no security code through the session";
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 1u)
      << "the participants see different leader's security codes";

  // Carol leaves: her session goes, and a new generation she was not given
  // reaches alice and bob.
  const std::vector<Frame> before_leave = media_.SealAll({kA, kB}, "before carol left");
  const std::pair<uint32_t, HostMedia::Bytes> carols = media_.LastKey(kC);
  ASSERT_FALSE(carols.second.empty()) << "carol's session gave no key";
  ASSERT_TRUE(Gone(kC)) << "carol's engine did not let the meeting go";
  const uint32_t without_carol = SendingAbove({kA, kB}, first);
  ASSERT_NE(without_carol, 0u) << "no rekey after carol left";
  EXPECT_GT(without_carol, carols.first);
  EXPECT_EQ(media_.Newest(kA), without_carol);
  EXPECT_EQ(media_.Newest(kB), without_carol);
  const std::vector<Frame> after_leave = media_.SealAll({kA, kB}, "after carol left");
  ExpectOpenEverywhere(after_leave, {kA, kB});
  ExpectOpenEverywhere(before_leave, {kA, kB});
  HostMedia::Crypto kept = media_.Holding(carols.second, {carols.first, without_carol});
  ASSERT_NE(kept, nullptr);
  for (const Frame& frame : after_leave) {
    EXPECT_FALSE(media_.OpensWith(*kept, frame)) << "carol's last key opens " << frame.text;
  }
  EXPECT_TRUE(SeeKeyed({kA, kB})) << "carol is still keyed";

  const std::vector<std::string> after = Codes({kA, kB});
  EXPECT_FALSE(after[0].empty());
  EXPECT_EQ(after[0], after[1]) << "alice and bob see different leader's security codes";

  // What the hosts heard came through the module: key rotations and lists
  // on the host meeting objects, the library's log lines through the
  // provider (with the adapter's prefix) into the journal, where the
  // canary reads them when the host ends; and no heartbeat failed.
  for (size_t i : {kA, kB}) {
    size_t rotations = 0;
    size_t lists = 0;
    OnModule(i, [&](ModuleEngine& module) {
      TestHostSession* const host = module.HostSession(desc_);
      ASSERT_NE(host, nullptr);
      rotations = host->KeyRotations().size();
      lists = host->ParticipantLists().size();
    });
    const std::string& name = members_[i]->p->Name();
    EXPECT_GE(rotations, 2u) << name;
    EXPECT_GE(lists, 1u) << name;
    EXPECT_GT(LinesContaining(*members_[i]->p, kLogPrefix), 0u) << name;
    OnModule(i, [&](ModuleEngine& module) {
      for (const std::string& line : module.Provider()->LogLines()) {
        EXPECT_TRUE(bench_.Host().Canary().ScanText("provider log line", line).empty()) << name;
      }
    });
    for (const ErrorDesc& error : members_[i]->p->App().Errors()) {
      EXPECT_NE(error.code, kHeartbeatFailure) << name << ": " << error.message;
    }
  }
  size_t prefixed = 0;
  for (const JournalEntry& entry : bench_.Host().Journal().Entries()) {
    prefixed += entry.kind == EntryKind::kLog && entry.text.rfind(kLogPrefix, 0) == 0 ? 1 : 0;
  }
  EXPECT_GT(prefixed, 0u) << "no log line of the provider reached the journal";
  EXPECT_TRUE(bench_.Host().Canary().Scan(bench_.Host().Journal().Entries()).empty());
}

}  // namespace
}  // namespace test
}  // namespace halcyx
