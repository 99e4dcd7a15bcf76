// The two key managers on a manual clock. "mkg" lives in the recording
// host's store and is read through the real host adapter, whose main thread
// runs beside the test; it is written through a small acknowledged setter
// that honours the conditional form as a host store would. The test thread
// plays the meeting's pool, the controller's worker the rekey thread. Seeds
// are compared in constant time and never printed: failures name
// generations only.

#include "meeting/meeting_key_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "foundation/version_byte.h"
#include "meeting/key_generations.h"
#include "protocol/meeting_seed/meeting_seed.h"
#include "support/core/heartbeat_driver.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/manual_clock.h"
#include "support/foundation/recorders.h"
#include "support/meeting/meeting_access.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;
const MeetingDesc kM{"n-m1", "m1", MeetingTypeMaster};
const char kMkg[] = "mkg";

Bytes MkgBytes(uint32_t generation) {
  const std::string s = meeting_seed::SerializeSeedMetadata(generation);
  return Bytes(s.begin(), s.end());
}

bool SameSeed(const SecretKeySeed& a, const SecretKeySeed& b) {
  return a.Generation() == b.Generation() &&
         tarnik::secure_equal(a.Seed().data(), b.Seed().data(), SecretKeySeed::kSeedSize);
}

// Failure names how a call ended: "ok", or "<code> <message>".
std::string Failure(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const InternalError& e) {
    return std::to_string(e.code()) + " " + e.message();
  }
}

// StoreSetter is an acknowledged setter over the recording host's store:
// a write is in the store when the call returns. A conditional write whose
// expected value is not the stored one is refused, and the call then fails
// as the real setter does when no echo comes. BeforeWrite runs first, on
// the writer's thread, to fail a write or to write from elsewhere.
class StoreSetter : public IMeetingValueSetter {
 public:
  explicit StoreSetter(test::RecordingApp* app) : app_(app) {}

  struct Write {
    Bytes value;
    Bytes old_value;
  };
  std::vector<Write> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  void BeforeWrite(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    before_write_ = std::move(hook);
  }

  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const std::string& key, const Bytes& value) override {
    SetMeetingValue(ctx, desc, key, value, {}, OutboundMeetingValue::kDefaultTimeout);
  }
  void SetMeetingValue(const std::shared_ptr<Context>& /*ctx*/, const MeetingDesc& desc,
                       const std::string& key, const Bytes& value, const Bytes& old_value,
                       std::chrono::seconds /*timeout*/) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = before_write_;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!old_value.empty() &&
        app_->MeetingValue(desc.mid, key) != prependLatestVersion(old_value)) {
      throw SetMeetingValueException();
    }
    app_->PutMeetingValue(desc.mid, key, prependLatestVersion(value));
    writes_.push_back({value, old_value});
  }
  bool SetMeetingValues(const std::shared_ptr<Context>&, const MeetingDesc&,
                        const std::vector<OutboundMeetingValue>&) override {
    ADD_FAILURE() << "the key managers write one value at a time";
    return false;
  }
  void SetMeetingValueAsync(const std::shared_ptr<Context>&, const MeetingDesc&, const std::string&,
                            const Bytes&, const Bytes&) override {
    ADD_FAILURE() << "the key managers await their writes";
  }
  void SetMeetingValueAsync(const std::shared_ptr<Context>&, const MeetingDesc&, const std::string&,
                            const Bytes&) override {
    ADD_FAILURE() << "the key managers await their writes";
  }
  void SetMeetingValuesAsync(const std::shared_ptr<Context>&, const MeetingDesc&,
                             const std::vector<OutboundMeetingValue>&) override {
    ADD_FAILURE() << "the key managers await their writes";
  }
  void OnMeetingValueChanged(const std::shared_ptr<Context>&, const MeetingDesc&,
                             const std::string&, const Bytes&) override {}
  void Shutdown() override {}

 private:
  test::RecordingApp* const app_;
  std::mutex mutex_;
  std::vector<Write> writes_;           // guarded by mutex_
  std::function<void()> before_write_;  // guarded by mutex_
};

// FullRekeyer is the meeting as the controller sees it: each rekey asks the
// key manager for the next full generation.
class FullRekeyer : public IRekeyer {
 public:
  void SetManager(IMeetingKeyManager* manager) { manager_ = manager; }
  bool WaitForRekeys(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_ >= n; });
  }
  std::vector<uint32_t> Generations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return generations_;
  }

  void Rekey(const std::shared_ptr<Context>& ctx) override {
    uint32_t generation = 0;
    try {
      generation = manager_->GetNextFullRekeySKS(ctx)->Generation();
    } catch (...) {
      finish(0);
      throw;
    }
    finish(generation);
  }
  void OnHalcyxError(const std::shared_ptr<Context>&, const ErrorDesc&) override {}

 private:
  void finish(uint32_t generation) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_;
      generations_.push_back(generation);
    }
    cv_.notify_all();
  }

  IMeetingKeyManager* manager_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  int done_ = 0;                       // guarded by mutex_
  std::vector<uint32_t> generations_;  // guarded by mutex_
};

// AdapterPump is the host's heartbeat as far as these tests need it: the
// adapter's queued host calls (the reads of "mkg" from worker threads).
class AdapterPump : public test::HeartbeatDriver::Client {
 public:
  AdapterPump(VexoAppAdapter* adapter, std::shared_ptr<Context> ctx)
      : adapter_(adapter), ctx_(std::move(ctx)) {}
  void RunRound() override { adapter_->Pump(ctx_); }

 private:
  VexoAppAdapter* const adapter_;
  const std::shared_ptr<Context> ctx_;
};

// KeyManagerThreadsTest holds one meeting's key parts: both seed stores,
// the controller and both managers, of which a test uses one.
class KeyManagerThreadsTest : public ::testing::Test {
 protected:
  KeyManagerThreadsTest() {
    driver_.Add(&pump_);
    driver_.Start();
    gctx_.setVa(&adapter_);
    gctx_.setClock(&clock_);
    gctx_.SetLog(&logger_);
    seeds_ = std::make_unique<SecretKeySeeds>(&gctx_, kM);
    ratchet_ = std::make_unique<MeetingKeyManager>(&gctx_, kM, &controller_, &setter_, &bag_);
    legacy_ =
        std::make_unique<LegacyMeetingKeyManager>(&gctx_, kM, &controller_, &setter_, seeds_.get());
  }
  ~KeyManagerThreadsTest() override {
    controller_.Shutdown(ctx_);
    driver_.Stop();
  }

  // StartRekeys starts the controller's worker over `manager`.
  void StartRekeys(IMeetingKeyManager* manager) {
    rekeyer_.SetManager(manager);
    controller_.Setup(ctx_);
  }

  void PutMkg(const Bytes& bytes) {
    main_.app().PutMeetingValue(kM.mid, kMkg, prependLatestVersion(bytes));
  }
  void PutMkg(uint32_t generation) { PutMkg(MkgBytes(generation)); }
  // Mkg is the generation in the store, 0 when absent.
  uint32_t Mkg() {
    const Bytes stored = main_.app().MeetingValue(kM.mid, kMkg);
    if (stored.empty()) return 0;
    return meeting_seed::ReadSeedGeneration(std::string(stored.begin() + 1, stored.end()));
  }
  uint32_t NewcomerGeneration(IMeetingKeyManager& manager) {
    const auto seed = manager.GetSKSForNewParticipant(ctx_);
    return seed ? seed->Generation() : 0;
  }

  test::TestMainThread main_;
  VexoAppAdapter adapter_{&main_.app(), &main_.app(), main_.manager()};
  AdapterPump pump_{&adapter_, main_.ctx()};
  test::HeartbeatDriver driver_{&main_.app().Main()};
  test::ManualClock clock_;
  test::LockingLogger logger_;
  GlobalContext gctx_;
  StoreSetter setter_{&main_.app()};
  SecretKeySeedBag bag_{nullptr};
  std::unique_ptr<SecretKeySeeds> seeds_;
  FullRekeyer rekeyer_;
  RekeyController controller_{&gctx_, &rekeyer_};
  std::unique_ptr<MeetingKeyManager> ratchet_;
  std::unique_ptr<LegacyMeetingKeyManager> legacy_;
  const std::shared_ptr<Context> ctx_ =
      Context::NewWorkerThreadContext(Context::SourceApplication::kMeeting);
};

// FullRekeyCase is one full rekey from a given start: the generations held,
// the bytes of "mkg" (empty: absent), and how the rekey ends.
struct FullRekeyCase {
  const char* name;
  std::vector<uint32_t> held;
  Bytes mkg;
  std::string outcome;
  uint32_t generation;  // of the new seed; 0 when it fails
};

// --- ratchet -------------------------------------------------------------------

TEST_F(KeyManagerThreadsTest, TheFirstGenerationIs256AndNewcomersRatchetAtOnce) {
  const auto first = ratchet_->GetNextFullRekeySKS(ctx_);
  ASSERT_EQ(first->Generation(), 256u);
  EXPECT_EQ(Mkg(), 256u);
  // No hold-off after the first generation: the next newcomer steps on.
  const auto newcomer = ratchet_->GetSKSForNewParticipant(ctx_);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(SameSeed(*newcomer, ratchetOnce(*first)));
  EXPECT_EQ(Mkg(), 257u);
  // The first write had nothing to expect; the next one expects the first.
  const auto writes = setter_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].old_value.empty());
  EXPECT_EQ(writes[1].old_value, MkgBytes(256));
  EXPECT_EQ(writes[1].value, MkgBytes(257));
}

TEST_F(KeyManagerThreadsTest, NewcomersGetANewFullGenerationForTwoSeconds) {
  bag_.Upsert(ctx_, SecretKeySeed::KeyGen(256));
  bag_.GetAndRemember(ctx_, 258);
  PutMkg(258);
  const auto full = ratchet_->GetNextFullRekeySKS(ctx_);
  ASSERT_EQ(full->Generation(), 512u);
  EXPECT_EQ(Mkg(), 512u);
  const size_t writes = setter_.Writes().size();
  for (const int64_t step_ms : {0, 1000, 999}) {  // 0, 1 s, 1.999 s after
    clock_.Advance(step_ms * kMs);
    const auto seed = ratchet_->GetSKSForNewParticipant(ctx_);
    ASSERT_TRUE(seed);
    EXPECT_TRUE(SameSeed(*seed, *full));
  }
  EXPECT_EQ(Mkg(), 512u);
  EXPECT_EQ(setter_.Writes().size(), writes);
  clock_.Advance(1 * kMs);  // 2 s after
  const auto after = ratchet_->GetSKSForNewParticipant(ctx_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(SameSeed(*after, ratchetOnce(*full)));
  EXPECT_EQ(Mkg(), 513u);
}

TEST_F(KeyManagerThreadsTest, TheNewcomersStepFollowsTheHigherOfMkgAndTheBag) {
  struct Case {
    const char* name;
    uint32_t full;        // stored in the bag (0: none)
    uint32_t remembered;  // derived and kept from it (0: none)
    Bytes mkg;            // empty: absent
    std::string outcome;
    uint32_t generation;  // of the seed given, and then in "mkg"
  };
  const std::vector<Case> cases = {
      {"mkg above the bag", 256, 0, MkgBytes(300), "ok", 301},
      {"mkg below the bag's newest", 256, 260, MkgBytes(257), "ok", 261},
      {"no mkg yet", 256, 258, {}, "ok", 259},
      // "mkg" is anyone's to write: outside the full generation held it
      // is not this leader's to follow.
      {"mkg in a full generation not held", 256, 0, MkgBytes(770), "ok", 257},
      {"mkg that does not parse", 256, 0, Bytes{0xff, 0xff, 0xff}, "ok", 257},
      {"mkg at the last full generation", 256, 258, MkgBytes(0xFFFFFF00), "ok", 259},
      {"mkg at the last generation", 256, 0, MkgBytes(0xFFFFFFFF), "ok", 257},
      // Keyed by a full rekey instead.
      {"mkg at a later full generation within reach", 256, 258, MkgBytes(0x201), "ok", 0},
      {"nothing held at all", 0, 0, {}, "ok", 0},
      {"nothing held, mkg far ahead", 0, 0, MkgBytes(0x1234), "ok", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretKeySeedBag bag(nullptr);
    if (c.full != 0) bag.Upsert(ctx_, SecretKeySeed::KeyGen(c.full));
    if (c.remembered != 0) bag.GetAndRemember(ctx_, c.remembered);
    PutMkg(c.mkg);
    // A controller of its own, whose worker never starts: the case's
    // forced rekey stays due there.
    RekeyController controller(&gctx_, &rekeyer_);
    MeetingKeyManager manager(&gctx_, kM, &controller, &setter_, &bag);
    const size_t writes = setter_.Writes().size();
    std::shared_ptr<SecretKeySeed> given;
    EXPECT_EQ(Failure([&] { given = manager.GetSKSForNewParticipant(ctx_); }), c.outcome);
    if (given) {
      EXPECT_EQ(given->Generation(), c.generation);
      // The step is derived from the bag's seeds and kept there.
      EXPECT_TRUE(SameSeed(*given, *bag.GetAndRemember(ctx_, c.generation)));
      EXPECT_EQ(Mkg(), c.generation);
      EXPECT_EQ(setter_.Writes().size(), writes + 1);
      EXPECT_EQ(setter_.Writes().back().old_value, c.mkg);
      EXPECT_FALSE(RekeyControllerTestAccess::RekeyDue(controller));
    } else {
      // A newcomer that gets nothing publishes nothing, and a full rekey
      // keys it.
      EXPECT_EQ(c.generation, 0u);
      EXPECT_EQ(setter_.Writes().size(), writes);
      EXPECT_EQ(main_.app().MeetingValue(kM.mid, kMkg), prependLatestVersion(c.mkg));
      EXPECT_TRUE(RekeyControllerTestAccess::RekeyDue(controller));
    }
  }
}

TEST_F(KeyManagerThreadsTest, AUsedUpRatchetForcesAFullRekey) {
  const auto base = SecretKeySeed::KeyGen(256);
  bag_.Upsert(ctx_, base);
  PutMkg(511);
  StartRekeys(ratchet_.get());
  EXPECT_EQ(ratchet_->GetSKSForNewParticipant(ctx_), nullptr);
  ASSERT_TRUE(rekeyer_.WaitForRekeys(1));
  EXPECT_EQ(rekeyer_.Generations(), std::vector<uint32_t>{512});
  EXPECT_EQ(Mkg(), 512u);
  // Only the full rekey wrote "mkg".
  EXPECT_EQ(setter_.Writes().size(), 1u);
}

TEST_F(KeyManagerThreadsTest, TheNextFullGenerationLiesAboveMkgAndEverySeedHeld) {
  const std::vector<FullRekeyCase> cases = {
      {"a new meeting", {}, {}, "ok", 256},
      {"mkg at a ratchet step", {256}, MkgBytes(258), "ok", 512},
      {"a held generation that was never published", {256, 512}, MkgBytes(258), "ok", 768},
      // One full generation past the held: a rekey whose box never came.
      {"mkg one full generation ahead", {256}, MkgBytes(0x2ff), "ok", 768},
      // Further ahead, "mkg" (anyone's to write) counts as that much.
      {"mkg from elsewhere far above the bag", {256}, MkgBytes(0x1234), "ok", 768},
      {"mkg far ahead, nothing held", {}, MkgBytes(0xFFFFFF07), "ok", 512},
      {"the last full generation held",
       {0xFFFFFF00},
       MkgBytes(258),
       "1 GetNextFullRekeySKS: no full generation after 0xffffff00 (published 0x00000102, latest "
       "held 0xffffff00)",
       0},
      {"mkg that does not parse", {256}, Bytes{0x08}, "ok", 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretKeySeedBag bag(nullptr);
    for (const uint32_t g : c.held) bag.Upsert(ctx_, SecretKeySeed::KeyGen(g));
    PutMkg(c.mkg);
    MeetingKeyManager manager(&gctx_, kM, &controller_, &setter_, &bag);
    uint32_t made = 0;
    EXPECT_EQ(Failure([&] { made = manager.GetNextFullRekeySKS(ctx_)->Generation(); }), c.outcome);
    EXPECT_EQ(made, c.generation);
    if (made != 0) {
      EXPECT_EQ(Mkg(), made);
      EXPECT_EQ(bag.GetLatest()->Generation(), made);
      EXPECT_EQ(setter_.Writes().back().old_value, c.mkg);
    } else {
      EXPECT_EQ(main_.app().MeetingValue(kM.mid, kMkg), prependLatestVersion(c.mkg));
    }
  }
}

// A foreign "mkg" made every later full rekey fail (0xFFFFFF00, 0xFFFFFFFF,
// bytes that do not parse) or used the generations up, so a departed
// participant kept reading. In either scheme, whatever "mkg" holds, the
// departure's rekey now comes, its generation is one the leader holds, and
// none of the departed participant's seeds is or leads to it.
TEST_F(KeyManagerThreadsTest, AForeignMkgNeverStopsTheDeparturesRekey) {
  struct Foreign {
    const char* name;
    Bytes mkg;
  };
  const std::vector<Foreign> values = {
      {"does not parse", Bytes{0xff, 0xff, 0xff}},
      {"a length past the bytes", Bytes{0x08, 0x96}},
      {"the last full generation", MkgBytes(0xFFFFFF00)},
      {"the last generation", MkgBytes(0xFFFFFFFF)},
      {"far ahead", MkgBytes(0x00ABCD05)},
      {"behind", MkgBytes(1)},
  };
  for (const bool ratcheting : {true, false}) {
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(ratcheting ? "ratchet, " : "legacy, ") + v.name);
      SecretKeySeedBag bag(nullptr);
      SecretKeySeeds seeds(&gctx_, kM);
      FullRekeyer rekeyer;
      RekeyController controller(&gctx_, &rekeyer);
      MeetingKeyManager ratchet(&gctx_, kM, &controller, &setter_, &bag);
      LegacyMeetingKeyManager legacy(&gctx_, kM, &controller, &setter_, &seeds);
      IMeetingKeyManager& manager = ratcheting ? static_cast<IMeetingKeyManager&>(ratchet) : legacy;
      main_.app().PutMeetingValue(kM.mid, kMkg, {});
      rekeyer.SetManager(&manager);
      controller.Setup(ctx_);
      controller.ForceRekey(ctx_);
      ASSERT_TRUE(rekeyer.WaitForRekeys(1));
      // A newcomer is keyed, and then leaves with every seed it was given.
      clock_.Advance(MeetingKeyManager::kHoldOffNs);
      const auto given = manager.GetSKSForNewParticipant(ctx_);
      ASSERT_TRUE(given);
      // With the ratchet, its seed leads to every later step of its full
      // generation: the last one stands for them all.
      const std::shared_ptr<SecretKeySeed> departed[] = {
          given, ratcheting ? bag.GetLastRatchetGeneration(ctx_, given->Generation()) : given};

      PutMkg(v.mkg);
      clock_.Advance(10 * kS);
      manager.OnParticipantLeft(ctx_);
      ASSERT_TRUE(rekeyer.WaitForRekeys(2));
      controller.Shutdown(ctx_);
      const uint32_t made = rekeyer.Generations().back();
      ASSERT_NE(made, 0u) << "the departure's rekey failed";
      const SecretKeySeed held = ratcheting ? *bag.GetAndRemember(ctx_, made) : seeds.Get(made);
      EXPECT_EQ(held.Generation(), made);
      EXPECT_GT(made, given->Generation());
      // Within reach of what the leader held: one full generation (one
      // generation, legacy) past its newest at most.
      EXPECT_LE(made, ratcheting ? getBaseFullGeneration(given->Generation()) + 2 * 256
                                 : given->Generation() + 2);
      EXPECT_EQ(Mkg(), made);
      for (const auto& seed : departed) {
        EXPECT_FALSE(tarnik::secure_equal(seed->Seed().data(), held.Seed().data(),
                                          SecretKeySeed::kSeedSize));
        // A ratchet seed opens only later steps of its own full generation.
        if (ratcheting) {
          EXPECT_FALSE(isRatchetable(seed->Generation(), made));
        }
      }
    }
  }
}

// A failed write of "mkg" is read back, and written again on condition of
// what the store holds: one foreign write between the read and the write
// costs one more write, not the rekey. A store that keeps moving, or keeps
// failing, ends the publication after three writes: the full generation is
// still made, and a newcomer is keyed by a full rekey instead.
TEST_F(KeyManagerThreadsTest, AFailedPublishIsReadBackAndWrittenOnWhatIsStored) {
  bag_.Upsert(ctx_, SecretKeySeed::KeyGen(256));
  PutMkg(258);
  int foreign = 0;
  setter_.BeforeWrite([&] {
    if (foreign++ == 0) PutMkg(Bytes{0xde, 0xad});
  });
  const auto full = ratchet_->GetNextFullRekeySKS(ctx_);
  EXPECT_EQ(full->Generation(), 512u);
  EXPECT_EQ(Mkg(), 512u);
  auto writes = setter_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].old_value, (Bytes{0xde, 0xad}));

  for (const auto& kind : {"always moving", "always failing"}) {
    SCOPED_TRACE(kind);
    const bool moving = std::string(kind) == "always moving";
    int tries = 0;
    setter_.BeforeWrite([&] {
      ++tries;
      if (!moving) throw SetMeetingValueException();
      PutMkg(MkgBytes(static_cast<uint32_t>(tries)));  // a new value before each write
    });
    const size_t before = setter_.Writes().size();
    clock_.Advance(MeetingKeyManager::kHoldOffNs);
    const uint32_t published = Mkg();
    const auto next = ratchet_->GetNextFullRekeySKS(ctx_);
    EXPECT_EQ(tries, KeyManagerParts<SecretKeySeedBag>::kMkgWriteAttempts);
    EXPECT_EQ(next->Generation(), getBaseFullGeneration(bag_.GetLatest()->Generation()));
    EXPECT_TRUE(SameSeed(*next, *bag_.GetAndRemember(ctx_, next->Generation())));
    EXPECT_EQ(setter_.Writes().size(), before);
    if (!moving) {
      EXPECT_EQ(Mkg(), published);
    }

    tries = 0;
    clock_.Advance(MeetingKeyManager::kHoldOffNs);
    RekeyController controller(&gctx_, &rekeyer_);
    MeetingKeyManager manager(&gctx_, kM, &controller, &setter_, &bag_);
    EXPECT_EQ(manager.GetSKSForNewParticipant(ctx_), nullptr);
    EXPECT_EQ(tries, KeyManagerParts<SecretKeySeedBag>::kMkgWriteAttempts);
    EXPECT_TRUE(RekeyControllerTestAccess::RekeyDue(controller));
  }

  // A generation at least as far along, stored meanwhile, stays: one write.
  int tries = 0;
  setter_.BeforeWrite([&] {
    ++tries;
    PutMkg(MkgBytes(0xFFFFFFFF));
  });
  clock_.Advance(MeetingKeyManager::kHoldOffNs);
  const auto last = ratchet_->GetNextFullRekeySKS(ctx_);
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(Mkg(), 0xFFFFFFFFu);
  setter_.BeforeWrite(nullptr);
  // And counts as a hint only for the next rekey.
  EXPECT_EQ(ratchet_->GetNextFullRekeySKS(ctx_)->Generation(),
            getBaseFullGeneration(last->Generation()) + 2 * 256);
}

TEST_F(KeyManagerThreadsTest, AFailedPublishNeverGivesItsGenerationASecondSeed) {
  bag_.Upsert(ctx_, SecretKeySeed::KeyGen(256));
  PutMkg(258);
  setter_.BeforeWrite([] { throw SetMeetingValueException(); });
  EXPECT_EQ(ratchet_->GetNextFullRekeySKS(ctx_)->Generation(), 512u);
  EXPECT_EQ(Mkg(), 258u);
  const auto kept = bag_.GetAndRemember(ctx_, 512);
  setter_.BeforeWrite(nullptr);
  EXPECT_EQ(ratchet_->GetNextFullRekeySKS(ctx_)->Generation(), 768u);
  EXPECT_TRUE(SameSeed(*bag_.GetAndRemember(ctx_, 512), *kept));
  EXPECT_EQ(Mkg(), 768u);
}

TEST_F(KeyManagerThreadsTest, RacingNewcomersAndFullRekeysNeverMoveMkgBack) {
  constexpr int kRounds = 40;
  constexpr int kNewcomers = 3;
  constexpr int kNewcomersEach = 60;
  std::mutex given_mutex;
  std::map<uint32_t, std::shared_ptr<SecretKeySeed>> given;  // guarded by given_mutex
  int two_seeds = 0;                                         // guarded by given_mutex
  int failures = 0;                                          // guarded by given_mutex
  auto record = [&](const std::function<std::shared_ptr<SecretKeySeed>()>& call) {
    std::shared_ptr<SecretKeySeed> seed;
    try {
      seed = call();
    } catch (const std::exception&) {
      // A refused conditional write: two writers met on "mkg".
      std::lock_guard<std::mutex> lock(given_mutex);
      ++failures;
      return;
    }
    if (!seed) return;
    std::lock_guard<std::mutex> lock(given_mutex);
    auto& first = given[seed->Generation()];
    if (!first) {
      first = seed;
    } else if (!SameSeed(*first, *seed)) {
      ++two_seeds;
    }
  };
  record([&] { return ratchet_->GetNextFullRekeySKS(ctx_); });

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
    for (int round = 0; round < kRounds; ++round) {
      record([&] { return ratchet_->GetNextFullRekeySKS(ctx); });
      // Half the rounds end the hold-off, so newcomers ratchet between
      // full rekeys.
      if (round % 2 == 0) clock_.Advance(MeetingKeyManager::kHoldOffNs);
    }
  });
  for (int n = 0; n < kNewcomers; ++n) {
    threads.emplace_back([&] {
      const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kMeeting);
      for (int i = 0; i < kNewcomersEach; ++i) {
        record([&] { return ratchet_->GetSKSForNewParticipant(ctx); });
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto writes = setter_.Writes();
  uint32_t previous = 0;
  for (const auto& write : writes) {
    const uint32_t g =
        meeting_seed::ReadSeedGeneration(std::string(write.value.begin(), write.value.end()));
    EXPECT_GT(g, previous) << "mkg went from " << toHex32(previous) << " to " << toHex32(g);
    previous = g;
  }
  EXPECT_EQ(Mkg(), previous);
  EXPECT_EQ(getBaseFullGeneration(previous) / 256, static_cast<uint32_t>(kRounds + 1));
  std::lock_guard<std::mutex> lock(given_mutex);
  EXPECT_EQ(two_seeds, 0);
  EXPECT_EQ(failures, 0);
}

// --- legacy --------------------------------------------------------------------

TEST_F(KeyManagerThreadsTest, LegacyFullRekeysFollowMkgAndStopAtTheLastGeneration) {
  const std::vector<FullRekeyCase> cases = {
      {"a new meeting", {}, {}, "ok", 1},
      {"mkg one above the held", {5}, MkgBytes(6), "ok", 7},
      {"mkg further above the held", {5}, MkgBytes(7), "ok", 7},
      {"held above mkg", {5}, MkgBytes(2), "ok", 6},
      {"mkg at the last generation", {}, MkgBytes(0xFFFFFFFF), "ok", 2},
      {"mkg that does not parse", {5}, Bytes{0xff}, "ok", 6},
      {"the last generation held",
       {0xFFFFFFFF},
       MkgBytes(3),
       "1 GenerateNext: no legacy meeting-key generation after 4294967295 (published 3, "
       "latest held 4294967295)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretKeySeeds seeds(&gctx_, kM);
    for (const uint32_t g : c.held) seeds.Set(ctx_, g, SecretKeySeed::KeyGen(g), false);
    PutMkg(c.mkg);
    LegacyMeetingKeyManager manager(&gctx_, kM, &controller_, &setter_, &seeds);
    std::shared_ptr<SecretKeySeed> made;
    EXPECT_EQ(Failure([&] { made = manager.GetNextFullRekeySKS(ctx_); }), c.outcome);
    if (made) {
      EXPECT_EQ(made->Generation(), c.generation);
      EXPECT_TRUE(SameSeed(*made, seeds.Get(c.generation)));
      EXPECT_EQ(Mkg(), c.generation);
      EXPECT_EQ(setter_.Writes().back().old_value, c.mkg);
    } else {
      EXPECT_EQ(seeds.Empty(), c.held.empty());
      EXPECT_EQ(main_.app().MeetingValue(kM.mid, kMkg), prependLatestVersion(c.mkg));
    }
  }
}

// A new leader that nobody keyed holds no seed; the list it took over names
// the generation the others seal with, and "mkg" may name it or one past
// it. Its first full rekey goes past both in either scheme, so the others
// take it, and "mkg" is never written lower than a value within reach.
TEST_F(KeyManagerThreadsTest, AFullRekeyGoesPastTheListsGeneration) {
  struct Case {
    const char* name;
    bool ratchet;
    uint32_t held;    // the newest seed held (0: none)
    uint32_t listed;  // the list's generation
    Bytes mkg;        // empty: absent
    uint32_t generation;
  };
  const std::vector<Case> cases = {
      {"nothing held, mkg at the list's", true, 0, 0x401, MkgBytes(0x400), 0x500},
      {"nothing held, no mkg", true, 0, 0x401, {}, 0x500},
      {"nothing held, mkg one full generation on", true, 0, 0x401, MkgBytes(0x501), 0x600},
      {"nothing held, mkg far ahead", true, 0, 0x401, MkgBytes(0x1234), 0x600},
      {"nothing held, mkg behind", true, 0, 0x401, MkgBytes(0x200), 0x500},
      {"an older seed held, mkg junk", true, 0x100, 0x300, Bytes{0xff}, 0x400},
      {"a newer seed held than listed", true, 0x500, 0x300, {}, 0x600},
      {"legacy: nothing held, mkg at the list's", false, 0, 3, MkgBytes(3), 4},
      {"legacy: nothing held, no mkg", false, 0, 3, {}, 4},
      {"legacy: nothing held, mkg one on", false, 0, 3, MkgBytes(4), 5},
      {"legacy: nothing held, mkg at the last generation", false, 0, 3, MkgBytes(0xFFFFFFFF), 5},
      {"legacy: a newer seed held than listed", false, 5, 3, {}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretKeySeedBag bag(nullptr);
    SecretKeySeeds seeds(&gctx_, kM);
    if (c.held != 0) {
      bag.Upsert(ctx_, SecretKeySeed::KeyGen(c.held));
      seeds.Set(ctx_, c.held, SecretKeySeed::KeyGen(c.held), false);
    }
    PutMkg(c.mkg);
    MeetingKeyManager ratchet(&gctx_, kM, &controller_, &setter_, &bag);
    LegacyMeetingKeyManager legacy(&gctx_, kM, &controller_, &setter_, &seeds);
    ratchet.SetListGeneration([&] { return c.listed; });
    legacy.SetListGeneration([&] { return c.listed; });
    IMeetingKeyManager& manager = c.ratchet ? static_cast<IMeetingKeyManager&>(ratchet)
                                            : static_cast<IMeetingKeyManager&>(legacy);
    std::shared_ptr<SecretKeySeed> made;
    EXPECT_EQ(Failure([&] { made = manager.GetNextFullRekeySKS(ctx_); }), "ok");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Generation(), c.generation);
    EXPECT_EQ(Mkg(), c.generation);
  }
}

// A newcomer of a new leader that still holds only an older full
// generation than the list's: a step of it would move "mkg" back under the
// others, so a full rekey keys the newcomer.
TEST_F(KeyManagerThreadsTest, ANewcomerOfALeaderBehindTheListIsKeyedByAFullRekey) {
  SecretKeySeedBag bag(nullptr);
  bag.Upsert(ctx_, SecretKeySeed::KeyGen(0x100));
  PutMkg(0x300);
  RekeyController controller(&gctx_, &rekeyer_);
  MeetingKeyManager manager(&gctx_, kM, &controller, &setter_, &bag);
  manager.SetListGeneration([] { return 0x300u; });
  const size_t writes = setter_.Writes().size();
  EXPECT_EQ(manager.GetSKSForNewParticipant(ctx_), nullptr);
  EXPECT_EQ(setter_.Writes().size(), writes);
  EXPECT_EQ(Mkg(), 0x300u);
  EXPECT_TRUE(RekeyControllerTestAccess::RekeyDue(controller));
}

TEST_F(KeyManagerThreadsTest, LegacyNewcomersGetTheLatestSeedUntilTheRekeyTimeout) {
  StartRekeys(legacy_.get());
  controller_.ForceRekey(ctx_);
  ASSERT_TRUE(rekeyer_.WaitForRekeys(1));
  ASSERT_EQ(Mkg(), 1u);

  clock_.Advance(5 * kS);
  const auto seed = legacy_->GetSKSForNewParticipant(ctx_);
  ASSERT_TRUE(seed);
  EXPECT_TRUE(SameSeed(*seed, seeds_->GetLatest()));
  // The newcomer made nothing due: a departure now waits its full 5 s.
  legacy_->OnParticipantLeft(ctx_);
  ASSERT_TRUE(clock_.WaitForWaiterOn("rekey_worker"));
  EXPECT_EQ(clock_.TimedWaitsOn("rekey_worker").back(), 5 * kS);
  clock_.Advance(5 * kS);
  ASSERT_TRUE(rekeyer_.WaitForRekeys(2));

  clock_.Advance(10 * kS);
  EXPECT_EQ(legacy_->GetSKSForNewParticipant(ctx_), nullptr);
  ASSERT_TRUE(rekeyer_.WaitForRekeys(3));
  EXPECT_EQ(rekeyer_.Generations(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Mkg(), 3u);
}

TEST_F(KeyManagerThreadsTest, ADepartureRekeysTenSecondsAfterTheLastRekeyInEitherScheme) {
  for (const bool ratcheting : {true, false}) {
    SCOPED_TRACE(ratcheting ? "ratchet" : "legacy");
    FullRekeyer rekeyer;
    RekeyController controller(&gctx_, &rekeyer);
    MeetingKeyManager ratchet(&gctx_, kM, &controller, &setter_, &bag_);
    LegacyMeetingKeyManager legacy(&gctx_, kM, &controller, &setter_, seeds_.get());
    IMeetingKeyManager& manager = ratcheting ? static_cast<IMeetingKeyManager&>(ratchet) : legacy;
    rekeyer.SetManager(&manager);
    controller.Setup(ctx_);
    controller.ForceRekey(ctx_);
    ASSERT_TRUE(rekeyer.WaitForRekeys(1));
    clock_.Advance(3 * kS);
    manager.OnParticipantLeft(ctx_);
    ASSERT_TRUE(clock_.WaitForWaiterOn("rekey_worker"));
    EXPECT_EQ(clock_.TimedWaitsOn("rekey_worker").back(), 7 * kS);
    manager.OnParticipantLeft(ctx_);  // shares the pending rekey
    clock_.Advance(7 * kS);
    ASSERT_TRUE(rekeyer.WaitForRekeys(2));
    controller.Shutdown(ctx_);
    EXPECT_EQ(rekeyer.Generations().size(), 2u);
  }
}

}  // namespace
}  // namespace halcyx
