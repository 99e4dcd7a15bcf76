// One meeting under one fault at a time: a hostile participant writing the
// meeting's unsigned values or flooding the board, a host that drops,
// repeats or reorders what it is told, a store that fails writes for a
// while, a slow or stalled main thread. Whatever the fault, the meeting
// goes on: a newcomer is keyed in every list, a departure is followed by a
// generation the departed participant's keys do not open, frames flow, and
// no host hears error 7002 or an abort. Each step has a bounded wait, so a
// fault the library does not survive fails its case with the step's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/media_meeting.h"
#include "keys/secret_key_seed.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/meeting_seed/key_pack.h"
#include "support/core/hostile.h"
#include "support/core/key_packs.h"
#include "support/lpl/runner_access.h"

namespace halcyx {
namespace test {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

enum : size_t { kA, kB, kC, kD };

// kStep bounds each step of a case: well above what a sound meeting needs
// (a few heartbeat ticks of 2 s, more on a machine busy with other test
// processes), below the library's own give-up times (the 20 s reads, the
// 100 s of failed heartbeats).
constexpr std::chrono::milliseconds kStep{15000};

Bytes BytesOfMessage(const google::protobuf::MessageLite& message) {
  const std::string s = message.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Bytes Generation(uint32_t generation) {
  client::MeetingSeedMetadata metadata;
  metadata.set_generation(generation);
  return BytesOfMessage(metadata);
}

Bytes Flags(bool ratchet) {
  client::FeatureFlags flags;
  (*flags.mutable_flags())["ratchet"] = ratchet;
  return BytesOfMessage(flags);
}

// Bytes that parse as none of the meeting's messages.
const Bytes kJunk = {0xff, 0xff, 0xff, 0x07};

class HostileMeetingThreadsTest;

// Case is one row of the table: the fault, where it strikes, and what the
// case checks beyond the common steps. Every hook runs on the test's
// thread; the fixture's helpers are at hand.
struct Case {
  std::string name;
  bool ratchet = true;
  // before_join runs once alice leads bob and carol and all three seal
  // with one generation; during_join right after dave entered the roster;
  // before_leave once dave is keyed everywhere.
  std::function<void(HostileMeetingThreadsTest&)> before_join;
  std::function<void(HostileMeetingThreadsTest&)> during_join;
  std::function<void(HostileMeetingThreadsTest&)> before_leave;
  // check runs at the end; it asserts what the case's mend promises.
  std::function<void(HostileMeetingThreadsTest&)> check;
  // The host's reads give up after this (the library's 20 s otherwise), so
  // that a main thread frozen on a read shows within the case's time.
  std::chrono::milliseconds adapter_reads{0};
  // step bounds each step of the case.
  std::chrono::milliseconds step = kStep;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class HostileMeetingThreadsTest : public MediaMeetingTest,
                                  public ::testing::WithParamInterface<Case> {
 public:
  bool ratchet() const override { return GetParam().ratchet; }

  TestHost& Host() { return bench_.Host(); }
  Participant& P(size_t i) { return *members_[i]->p; }
  Meeting& M(size_t i) { return *meetings_[i]; }
  Hostile& Eve() { return *eve_; }
  const MeetingDesc& Desc() const { return desc_; }
  MeetingBench& Bench() { return bench_; }
  Member& Mem(size_t i) { return *members_[i]; }
  using MediaMeetingTest::Media;

  // Each participant of the meeting with an engine, by index, while it is
  // there.
  std::vector<size_t> Present() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < meetings_.size(); ++i) {
      if (meetings_[i]) out.push_back(i);
    }
    return out;
  }

  // PackOf is the hash of the pack member `i` posted.
  tarnik::Hash32 PackOf(size_t i) {
    const auto post = MeetingTestAccess::OwnPost(M(i));
    return ParticipantKeyPacks::MakeHash(
        post->waitForResolveAndGetWithTimeout(WorkerContext()).pack);
  }

  // Keyed is whether member `i`'s list keys member `who`.
  bool Keys(size_t i, size_t who) {
    const auto key = P(who).Record().ToMapKey();
    for (const auto& k : KeyedOf(Runner(i))) {
      if (k.first == key) return true;
    }
    return false;
  }

  // Within pumps until `done` or `deadline`.
  bool Within(const std::function<bool()>& done) { return Host().PumpUntil(done, Step()); }
  std::chrono::milliseconds Step() const { return GetParam().step; }

  // Describe tells, for a failure message, what each present member seals
  // with and how many its list keys.
  std::string Describe() {
    std::ostringstream os;
    for (size_t i : Present()) {
      os << " " << P(i).Name() << ": sends " << Sending(i) << ", keys "
         << KeyedOf(Runner(i)).size();
      const lpl::State state = lpl::RunnerTestAccess::Current(Runner(i));
      if (state.hb_fails > 0) {
        os << ", " << state.hb_fails << " failed cycles (last: " << state.hb_last_fail_msg << ")";
      }
      const Participant::MainThreadCall longest = P(i).LongestMainThreadCall();
      if (longest.took >= std::chrono::milliseconds(500)) {
        os << ", main thread held "
           << std::chrono::duration_cast<std::chrono::milliseconds>(longest.took).count()
           << " ms in " << longest.what;
      }
      os << ";";
    }
    return os.str();
  }

  // ListsAgree waits until the list of every member of `who` keys exactly
  // `who`.
  bool ListsAgree(const std::vector<size_t>& who) {
    std::set<MeetingParticipant::MapKey> want;
    for (size_t i : who) want.insert(P(i).Record().ToMapKey());
    return Within([&] {
      for (size_t i : who) {
        std::set<MeetingParticipant::MapKey> got;
        for (const auto& k : KeyedOf(Runner(i))) got.insert(k.first);
        if (got != want) return false;
      }
      return true;
    });
  }

  // Complaints are what the hosts were told that a meeting must never tell
  // them under these faults: error 7002 and meeting aborts.
  std::vector<std::string> Complaints() {
    std::vector<std::string> out;
    for (Member* m : members_) {
      for (const ErrorDesc& e : m->p->App().Errors()) {
        if (e.code == 7002) out.push_back(m->p->Name() + " heard " + e.printf());
      }
      for (const std::string& call : Host().Journal().Calls(m->p->Name())) {
        if (call.rfind("OnMeetingAborted(", 0) == 0) out.push_back(m->p->Name() + ": " + call);
      }
    }
    return out;
  }

  // Reports counts member `i`'s unexpected-error reports of kind `typ`.
  size_t Reports(size_t i, halcyxd::v1::UnexpectedErrrorTyp typ) {
    size_t n = 0;
    for (const auto& e : members_[i]->telemetry->Events()) {
      n += e.kind == "UnexpectedError" && e.typ == typ ? 1 : 0;
    }
    return n;
  }

  // SetReadTimeouts gives every member's host reads `timeout`.
  void SetReadTimeouts(std::chrono::milliseconds timeout) {
    TimeoutOverrides overrides;
    overrides.adapter_reads = timeout;
    for (Member* m : members_) {
      OnHalcyx(*m->p, [&](Halcyx& engine) {
        ApplyTimeouts(overrides, HalcyxTestAccess::Adapter(engine), nullptr);
      });
    }
  }

  // QuickRekeys lets a departure's rekey come a second after the last one
  // (10 s otherwise), in every meeting there is.
  void QuickRekeys() {
    for (size_t i : Present()) {
      bench_.Main(*members_[i], [&](Halcyx&, const std::shared_ptr<Context>&) {
        meetings_[i]->GetRekeyController().SetRekeyTimeout(std::chrono::seconds(1));
      });
    }
  }

  // Faulted notes that delivery faults are set: some must strike by the
  // end (FaultsStruck).
  void Faulted() { faulted_ = true; }
  size_t FaultsStruck() {
    size_t n = 0;
    for (Member* m : members_) n += m->p->FaultHits();
    return n;
  }

 protected:
  void SetUp() override { eve_ = std::make_unique<Hostile>(bench_.Host(), "eve", 99); }

  void TearDown() override {
    eve_->StopRepeating();
    bench_.Host().OnAdd(nullptr);
    for (Member* m : members_) {
      m->p->App().SetValueReadEdit(nullptr);
      m->p->SetFaults({});
      m->p->SetRoundWork(nullptr);
      m->p->SetNoticeHook(nullptr);
      m->p->Resume();
    }
    MediaMeetingTest::TearDown();
  }

  std::unique_ptr<Hostile> eve_;
  bool faulted_ = false;
};

TEST_P(HostileMeetingThreadsTest, TheMeetingGoesOn) {
  const Case& c = GetParam();
  const Clock::time_point started = Clock::now();

  const uint32_t first = StartThree();
  ASSERT_NE(first, 0u) << "the meeting did not start, before any fault";
  QuickRekeys();
  // Eve is in the meeting from here on: she hears what everyone hears.
  ASSERT_TRUE(Eve().Join(desc_));
  if (c.adapter_reads.count() > 0) SetReadTimeouts(c.adapter_reads);
  if (c.before_join) {
    ASSERT_NO_FATAL_FAILURE(c.before_join(*this));
  }

  // Dave joins: every list keys him, and his frames and everyone's open
  // everywhere.
  ASSERT_TRUE(JoinAs(kD, "dave")) << "dave's engine did not join";
  QuickRekeys();
  if (c.during_join) {
    ASSERT_NO_FATAL_FAILURE(c.during_join(*this));
  }
  size_t refused = 0;
  const bool opened = Within([&] {
    refused += Media().Serve();
    const uint32_t mine = Sending(kD);
    if (mine == 0) return false;
    for (size_t i : {kA, kB, kC}) {
      if (Sending(i) != mine) return false;
    }
    return Media().OpenEverywhere(Media().SealAll({kA, kB, kC, kD}, "to dave"), {kA, kB, kC, kD}) ==
           0;
  });
  ASSERT_TRUE(opened) << "dave's frames did not open everywhere within " << Step().count()
                      << " ms:" << Describe();
  EXPECT_EQ(refused, 0u) << "a host's crypto object refused a key";
  ASSERT_TRUE(ListsAgree({kA, kB, kC, kD}))
      << "not every list keys the four within " << Step().count() << " ms:" << Describe();
  const uint32_t with_dave = Sending(kA);

  if (c.before_leave) {
    ASSERT_NO_FATAL_FAILURE(c.before_leave(*this));
  }

  // Carol leaves: a new generation, and a key she kept opens none of it.
  const auto carols = Media().LastKey(kC);
  ASSERT_FALSE(carols.second.empty()) << "carol holds no key";
  ASSERT_TRUE(Gone(kC)) << "carol's engine did not let the meeting go";
  size_t lost = 0;
  const uint32_t without_carol = Media().SendingAbove({kA, kB, kD}, with_dave, &lost, Step());
  ASSERT_NE(without_carol, 0u) << "no new generation reached everyone within " << Step().count()
                               << " ms of carol's departure:" << Describe();
  EXPECT_EQ(lost, 0u) << "frames lost or keys refused while the generation changed";
  EXPECT_GT(without_carol, carols.first);
  if (ratchet()) {
    EXPECT_EQ(without_carol & 0xFFu, 0u) << "a ratchet step carol could derive: " << without_carol;
  }
  const std::vector<Frame> after_leave = SealAll({kA, kB, kD}, "after carol left");
  OpenEverywhere(after_leave, {kA, kB, kD});
  ExpectKeptKeyOpensNone(carols, without_carol, after_leave);
  ASSERT_TRUE(ListsAgree({kA, kB, kD}))
      << "not every list dropped carol within " << Step().count() << " ms:" << Describe();

  if (c.check) {
    ASSERT_NO_FATAL_FAILURE(c.check(*this));
  }
  if (faulted_) {
    EXPECT_GT(FaultsStruck(), 0u) << "the delivery faults never struck";
  }
  for (const std::string& complaint : Complaints()) ADD_FAILURE() << complaint;

  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  RecordProperty("case_ms", std::to_string(took.count()));
}

// --- the faults ---------------------------------------------------------------------------

// WriteBeforeJoinAndLeave has eve write `value` under `key` before dave
// joins and again before carol leaves, so the join and the departure's
// rekey both meet it.
Case WriteBeforeJoinAndLeave(std::string name, bool ratchet, std::string key, Bytes value,
                             bool raw = false) {
  Case c;
  c.name = std::move(name);
  c.ratchet = ratchet;
  c.before_join = [key, value, raw](HostileMeetingThreadsTest& t) {
    t.Eve().Write(key, value, raw);
  };
  c.before_leave = c.before_join;
  return c;
}

// An old heartbeat of the leader's written back: the one stored before dave
// joined once the leader has written on, and a later one eve heard before
// carol leaves.
Case ReplayedHeartbeat() {
  Case c;
  c.name = "ForeignHbReplayed";
  auto old = std::make_shared<Bytes>();
  c.before_join = [old](HostileMeetingThreadsTest& t) {
    *old = t.Eve().Stored("hb");
    ASSERT_FALSE(old->empty()) << "no heartbeat is stored";
  };
  c.during_join = [old](HostileMeetingThreadsTest& t) {
    ASSERT_TRUE(t.Within([&] { return t.Eve().Stored("hb") != *old; }))
        << "the leader wrote no heartbeat after dave joined";
    t.Eve().Write("hb", *old, true);
  };
  c.before_leave = [](HostileMeetingThreadsTest& t) {
    const std::vector<Notice> heard = t.Eve().Heard();
    const auto first = std::find_if(heard.begin(), heard.end(), [](const Notice& n) {
      return n.kind == NoticeKind::kMeetingValueChanged && n.key == "hb";
    });
    ASSERT_NE(first, heard.end()) << "eve heard no heartbeat";
    ASSERT_TRUE(t.Eve().Replay(*first));
  };
  return c;
}

// Dave's pack value is overwritten once the leader has keyed him, while
// the followers have not yet fetched it: their copies of the leader's
// heartbeats wait in their hosts until then.
Case OverwrittenPackValue(bool ratchet) {
  Case c;
  c.name = std::string("OverwrittenPackValue") + (ratchet ? "Ratchet" : "Legacy");
  c.ratchet = ratchet;
  c.before_join = [](HostileMeetingThreadsTest& t) {
    for (size_t i : {kB, kC}) {
      t.P(i).SetNoticeHook([](const Notice& n) {
        return n.kind == NoticeKind::kMeetingValueChanged && n.key == "hb"
                   ? NoticeVerdict::kHold
                   : NoticeVerdict::kDeliver;
      });
    }
  };
  c.during_join = [](HostileMeetingThreadsTest& t) {
    const bool keyed = t.Within([&] { return t.Keys(kA, kD); });
    for (size_t i : {kB, kC}) t.P(i).SetNoticeHook(nullptr);
    if (keyed) {
      const std::string key = pkpHashToMeetingValueKey(t.PackOf(kD));
      ASSERT_FALSE(t.Eve().Stored(key).empty()) << "dave's pack value is not stored";
      t.Eve().Write(key, kJunk);
    }
    for (size_t i : {kB, kC}) t.P(i).ReleaseHeld();
    ASSERT_TRUE(keyed) << "the leader did not key dave";
  };
  return c;
}

// Eve posts `count` seed boxes nobody can open, to bob and to everyone.
Case SeedPostFlood() {
  Case c;
  c.name = "FloodOfUnopenableMkPosts";
  constexpr size_t kPosts = 300;
  c.before_join = [](HostileMeetingThreadsTest& t) {
    for (size_t i = 0; i < kPosts; ++i) {
      Bytes junk = kJunk;
      junk.push_back(static_cast<uint8_t>(i));
      if (i % 3 == 0) {
        t.Eve().Post("mk", junk);
      } else {
        t.Eve().PostTo(t.P(kB).Record(), "mk", junk);
      }
    }
    t.Bench().Settle(t.M(kB));
  };
  c.check = [](HostileMeetingThreadsTest& t) {
    for (size_t i : t.Present()) {
      SCOPED_TRACE(t.P(i).Name());
      size_t kept = 0;
      ASSERT_TRUE(MeetingTestAccess::OnPool(
          t.M(i), [&] { kept = MeetingTestAccess::PendingSeedPosts(t.M(i)).size(); }));
      EXPECT_LE(kept, 16u) << "unopened seed posts kept";
      EXPECT_LE(t.Reports(i, halcyxd::v1::UE_REJECTMK), 1u)
          << "telemetry reports of unopened seed posts within a minute";
    }
  };
  return c;
}

// Bob's host writes many packs of bob's, each good, under their keys; the
// leader verifies each. Afterwards the values are gone, and the leader must
// hold none of them but the one bob's mapping names.
Case PackFlood() {
  Case c;
  c.name = "FloodOfPacks";
  constexpr size_t kPacks = 40;
  auto hashes = std::make_shared<std::vector<tarnik::Hash32>>();
  c.before_join = [hashes](HostileMeetingThreadsTest& t) {
    hashes->clear();
    auto bob = Hostile::Riding(t.Host(), t.P(kB), t.Desc());
    Member& leader = t.Mem(kA);
    leader.gctx->GetServerKeys()->UpdateServerKeys(WorkerContext());
    const auto signer = t.Bench().Keys().SigningKeys().front();
    const int64_t now = leader.gctx->GetClock()->UTCnow();
    for (size_t i = 0; i < kPacks; ++i) {
      const client::ParticipantKeyPackP2 pack =
          MakeBoundKeyPack(signer, t.P(kB).Identity().uid, t.Desc(), t.P(kB).Record(),
                           tarnik::signing::generate_keypair(), now, 24LL * 3600 * 1'000'000'000);
      const tarnik::Hash32 hash = ParticipantKeyPacks::MakeHash(pack);
      hashes->push_back(hash);
      bob->Write(pkpHashToMeetingValueKey(hash), BytesOfMessage(pack));
    }
    t.Bench().Settle(t.M(kA));
  };
  // A pack the leader holds it answers without the host; one it dropped it
  // reads from the host again.
  c.check = [hashes](HostileMeetingThreadsTest& t) {
    ASSERT_FALSE(hashes->empty());
    size_t held = 0;
    for (const auto& hash : *hashes) {
      const std::string read =
          "GetMeetingValues(" + t.Desc().mid + "," + pkpHashToMeetingValueKey(hash) + ")";
      const auto reads = [&] {
        const auto calls = t.Host().Journal().Calls(t.P(kA).Name());
        return std::count(calls.begin(), calls.end(), read);
      };
      const auto before = reads();
      // Whether the store then takes it or refuses it is its own business.
      (void)t.Bench().OffMain([&] {
        MeetingTestAccess::KeyPacks(t.M(kA)).GetWithPKPHash(WorkerContext(), hash,
                                                            PKPVerifyMode_Full);
      });
      held += reads() == before ? 1 : 0;
    }
    EXPECT_EQ(held, 0u) << "the leader still holds packs of bob's that his mapping does not name";
  };
  return c;
}

// Bob's host asks the library for a pairwise key on every round of its
// main thread, and its copy of the meeting values lags: its first read of
// dave's pack finds nothing. A chain update that then reads the pack from
// the host while holding what that call takes freezes the main thread
// until the read gives up.
constexpr std::chrono::milliseconds kPackLag{4500};

Case BusyMainThread() {
  Case c;
  c.name = "MainThreadCallsIntoTheListEachRound";
  c.adapter_reads = std::chrono::milliseconds(3000);
  // Set on the main thread by bob's host, read by the test once it is done.
  auto lagged = std::make_shared<std::atomic<bool>>(false);
  c.before_join = [lagged](HostileMeetingThreadsTest& t) {
    *lagged = false;
    const MeetingDesc desc = t.Host().Server().Desc(t.Desc().mid);
    const MeetingParticipant alice = t.P(kA).Record();
    t.P(kB).SetRoundWork(
        [desc, alice](IHalcyx& engine) { (void)engine.GetPairwiseMeetingKey(desc, alice); });
    t.P(kB).SetNoticeHook([](const Notice& n) {
      return n.kind == NoticeKind::kMeetingValueChanged && n.key == "hb" ? NoticeVerdict::kHold
                                                                         : NoticeVerdict::kDeliver;
    });
  };
  c.during_join = [lagged](HostileMeetingThreadsTest& t) {
    ASSERT_TRUE(t.Bench().Posted(t.M(kD))) << "dave's pack was not posted";
    const std::string key = pkpHashToMeetingValueKey(t.PackOf(kD));
    // The lag outlasts the poll of a prefetch, so the pack is still
    // missing when the update is applied.
    auto until = std::make_shared<Clock::time_point>();
    t.P(kB).App().SetValueReadEdit([key, lagged, until](const std::vector<std::string>& keys,
                                                        std::vector<std::vector<uint8_t>>& values) {
      for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        if (keys[i] != key) continue;
        if (!*lagged) *until = Clock::now() + kPackLag;
        *lagged = true;
        if (Clock::now() < *until) values[i].clear();
      }
    });
    t.P(kB).ResetLongestMainThreadCall();
    t.P(kB).SetNoticeHook(nullptr);
    t.P(kB).ReleaseHeld();
  };
  c.check = [lagged](HostileMeetingThreadsTest& t) {
    t.P(kB).SetRoundWork(nullptr);
    t.P(kB).App().SetValueReadEdit(nullptr);
    EXPECT_TRUE(*lagged) << "bob's host never read dave's pack";
    const Participant::MainThreadCall longest = t.P(kB).LongestMainThreadCall();
    EXPECT_LT(longest.took, std::chrono::milliseconds(1000))
        << "bob's main thread was held "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest.took).count() << " ms in "
        << longest.what;
  };
  return c;
}

Case SlowMainThread() {
  Case c;
  c.name = "SlowMainThreads";
  c.before_join = [](HostileMeetingThreadsTest& t) {
    for (size_t i : {kB, kC}) {
      t.P(i).SetRoundWork(
          [](IHalcyx&) { std::this_thread::sleep_for(std::chrono::milliseconds(15)); });
    }
  };
  c.before_leave = [](HostileMeetingThreadsTest& t) {
    t.P(kD).SetRoundWork(
        [](IHalcyx&) { std::this_thread::sleep_for(std::chrono::milliseconds(15)); });
  };
  return c;
}

// Bob's main thread does not run at all for a while, as dave joins.
Case StalledParticipant() {
  Case c;
  c.name = "StalledMainThread";
  c.before_join = [](HostileMeetingThreadsTest& t) { t.P(kB).Stall(); };
  c.during_join = [](HostileMeetingThreadsTest& t) {
    const auto until = Clock::now() + std::chrono::milliseconds(2500);
    t.Within([&] { return Clock::now() >= until; });
    t.P(kB).Resume();
  };
  return c;
}

// Faults puts `faults` on the deliveries of the followers and, when
// `joiner`, of dave; the leader's own deliveries stay sound (its
// acknowledged writes wait for their echo).
Case Faults(std::string name, bool ratchet, std::vector<NoticeFault> faults, bool joiner,
            std::chrono::milliseconds step = kStep) {
  Case c;
  c.step = step;
  c.name = std::move(name);
  c.ratchet = ratchet;
  c.before_join = [faults](HostileMeetingThreadsTest& t) {
    for (size_t i : {kB, kC}) t.P(i).SetFaults(faults);
    t.Faulted();
  };
  if (joiner) c.during_join = [faults](HostileMeetingThreadsTest& t) { t.P(kD).SetFaults(faults); };
  return c;
}

NoticeFault Fault(NoticeFault::Kind kind, std::function<bool(const Notice&)> hits, size_t every,
                  size_t limit) {
  NoticeFault f;
  f.kind = kind;
  f.hits = std::move(hits);
  f.every = every;
  f.limit = limit;
  return f;
}

// The newcomer's stores refuse every write for its first moments: its
// set-up and its join meet them.
Case FailingStores() {
  Case c;
  c.name = "NewcomersStoresFailWritesForAWhile";
  c.before_join = [](HostileMeetingThreadsTest& t) {
    t.Host().OnAdd([](Participant& p) {
      p.MemoryStore().FailSetFor(std::chrono::milliseconds(1500));
      p.SecretStore().FailSetFor(std::chrono::milliseconds(1500));
    });
  };
  c.during_join = [](HostileMeetingThreadsTest& t) { t.Host().OnAdd(nullptr); };
  c.check = [](HostileMeetingThreadsTest& t) {
    EXPECT_GT(t.P(kD).MemoryStore().InjectedFailures() + t.P(kD).SecretStore().InjectedFailures(),
              0u)
        << "no store write was refused";
  };
  return c;
}

// --- writers that never stop, and single writes the leader answers -----------------------

// The followers' copies of the leader's heartbeats wait in their hosts until
// dave is keyed on the leader's list; then eve starts writing over dave's
// pack value (or deleting it) each time the leader has written it back, so
// that every follower's read finds her doing (their hosts answer their
// reads of it so, however the threads fall). The followers key dave from a
// write-back they hear.
Case ReactivePackOverwriter(bool ratchet, bool deletes) {
  Case c;
  c.name = std::string(deletes ? "ReactivePackDeleter" : "ReactivePackOverwriter") +
           (ratchet ? "Ratchet" : "Legacy");
  c.ratchet = ratchet;
  c.before_join = [](HostileMeetingThreadsTest& t) {
    for (size_t i : {kB, kC}) {
      t.P(i).SetNoticeHook([](const Notice& n) {
        return n.kind == NoticeKind::kMeetingValueChanged && n.key == "hb"
                   ? NoticeVerdict::kHold
                   : NoticeVerdict::kDeliver;
      });
    }
  };
  auto writes = std::make_shared<std::atomic<size_t>>(0);
  c.during_join = [deletes, writes](HostileMeetingThreadsTest& t) {
    const bool keyed = t.Within([&] { return t.Keys(kA, kD); });
    if (keyed) {
      const std::string key = pkpHashToMeetingValueKey(t.PackOf(kD));
      ASSERT_FALSE(t.Eve().Stored(key).empty()) << "dave's pack value is not stored";
      t.Eve().Repeat(
          [key, deletes, writes](Hostile& eve, size_t) {
            const Bytes stored = eve.Stored(key);
            if (stored.empty()) return;
            if (deletes) {
              eve.Delete(key);
            } else {
              if (stored == Bytes{0x01, 0xff, 0xff, 0xff, 0x07}) return;
              eve.Write(key, kJunk);
            }
            ++*writes;
          },
          std::chrono::milliseconds(1));
      ASSERT_TRUE(t.Within([&] { return *writes > 0; })) << "eve never wrote";
      const Bytes found = deletes ? Bytes() : Bytes{0x01, 0xff, 0xff, 0xff, 0x07};
      for (size_t i : {kB, kC}) {
        t.P(i).App().SetValueReadEdit(
            [key, found](const std::vector<std::string>& keys,
                         std::vector<std::vector<uint8_t>>& values) {
              for (size_t j = 0; j < keys.size() && j < values.size(); ++j) {
                if (keys[j] == key) values[j] = found;
              }
            });
      }
    }
    for (size_t i : {kB, kC}) t.P(i).SetNoticeHook(nullptr);
    for (size_t i : {kB, kC}) t.P(i).ReleaseHeld();
    ASSERT_TRUE(keyed) << "the leader did not key dave";
  };
  c.check = [writes](HostileMeetingThreadsTest& t) {
    t.Eve().StopRepeating();
    for (size_t i : {kB, kC}) t.P(i).App().SetValueReadEdit(nullptr);
    EXPECT_GT(writes->load(), 1u) << "the leader never wrote dave's pack back";
  };
  return c;
}

// Eve writes "hb" every 2 ms from once dave is keyed to the end, each time
// other bytes, on a host whose conditional writes compare: whatever the
// leader reads back is stale by its next write. So that this holds however
// the threads fall, the leader's host answers its reads of "hb" with bytes
// eve never leaves there. Carol's departure still has to reach every list
// through the leader's heartbeats.
Case ContinuousHeartbeatWriter(bool ratchet) {
  Case c;
  c.name = std::string("ContinuousHbWriter") + (ratchet ? "Ratchet" : "Legacy");
  c.ratchet = ratchet;
  c.before_leave = [](HostileMeetingThreadsTest& t) {
    t.P(kA).App().SetValueReadEdit(
        [](const std::vector<std::string>& keys, std::vector<std::vector<uint8_t>>& values) {
          for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
            if (keys[i] == "hb") values[i] = {0x01, 0xff, 0xff, 0xff, 0x07, 0x00};
          }
        });
    t.Eve().Repeat(
        [](Hostile& eve, size_t n) {
          Bytes junk = kJunk;
          for (size_t v = n; v > 0; v >>= 8) junk.push_back(static_cast<uint8_t>(v));
          eve.Write("hb", junk);
        },
        std::chrono::milliseconds(2));
  };
  c.check = [](HostileMeetingThreadsTest& t) {
    t.Eve().StopRepeating();
    t.P(kA).App().SetValueReadEdit(nullptr);
    EXPECT_GT(t.Eve().Sent(), 100u) << "eve did not keep writing";
  };
  return c;
}

// Eve writes the other scheme's "ff" once, right before dave joins: dave
// may read it before the leader has answered it. By the end the store holds
// the leader's flags again and everyone, dave included, runs the meeting's
// scheme. In the legacy meeting the generation is first taken past 255,
// where a generation alone no longer tells the schemes apart.
Case FlippedFlagsOnce(bool ratchet) {
  Case c;
  c.name = std::string("ForeignFfFlippedOnceTo") + (ratchet ? "LegacyRatchet" : "RatchetLegacy");
  c.ratchet = ratchet;
  auto own = std::make_shared<Bytes>();
  c.before_join = [ratchet, own](HostileMeetingThreadsTest& t) {
    if (!ratchet) {
      ASSERT_EQ(t.Bench().OffMain([&] {
        const auto ctx = WorkerContext();
        MeetingTestAccess::LegacySeeds(t.M(kA))
            .Set(ctx, 300, SecretKeySeed(Bytes(32, 0x5a), 300), true);
        t.M(kA).Rekey(ctx);
      }),
                "");
      size_t lost = 0;
      ASSERT_GT(t.Media().SendingAbove({kA, kB, kC}, 300, &lost, t.Step()), 300u)
          << "the legacy meeting did not pass generation 300:" << t.Describe();
    }
    *own = t.Eve().Stored("ff");
    ASSERT_FALSE(own->empty()) << "no flags are stored";
    t.Eve().Write("ff", Flags(!ratchet));
  };
  c.check = [ratchet, own](HostileMeetingThreadsTest& t) {
    EXPECT_EQ(t.Eve().Stored("ff"), *own) << "the leader did not write its flags back";
    for (size_t i : t.Present()) {
      SCOPED_TRACE(t.P(i).Name());
      EXPECT_EQ(static_cast<bool>(MeetingTestAccess::Flags(t.M(i)).ratchet), ratchet);
    }
  };
  return c;
}

Case NoFault(bool ratchet) {
  Case c;
  c.name = std::string("NoFault") + (ratchet ? "Ratchet" : "Legacy");
  c.ratchet = ratchet;
  return c;
}

std::vector<Case> Cases() {
  using Kind = NoticeFault::Kind;
  const auto values = NoticeFault::Values();
  const auto posts = NoticeFault::Posts();
  std::vector<Case> cases = {
      NoFault(true),
      NoFault(false),
      // 1. Foreign "hb" writes.
      WriteBeforeJoinAndLeave("ForeignHbJunk", true, "hb", kJunk),
      ReplayedHeartbeat(),
      // 2. Foreign "mkg" values, in both schemes.
      WriteBeforeJoinAndLeave("ForeignMkgFFFFFF00Ratchet", true, "mkg", Generation(0xFFFFFF00u)),
      WriteBeforeJoinAndLeave("ForeignMkgFFFFFF00Legacy", false, "mkg", Generation(0xFFFFFF00u)),
      WriteBeforeJoinAndLeave("ForeignMkgFFFFFFFFRatchet", true, "mkg", Generation(0xFFFFFFFFu)),
      WriteBeforeJoinAndLeave("ForeignMkgFFFFFFFFLegacy", false, "mkg", Generation(0xFFFFFFFFu)),
      WriteBeforeJoinAndLeave("ForeignMkgUnparsableRatchet", true, "mkg", kJunk),
      WriteBeforeJoinAndLeave("ForeignMkgUnparsableLegacy", false, "mkg", kJunk),
      // 3. An overwritten pack value.
      OverwrittenPackValue(true),
      OverwrittenPackValue(false),
      // 4. Foreign "ff": junk, and the other scheme's flag.
      WriteBeforeJoinAndLeave("ForeignFfJunk", true, "ff", kJunk),
      WriteBeforeJoinAndLeave("ForeignFfFlippedToLegacy", true, "ff", Flags(false)),
      WriteBeforeJoinAndLeave("ForeignFfFlippedToRatchet", false, "ff", Flags(true)),
      // 5. Floods.
      SeedPostFlood(),
      PackFlood(),
      // The host's main thread.
      BusyMainThread(),
      SlowMainThread(),
      StalledParticipant(),
      // Delivery faults of every host.
      // A lost echo of a participant's own acknowledged write holds it for
      // the write's 20 s: the lost value change is one of the leader's
      // heartbeats, at each follower.
      Faults("DroppedHeartbeatNotices", true, {Fault(Kind::kDrop, NoticeFault::Values("hb"), 1, 1)},
             true),
      Faults("DroppedBoardPosts", false, {Fault(Kind::kDrop, posts, 3, 2)}, false),
      Faults("DuplicatedValuesAndPosts", true,
             {Fault(Kind::kDuplicate, values, 1, 1000), Fault(Kind::kDuplicate, posts, 1, 1000)},
             true),
      Faults("ReorderedValuesAndPosts", false,
             {Fault(Kind::kReorder, values, 2, 1000), Fault(Kind::kReorder, posts, 2, 1000)}, true),
      FailingStores(),
      // Repeated writers, and single writes each direction of "ff".
      ReactivePackOverwriter(true, false),
      ReactivePackOverwriter(false, false),
      ReactivePackOverwriter(true, true),
      ReactivePackOverwriter(false, true),
      ContinuousHeartbeatWriter(true),
      ContinuousHeartbeatWriter(false),
      FlippedFlagsOnce(true),
      FlippedFlagsOnce(false),
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileMeetingThreadsTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// --- leader changes once the generation has moved on -------------------------------------
// Alice leads bob and carol through two full rekeys, past what a leader
// holding no seed would make first (512; legacy: 2), and leaves; the host
// names the next leader. A row's before_join runs before she leaves, its
// before_leave between her leaving and the host naming the next leader.

class HostileLeaderChangeThreadsTest : public HostileMeetingThreadsTest {
 public:
  // JoinUnkeyed has dave join while alice's host keeps his pack's post from
  // her, so nobody keys him; he leads once alice has left.
  void JoinUnkeyed() {
    P(kA).SetNoticeHook([](const Notice& n) {
      return n.kind == NoticeKind::kBulletinBoardPost && n.item.category == "pkp"
                 ? NoticeVerdict::kHold
                 : NoticeVerdict::kDeliver;
    });
    ASSERT_TRUE(JoinAs(kD, "dave")) << "dave's engine did not join";
    ASSERT_TRUE(Bench().Posted(M(kD))) << "dave's pack was not posted";
    Bench().Settle(M(kA));
    ASSERT_FALSE(Keys(kA, kD)) << "alice keyed dave";
    ASSERT_EQ(Sending(kD), 0u) << "dave holds a key";
    next_leader_ = kD;
    stay_ = {kB, kC, kD};
  }

 protected:
  size_t next_leader_ = kB;
  std::vector<size_t> stay_ = {kB, kC};
};

HostileLeaderChangeThreadsTest& LeaderChange(HostileMeetingThreadsTest& t) {
  return static_cast<HostileLeaderChangeThreadsTest&>(t);
}

TEST_P(HostileLeaderChangeThreadsTest, TheNewLeaderKeysTheRestAndNotTheOneWhoLeft) {
  const Case& c = GetParam();
  ASSERT_NE(StartThree(), 0u) << "the meeting did not start, before any fault";
  QuickRekeys();
  ASSERT_TRUE(Eve().Join(desc_));
  uint32_t sending = Sending(kA);
  for (int rekey = 0; rekey < 2; ++rekey) {
    Bench().Main(Mem(kA), [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
      M(kA).GetRekeyController().ForceRekey(ctx);
    });
    size_t lost = 0;
    sending = Media().SendingAbove({kA, kB, kC}, sending, &lost, Step());
    ASSERT_NE(sending, 0u) << "alice's rekey did not reach everyone:" << Describe();
    EXPECT_EQ(lost, 0u);
  }
  EXPECT_GT(sending, ratchet() ? 512u : 2u);
  if (c.before_join) {
    ASSERT_NO_FATAL_FAILURE(c.before_join(*this));
  }

  const auto alices = Media().LastKey(kA);
  ASSERT_FALSE(alices.second.empty()) << "alice holds no key";
  ASSERT_TRUE(Gone(kA)) << "alice's engine did not let the meeting go";
  if (c.before_leave) {
    ASSERT_NO_FATAL_FAILURE(c.before_leave(*this));
  }
  Host().Server().SetLeader(desc_.mid, P(next_leader_).Record());

  // Those who stay seal with one generation past alice's and open each
  // other's frames; her last key opens none of them.
  size_t refused = 0;
  std::vector<Frame> frames;
  const bool opened = Within([&] {
    refused += Media().Serve();
    const uint32_t mine = Sending(next_leader_);
    if (mine <= sending) return false;
    for (size_t i : stay_) {
      if (Sending(i) != mine) return false;
    }
    frames = Media().SealAll(stay_, "after alice left");
    return Media().OpenEverywhere(frames, stay_) == 0;
  });
  ASSERT_TRUE(opened) << "no generation past alice's opened everywhere within " << Step().count()
                      << " ms:" << Describe();
  EXPECT_EQ(refused, 0u) << "a host's crypto object refused a key";
  const uint32_t after = Sending(next_leader_);
  if (ratchet()) {
    EXPECT_EQ(after & 0xFFu, 0u) << "a ratchet step alice could derive: " << after;
  }
  ExpectKeptKeyOpensNone(alices, after, frames);
  ASSERT_TRUE(ListsAgree(stay_)) << "the lists do not key the same participants within "
                                 << Step().count() << " ms:" << Describe();
  if (c.check) {
    ASSERT_NO_FATAL_FAILURE(c.check(*this));
  }
  for (const std::string& complaint : Complaints()) ADD_FAILURE() << complaint;
}

Case LeaderChangeCase(std::string name, bool ratchet) {
  Case c;
  c.name = std::move(name) + (ratchet ? "Ratchet" : "Legacy");
  c.ratchet = ratchet;
  return c;
}

// The control: the lead moves to a keyed follower, nothing else happens.
Case ToAKeyedFollower(bool ratchet) { return LeaderChangeCase("ToAKeyedFollower", ratchet); }

// A newcomer nobody keyed holds no seed when it takes the lead.
Case ToANewcomerNobodyKeyed(bool ratchet) {
  Case c = LeaderChangeCase("ToANewcomerNobodyKeyed", ratchet);
  c.before_join = [](HostileMeetingThreadsTest& t) { LeaderChange(t).JoinUnkeyed(); };
  return c;
}

// Eve writes alice's last heartbeat back with one signature byte flipped as
// alice leaves, before bob takes the lead.
Case BrokenCopyOfTheLastHeartbeat(bool ratchet) {
  Case c = LeaderChangeCase("ToAKeyedFollowerOverABrokenCopyOfTheLastHeartbeat", ratchet);
  c.before_leave = [](HostileMeetingThreadsTest& t) {
    Bytes stored = t.Eve().Stored("hb");
    client::LPLHeartbeat last;
    ASSERT_TRUE(stored.size() > 1 &&
                last.ParseFromArray(stored.data() + 1, static_cast<int>(stored.size() - 1)))
        << "no heartbeat is stored";
    std::string signature = last.signature();
    ASSERT_FALSE(signature.empty());
    signature[signature.size() / 2] ^= 0x01;
    last.set_signature(signature);
    t.Eve().Write("hb", BytesOfMessage(last));
  };
  return c;
}

std::vector<Case> LeaderChangeCases() {
  std::vector<Case> cases;
  for (const bool ratchet : {true, false}) {
    cases.push_back(ToAKeyedFollower(ratchet));
    cases.push_back(ToANewcomerNobodyKeyed(ratchet));
    cases.push_back(BrokenCopyOfTheLastHeartbeat(ratchet));
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(LeaderChanges, HostileLeaderChangeThreadsTest,
                         ::testing::ValuesIn(LeaderChangeCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace test
}  // namespace halcyx
