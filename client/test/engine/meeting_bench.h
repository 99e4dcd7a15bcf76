// The fixture of the meeting tests: participants with their own engine on
// the test host's driver, each user with a recording telemetry reporter, and
// the helpers that reach a joined meeting and wait for its pool.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/halcyx.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "lpl/participant_key_packs.h"
#include "protocol/meeting_seed/key_pack.h"
#include "support/core/fake_key_server.h"
#include "support/core/key_packs.h"
#include "support/core/test_host.h"
#include "support/engine/engine_access.h"
#include "support/foundation/thread_count.h"
#include "support/lpl/runner_access.h"
#include "support/meeting/dealing_key_manager.h"
#include "support/meeting/meeting_access.h"

namespace halcyx {
namespace test {

// Member is one participant of the bench with its user's context and
// telemetry (owned by the context).
struct Member {
  Participant* p = nullptr;
  GlobalContext* gctx = nullptr;
  RecordingTelemetry* telemetry = nullptr;
};

class MeetingBench {
 public:
  // `engines` makes the participants' engines: the library's own by
  // default; any other factory's must name the library engine behind each
  // (EngineFactory::inner) for the looks inside. `start_driver` false
  // leaves the driving to the thread that makes the bench.
  explicit MeetingBench(EngineFactory engines = HalcyxEngines(), bool start_driver = true)
      : keys_(g_systemClock), host_(options(std::move(engines), start_driver)) {
    keys_.Install(&host_.Routes());
  }

  TestHost& Host() { return host_; }
  // Keys is the fake key server every member's user is set up against.
  FakeKeyServer& Keys() { return keys_; }

  // OffMain runs `fn` on a thread of its own while the host runs, for calls
  // that may wait on the host; "" when it returned, else what it threw (or
  // that it did not end).
  std::string OffMain(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::string error;
    std::thread runner([&] {
      try {
        fn();
      } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "an exception without a text";
      }
      done = true;
    });
    const bool ended = host_.PumpUntil([&] { return done.load(); });
    runner.join();
    return ended ? error : "did not end";
  }

  // Add starts a participant's engine, sets its user up against the fake
  // key server, with a key-server access token of its own, and gives the
  // user a recording telemetry reporter in place of the real one.
  Member& Add(const std::string& name) {
    Member member;
    member.p = &host_.Add(name);
    EXPECT_TRUE(member.p->Start());
    // Each user its own key-server token: the fake knows a token's user by
    // the token alone.
    EXPECT_EQ(SetUpUser(host_, *member.p, keys_, {}, std::nullopt, "",
                        "vak-engine-canary-51d0-" + name),
              std::optional<std::string>(""));
    const UserID uid = member.p->Identity().uid;
    OnHalcyx(*member.p, [&](Halcyx& engine) {
      const auto ctx = Context::NewMainThreadContext(Context::SourceApplication::kMeeting);
      GlobalContext* gctx = engine.getUserGCtx(uid);
      gctx->GetTelemetry()->Stop(ctx);
      auto telemetry = std::make_unique<RecordingTelemetry>();
      member.telemetry = telemetry.get();
      gctx->setTelemetry(ctx, std::move(telemetry));
      member.gctx = gctx;
    });
    members_.push_back(member);
    return members_.back();
  }

  // MeetingOf waits until the member's engine has joined `desc` and returns
  // the meeting; null when it does not come.
  std::shared_ptr<Meeting> MeetingOf(Member& m, const MeetingDesc& desc) {
    std::shared_ptr<Meeting> meeting;
    host_.PumpUntil([&] {
      OnHalcyx(*m.p, [&](Halcyx& engine) {
        try {
          meeting = engine.GetMeeting(desc);
        } catch (const std::exception&) {
        }
      });
      return meeting != nullptr;
    });
    return meeting;
  }

  // Join puts the member in the meeting's roster and waits until its engine
  // has joined; the meeting, or null when it does not come.
  std::shared_ptr<Meeting> Join(Member& m, const MeetingDesc& desc) {
    EXPECT_TRUE(m.p->Join(desc));
    return MeetingOf(m, desc);
  }

  // Left waits until the member's engine holds no meeting.
  bool Left(Member& m) {
    return host_.PumpUntil([&] {
      size_t count = 1;
      OnHalcyx(*m.p, [&](Halcyx& engine) { count = HalcyxTestAccess::MeetingCount(engine); });
      return count == 0;
    });
  }

  // Settle returns once the meeting's pool has run what was queued before
  // and two more rounds have run, so that what the pool handed to the host
  // has been delivered.
  void Settle(Meeting& meeting) {
    MeetingTestAccess::OnPool(meeting, [] {});
    const uint64_t rounds = host_.Driver().Rounds();
    host_.PumpUntil([&] { return host_.Driver().Rounds() >= rounds + 2; });
  }

  // Posted waits until the meeting's own key-pack post has settled, resolved
  // or rejected; false when there is no post or it does not settle.
  bool Posted(Meeting& meeting) {
    return host_.PumpUntil([&] {
      const auto post = MeetingTestAccess::OwnPost(meeting);
      return post != nullptr && post->IsResolved();
    });
  }

  // Main runs `fn` with the member's engine and a main-thread context on the
  // main thread.
  void Main(Member& m, const std::function<void(Halcyx&, const std::shared_ptr<Context>&)>& fn) {
    OnHalcyx(*m.p, [&](Halcyx& engine) {
      fn(engine, Context::NewMainThreadContext(Context::SourceApplication::kMeeting));
    });
  }

  // Count counts the member's host calls whose journal line is `line`.
  size_t Count(Member& m, const std::string& line) {
    size_t n = 0;
    for (const auto& call : host_.Journal().Calls(m.p->Name())) n += call == line ? 1 : 0;
    return n;
  }

  // Errors are the error records the member's host received.
  std::vector<ErrorDesc> Errors(Member& m) { return m.p->App().Errors(); }

  // The key machinery with seeds dealt by the test.
  // JoinDealt is Join that also sets the meeting's ratchet option to
  // `ratchet` and gives it a dealing key manager, kept in `*manager` when
  // asked; call it before the meeting's first leader is named.
  std::shared_ptr<Meeting> JoinDealt(Member& m, const MeetingDesc& desc, bool ratchet,
                                     DealingKeyManager** manager = nullptr) {
    std::shared_ptr<Meeting> meeting = Join(m, desc);
    if (!meeting) return nullptr;
    Main(m, [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
      meeting->SetMeetingOption(ctx, MeetingOptionType_RATCHET, ratchet);
    });
    auto dealer = std::make_unique<DealingKeyManager>(*meeting);
    if (manager != nullptr) *manager = dealer.get();
    MeetingTestAccess::InstallKeyManager(*meeting, std::move(dealer));
    return meeting;
  }

  // MadeUpKeyPackPosts has `meeting`, member `m`'s, hold verified packs of
  // `n` made-up participants "guest<first>" on, and returns their "pkp"
  // posts as the host hands them out, for a board read edit that adds them.
  std::vector<BulletinBoardItem> MadeUpKeyPackPosts(Member& m, Meeting& meeting,
                                                    const MeetingDesc& desc, size_t first,
                                                    size_t n) {
    const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
    m.gctx->GetServerKeys()->UpdateServerKeys(ctx);
    const auto signer = keys_.SigningKeys().front();
    const int64_t now = m.gctx->GetClock()->UTCnow();
    ParticipantKeyPacks& packs = MeetingTestAccess::KeyPacks(meeting);
    std::vector<BulletinBoardItem> posts;
    for (size_t i = first; i < first + n; ++i) {
      const std::string name = "guest" + std::to_string(i);
      const MeetingParticipant guest = HostIdentity::FromName(name, 1000 + i).Participant();
      const client::ParticipantKeyPackP2 pack = MakeBoundKeyPack(
          signer, UserID("uid-" + name), desc, guest, tarnik::signing::generate_keypair(), now,
          24LL * 3600 * 1'000'000'000);
      packs.IncomingPKPData(ctx, pack, PKPVerifyMode_Full);
      const std::string mapping =
          meeting_seed::MakeKeyPackMapping(ParticipantKeyPacks::MakeHash(pack)).SerializeAsString();
      // Behind the format-version byte.
      std::vector<uint8_t> payload(mapping.size() + 1, 0x01);
      std::copy(mapping.begin(), mapping.end(), payload.begin() + 1);
      posts.emplace_back(guest, "pkp", std::move(payload));
    }
    return posts;
  }

 private:
  static TestHost::Options options(EngineFactory engines, bool start_driver) {
    TestHost::Options options;
    options.engine = std::move(engines);
    options.start_driver = start_driver;
    return options;
  }

  // The fake outlives the engines, whose telemetry may still post to it.
  FakeKeyServer keys_;
  TestHost host_;
  std::deque<Member> members_;
};

// OneMemberMeetingTest is the fixture of tests on one joined meeting:
// alice alone in "m1", her meeting and its participant list. The meeting is
// left at the end.
class OneMemberMeetingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = &bench_.Add("alice");
    meeting_ = bench_.Join(*alice_, TestHost::Meeting("m1"));
    ASSERT_NE(meeting_, nullptr);
    runner_ = MeetingTestAccess::Runner(*meeting_);
    ASSERT_NE(runner_, nullptr);
  }
  void TearDown() override {
    if (meeting_) {
      bench_.Main(*alice_, [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
        meeting_->Leave(ctx);
      });
    }
  }

  MeetingBench bench_;
  Member* alice_ = nullptr;
  std::shared_ptr<Meeting> meeting_;
  lpl::Runner* runner_ = nullptr;
};

// Versioned is `bytes` behind the format-version byte, as the host hands
// values and payloads over.
inline std::vector<uint8_t> Versioned(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out{0x01};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

inline std::vector<uint8_t> BytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// LinesContaining counts the participant's log lines that contain `text`.
inline size_t LinesContaining(Participant& p, const std::string& text) {
  size_t count = 0;
  for (const auto& line : p.App().Logs()) count += line.line.find(text) != std::string::npos;
  return count;
}

// The fixture of tests on several participants of one meeting and their
// keyed list: joins, the leader, keying through the leader, agreement.
inline std::shared_ptr<Context> WorkerContext() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

// Keyed is a participant as the list keys it: who and under which pack.
using Keyed = std::pair<MeetingParticipant::MapKey, std::string>;

inline std::set<Keyed> KeyedOf(const lpl::Runner& runner) {
  std::set<Keyed> out;
  for (const auto& record : runner.GetKeyedParticipants()) {
    out.insert({record.get_participant().ToMapKey(), record.get_pkp_hash()});
  }
  return out;
}

// KeyedListTest holds the members of "m1", in join order, and leaves their
// meetings at the end.
class KeyedListTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (size_t i = 0; i < meetings_.size(); ++i) {
      if (!meetings_[i]) continue;
      bench_.Main(*members_[i],
                  [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meetings_[i]->Leave(ctx); });
    }
  }

  // JoinAll joins `names` to the meeting; false when a join fails.
  bool JoinAll(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      members_.push_back(&bench_.Add(name));
      meetings_.push_back(bench_.Join(*members_.back(), desc_));
      if (!meetings_.back()) return false;
    }
    return true;
  }

  // Lead makes member `i` the meeting's leader in the host.
  void Lead(size_t i) { bench_.Host().Server().SetLeader(desc_.mid, members_[i]->p->Record()); }

  // Posted waits for the own key-pack posts of members [from, to).
  bool Posted(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (!bench_.Posted(*meetings_[i])) return false;
    }
    return true;
  }

  lpl::Runner& Runner(size_t i) { return *MeetingTestAccess::Runner(*meetings_[i]); }

  // Bootstrapped waits until member `i`'s list has bootstrapped; false when
  // it does not come or was abandoned.
  bool Bootstrapped(size_t i) {
    auto& status = Runner(i).GetBootstrapStatus();
    if (!bench_.Host().PumpUntil([&] { return status.IsResolved(); })) return false;
    return !status.IsRejected(WorkerContext());
  }

  // KeyOnLeader keys member `who` on leader `leader`'s list with the record
  // the leader's meeting makes of it from its key pack. The record may need
  // the pack fetched through the host, so it is made off the main thread
  // while the host runs; false when that does not end.
  bool KeyOnLeader(size_t leader, size_t who) {
    const std::string error = OffMain([&] {
      const ParticipantInfoUser record = MeetingTestAccess::ToParticipantInfoUser(
          *meetings_[leader], WorkerContext(), members_[who]->p->Record());
      if (record.get_pkp_hash().empty()) throw std::runtime_error("no key pack");
      Runner(leader).AddKeyedParticipant(WorkerContext(), record);
    });
    EXPECT_EQ(error, "") << members_[who]->p->Name() << " was not keyed";
    return error.empty();
  }

  std::string OffMain(const std::function<void()>& fn) { return bench_.OffMain(fn); }

  // PackHash is the hash of the pack member `i` posted, as the list holds
  // it.
  std::string PackHash(size_t i) {
    const auto post = MeetingTestAccess::OwnPost(*meetings_[i]);
    const auto pack = post->waitForResolveAndGetWithTimeout(WorkerContext()).pack;
    return hashToProtoBytes(ParticipantKeyPacks::MakeHash(pack));
  }

  // Expected is members [0, n) keyed under the packs they posted.
  std::set<Keyed> Expected(size_t n) {
    std::set<Keyed> out;
    for (size_t i = 0; i < n; ++i) out.insert({members_[i]->p->Record().ToMapKey(), PackHash(i)});
    return out;
  }

  // Agree waits until every runner of members [0, n) holds `want`; on
  // failure it names the first that does not.
  ::testing::AssertionResult Agree(size_t n, const std::set<Keyed>& want) {
    const bool done = bench_.Host().PumpUntil([&] {
      for (size_t i = 0; i < n; ++i) {
        if (KeyedOf(Runner(i)) != want) return false;
      }
      return true;
    });
    if (done) return ::testing::AssertionSuccess();
    for (size_t i = 0; i < n; ++i) {
      const auto got = KeyedOf(Runner(i));
      if (got != want) {
        return ::testing::AssertionFailure()
               << members_[i]->p->Name() << " holds " << got.size() << " keyed of " << want.size();
      }
    }
    return ::testing::AssertionFailure() << "the lists agreed only after the wait";
  }

  MeetingBench bench_;
  const MeetingDesc desc_ = TestHost::Meeting("m1");
  std::vector<Member*> members_;
  std::vector<std::shared_ptr<Meeting>> meetings_;
};

}  // namespace test
}  // namespace halcyx
