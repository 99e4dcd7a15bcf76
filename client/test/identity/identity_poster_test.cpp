// The identity poster of one meeting on the meeting's real worker pool, with
// a scripted identity-provider manager in place of the provider road. The
// task manager is the test host's (TestMainThread): tokens reach its
// meeting server's board through PostIST, reports its journal.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/global_context.h"
#include "core/host_error_reporter.h"
#include "core/user_services.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/worker_pool.h"
#include "identity/identity_poster.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/types/identity_visibility.h"
#include "support/core/idp_manager_double.h"
#include "support/core/secret_canary.h"
#include "support/core/test_host.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/recorders.h"
#include "support/tarnik/independent_crypto.h"

namespace halcyx {
namespace {

using Bytes = std::vector<uint8_t>;
using Settings = IdentityPoster::VisibilitySettings;

const MeetingDesc kM1 = test::TestHost::Meeting("m1");
// The meeting's identity sharing key as the key server hands it out.
const std::string kIsk = "isk-canary-0f3a9c5e27b14d68a1c03e5f7b9d2468";
const std::string kOtherIsk = "isk-other-5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d";
constexpr auto kGuard = std::chrono::seconds(10);

std::string hexOf(const Bytes& b) { return hexEncode(b); }
// unspaced drops the spaces that group the bytes of a hex text.
std::string unspaced(const std::string& hex) {
  std::string out;
  for (char c : hex) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// ScriptedIdp answers ObtainAndPostAttestationDeviceKeyOnly as scripted,
// one step per call; an empty script succeeds. A blocking step holds the
// call until Release, also when the call's context is cancelled meanwhile,
// so that a test decides when the post thread ends; it then throws the
// cancellation if there was one, else ends as the step says.
class ScriptedIdp : public test::IdpManagerDouble {
 public:
  enum class End { kSucceed, kFail, kFalse };
  struct Step {
    End end = End::kSucceed;
    bool block = false;
    int32_t code = 30004;  // of kFail
    // fail_even_if_cancelled makes a cancelled blocking call fail anyway,
    // as a failure that happens just as the settings change would.
    bool fail_even_if_cancelled = false;
  };
  struct Call {
    MeetingParticipant self;
    std::string isk;
    bool show_email = false;
    bool show_name = false;
    CachedIDPAttestationTypes cached_types;
    bool worker_context = false;
    bool had_details = false;
  };

  void Script(std::vector<Step> steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.assign(steps.begin(), steps.end());
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;
    cv_.notify_all();
  }
  // WaitForCalls waits until `n` calls have begun.
  bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return calls_.size() >= n; });
  }
  // WaitForCancel waits until the call `index` (from 0) saw its context
  // cancelled.
  bool WaitForCancel(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return cancelled_.count(index) != 0; });
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  bool ObtainAndPostAttestationDeviceKeyOnly(const std::shared_ptr<Context>& ctx,
                                             const MeetingParticipant& self, const std::string& isk,
                                             bool show_email, bool show_name,
                                             const CachedIDPAttestationTypes& cached_types,
                                             std::optional<PostDetails>* post_details) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t index = calls_.size();
    Step step;
    if (!script_.empty()) {
      step = script_.front();
      script_.pop_front();
    }
    const std::string key = "scripted-idp-" + std::to_string(index);
    if (step.block) {
      // Registered before the call is seen, so that no cancellation the
      // test makes once it sees the call can be missed.
      lock.unlock();
      ctx->AddCancelCallback(key, [this, index] {
        std::lock_guard<std::mutex> inner(mutex_);
        cancelled_.insert(index);
        cv_.notify_all();
      });
      lock.lock();
      if (ctx->IsCanceled()) cancelled_.insert(index);
    }
    calls_.push_back(Call{self, isk, show_email, show_name, cached_types, ctx->IsWorkerThread(),
                          post_details != nullptr});
    cv_.notify_all();
    if (step.block) {
      const uint64_t wanted = ++blocked_;
      cv_.wait_for(lock, kGuard, [&] { return releases_ >= wanted; });
      lock.unlock();
      ctx->RemoveCancelCallback(key);
      if (!(step.end == End::kFail && step.fail_even_if_cancelled)) ctx->ThrowOnCanceled();
    }
    switch (step.end) {
      case End::kSucceed:
        return true;
      case End::kFalse:
        return false;
      case End::kFail:
        break;
    }
    throw ClientException(step.code, "ObtainAndPostAttestationDeviceKeyOnly: scripted failure", 0);
  }

  bool HasIdpAccessToken() const override { return true; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Step> script_;     // guarded by mutex_
  std::vector<Call> calls_;     // guarded by mutex_
  std::set<size_t> cancelled_;  // guarded by mutex_
  uint64_t releases_ = 0;       // guarded by mutex_
  uint64_t blocked_ = 0;        // guarded by mutex_
};

ScriptedIdp::Step blocking(ScriptedIdp::End end = ScriptedIdp::End::kSucceed) {
  ScriptedIdp::Step step;
  step.end = end;
  step.block = true;
  return step;
}
ScriptedIdp::Step failing(int32_t code) {
  ScriptedIdp::Step step;
  step.end = ScriptedIdp::End::kFail;
  step.code = code;
  return step;
}

halcyxd::v1::IdentitySharingKey keyOf(const std::string& bytes) {
  halcyxd::v1::IdentitySharingKey key;
  key.set_value(bytes);
  return key;
}

// expectedMac is HMAC-SHA256 under `isk` of the SHA-256 of the visibility's
// canonical encoding `dizu_hex`, computed with libcrypto alone.
Bytes expectedMac(const std::string& isk, const std::string& dizu_hex) {
  const std::string encoding = hexDecodeToString(unspaced(dizu_hex));
  return test::HmacSha256Of(Bytes(isk.begin(), isk.end()), test::Sha256Of(encoding));
}

// PosterWorld is one meeting's poster: the user's context over the test
// host's task manager, the meeting's pool reporting to it, and the
// scripted manager.
class PosterWorld {
 public:
  PosterWorld()
      : pool_(&log, hostErrorReporter(main.manager()), Context::SourceApplication::kDefault, 1) {
    gctx_.SetLog(&log);
    gctx_.setManager(main.manager());
    auto idp = std::make_unique<ScriptedIdp>();
    idp_ = idp.get();
    gctx_.setIdpManager(std::move(idp));
    me = main.app().Identity().Participant();
    pool_.Start("meeting_worker");
    poster = std::make_unique<IdentityPoster>(&gctx_, pool_, kM1, me);
    cached.SetIsCached(true, false, true);
    canary.Register("identity sharing key", kIsk);
    canary.Register("other identity sharing key", kOtherIsk);
  }
  ~PosterWorld() {
    pool_.Stop();
    poster.reset();
  }

  ScriptedIdp& idp() { return *idp_; }
  std::shared_ptr<Context> Worker() const {
    return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  }

  void Initialize(const std::string& isk = kIsk) {
    poster->Initialize(Worker(), keyOf(isk), cached);
  }
  // Set is the user's choice, on the host's main thread as the facade
  // calls it.
  void Set(bool share, bool email, bool name) {
    poster->SetIdentityAttestationSettings(main.ctx(), share, email, name);
  }

  // Tokens are the "ist" payloads on the meeting's board, as posted
  // (version byte first).
  std::vector<Bytes> Tokens() {
    std::vector<Bytes> out;
    for (const auto& post : main.app().Server().Board(kM1.mid)) {
      if (post.item.category == "ist") out.push_back(post.item.payload);
    }
    return out;
  }
  // Reports are the host's per-meeting result calls.
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    for (const auto& call : main.app().Calls()) {
      if (call.rfind("OnIdentityAttestationPostResultForMeeting", 0) == 0) out.push_back(call);
    }
    return out;
  }
  // WaitForTokens runs the host's queue until `n` tokens are on the board.
  bool WaitForTokens(size_t n) {
    return main.RunUntil([&] { return Tokens().size() >= n; });
  }
  bool WaitForReports(size_t n) {
    return main.RunUntil([&] { return Reports().size() >= n; });
  }
  // Settle waits until the pool has run every job queued so far, twice (a
  // job may queue one follow-up), then runs the host's queue.
  void Settle() {
    for (int i = 0; i < 2; ++i) {
      auto done = pool_.PushTask(Worker(), [](const std::shared_ptr<Context>&) {});
      ASSERT_EQ(done.wait_for(kGuard), std::future_status::ready);
    }
    main.RunQueue();
  }
  // Logged waits until the poster has logged a line holding `part`; the
  // post thread logs after what it queues.
  bool Logged(const std::string& part) const {
    if (log.WaitForLine(part)) return true;
    for (const auto& line : log.Lines()) ADD_FAILURE() << "logged: " << line;
    return false;
  }
  size_t LinesWith(const std::string& part) const {
    size_t n = 0;
    for (const auto& line : log.Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // NoLeaks scans the poster's log lines and what reached the host.
  void ExpectNoLeaks() {
    for (const auto& line : log.Lines()) {
      EXPECT_TRUE(canary.ScanText("log line", line).empty());
    }
    EXPECT_EQ(canary.Check(main.app().Journal()), 0u);
  }

  test::TestMainThread main;
  test::LockingLogger log;
  test::SecretCanary canary;
  MeetingParticipant me;
  CachedIDPAttestationTypes cached;

 private:
  GlobalContext gctx_;
  ScriptedIdp* idp_ = nullptr;  // owned by gctx_
  WorkerThread pool_;

 public:
  std::unique_ptr<IdentityPoster> poster;
};

// --- the token ---------------------------------------------------------------------

TEST(IdentityPosterToken, SignIdentityVisibilityIsTheMacOfTheCanonicalHash) {
  struct Row {
    Settings s;
    std::string dizu;  // the visibility's canonical encoding
  };
  const Row rows[] = {
      {{false, false, false}, "a0"},
      {{true, false, false}, "a2 02 f5 04 a2 03 f5 04 f5"},
      {{true, true, true}, "a2 02 f5 04 a4 01 f5 02 f5 03 f5 04 f5"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dizu);
    const auto visibility =
        types::SharedIdentityVisibility(r.s.share_attestation, r.s.show_email, r.s.show_name);
    const tarnik::Hash32 mac = IdentityPoster::SignIdentityVisibility(kIsk, visibility);
    EXPECT_EQ(hexOf(Bytes(mac.begin(), mac.end())), hexOf(expectedMac(kIsk, r.dizu)));
  }
}

// --- settings and Initialize -------------------------------------------------------

class IdentityPosterThreadsTest : public ::testing::Test {
 protected:
  PosterWorld w;
};

TEST_F(IdentityPosterThreadsTest, InitializeTakesOneNonEmptyKey) {
  EXPECT_FALSE(w.poster->IsInitialized());
  try {
    w.poster->Initialize(w.Worker(), keyOf(""), w.cached);
    ADD_FAILURE() << "an empty key was taken";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 75);
    EXPECT_EQ(e.message(), "Initialize: cannot initialize with empty identity_sharing_key");
  }
  EXPECT_FALSE(w.poster->IsInitialized());
  w.Initialize(kIsk);
  EXPECT_TRUE(w.poster->IsInitialized());
  try {
    w.Initialize(kOtherIsk);
    ADD_FAILURE() << "a second key was taken";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 75);
    EXPECT_EQ(e.message(), "Initialize: already initialized");
  }
  // The first key still signs.
  w.Set(false, false, false);
  ASSERT_TRUE(w.WaitForTokens(1));
  EXPECT_EQ(hexOf(w.Tokens()[0]), "010a001220" + hexOf(expectedMac(kIsk, "a0")));
}

TEST_F(IdentityPosterThreadsTest, SettingsBeforeInitializeWaitForTheKeyAndNeedNoProvider) {
  w.Set(true, true, true);
  w.Set(false, false, false);
  w.Settle();
  EXPECT_TRUE(w.Tokens().empty()) << "nothing can be signed before the key";

  w.Initialize();
  ASSERT_TRUE(w.WaitForTokens(1));
  w.Settle();
  // Sharing off: the empty visibility, field 1 written all the same.
  EXPECT_EQ(hexOf(w.Tokens()[0]), "010a001220" + hexOf(expectedMac(kIsk, "a0")));
  EXPECT_EQ(w.Tokens().size(), 1u);
  EXPECT_TRUE(w.idp().Calls().empty());
  EXPECT_TRUE(w.Reports().empty());
  EXPECT_TRUE(w.main.app().Errors().empty());
}

TEST_F(IdentityPosterThreadsTest, SharingPostsTheAttestationThenTheToken) {
  struct Row {
    Settings s;
    std::string visibility_wire;  // IdentityVisibility, protobuf
    std::string dizu;
  };
  const Row rows[] = {
      {{true, false, false},
       "1001"
       "2204"
       "1801"
       "2001",
       "a2 02 f5 04 a2 03 f5 04 f5"},
      {{true, true, false},
       "1001"
       "2206"
       "0801"
       "1801"
       "2001",
       "a2 02 f5 04 a3 01 f5 03 f5 04 f5"},
      {{true, true, true},
       "1001"
       "2208"
       "0801"
       "1001"
       "1801"
       "2001",
       "a2 02 f5 04 a4 01 f5 02 f5 03 f5 04 f5"},
  };
  w.Initialize();
  size_t n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.visibility_wire);
    w.Set(r.s.share_attestation, r.s.show_email, r.s.show_name);
    ASSERT_TRUE(w.WaitForTokens(++n));
    const ScriptedIdp::Call call = w.idp().Calls().at(n - 1);
    EXPECT_EQ(call.isk, kIsk);
    EXPECT_EQ(call.show_email, r.s.show_email);
    EXPECT_EQ(call.show_name, r.s.show_name);
    EXPECT_EQ(call.cached_types, w.cached);
    EXPECT_EQ(call.self, w.me);
    EXPECT_TRUE(call.worker_context);
    EXPECT_FALSE(call.had_details);
    const std::string length =
        hexEncode(std::string(1, static_cast<char>(r.visibility_wire.size() / 2)));
    EXPECT_EQ(hexOf(w.Tokens().back()),
              "010a" + length + r.visibility_wire + "1220" + hexOf(expectedMac(kIsk, r.dizu)));
  }
  w.Settle();
  EXPECT_EQ(w.idp().Calls().size(), n);
  EXPECT_TRUE(w.Reports().empty()) << "success is the identities manager's to report";
  EXPECT_TRUE(w.main.app().Errors().empty());
  w.ExpectNoLeaks();
}

TEST_F(IdentityPosterThreadsTest, ChangesDuringAPostGiveOneMoreRunAndOneToken) {
  w.Initialize();
  w.idp().Script({blocking(), ScriptedIdp::Step{}});
  w.Set(true, false, false);
  ASSERT_TRUE(w.idp().WaitForCalls(1));

  w.Set(true, true, false);
  ASSERT_TRUE(w.idp().WaitForCancel(0)) << "the outdated run is cancelled";
  w.Set(false, false, false);
  w.Set(true, true, true);
  w.idp().Release();

  ASSERT_TRUE(w.WaitForTokens(1));
  w.Settle();
  w.Settle();
  const auto calls = w.idp().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].show_email && calls[1].show_name) << "the last settings run";
  ASSERT_EQ(w.Tokens().size(), 1u);
  EXPECT_EQ(hexOf(w.Tokens()[0]),
            "010a0c"
            "1001"
            "2208"
            "0801"
            "1001"
            "1801"
            "2001"
            "1220" +
                hexOf(expectedMac(kIsk, "a2 02 f5 04 a4 01 f5 02 f5 03 f5 04 f5")));
  EXPECT_TRUE(w.Reports().empty()) << "a cancelled run reports nothing";
  EXPECT_TRUE(w.main.app().Errors().empty());
}

TEST_F(IdentityPosterThreadsTest, AChangeToNoSharingDuringAPostPublishesWithoutAnotherRun) {
  w.Initialize();
  w.idp().Script({blocking()});
  w.Set(true, true, false);
  ASSERT_TRUE(w.idp().WaitForCalls(1));
  w.Set(false, false, false);
  ASSERT_TRUE(w.idp().WaitForCancel(0));
  w.idp().Release();
  ASSERT_TRUE(w.WaitForTokens(1));
  w.Settle();
  EXPECT_EQ(w.idp().Calls().size(), 1u);
  EXPECT_EQ(hexOf(w.Tokens()[0]), "010a001220" + hexOf(expectedMac(kIsk, "a0")));
}

// --- failures ----------------------------------------------------------------------

TEST_F(IdentityPosterThreadsTest, AFailedPostReportsOnceAndKeepsTheAppliedSettings) {
  struct Row {
    const char* name;
    ScriptedIdp::Step step;
    std::string report;
    std::string message;
  };
  ScriptedIdp::Step refused;
  refused.end = ScriptedIdp::End::kFalse;
  const Row rows[] = {
      {"manager throws", failing(30003), "error 30003",
       "internal error during postIdentityAttestationThread: "
       "ObtainAndPostAttestationDeviceKeyOnly: scripted failure"},
      {"manager answers false", refused, "error 30001",
       "internal error during postIdentityAttestationThread: postIdentityAttestationThreadInner: "
       "ObtainAndPostAttestation: non-success result: ACCOUNT_NOT_IN_IDP"},
  };
  w.Initialize();
  w.Set(false, false, false);
  ASSERT_TRUE(w.WaitForTokens(1));
  const Bytes applied = w.Tokens()[0];
  size_t reports = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    w.idp().Script({r.step});
    w.Set(true, true, false);
    ASSERT_TRUE(w.WaitForReports(++reports));
    w.Settle();
    EXPECT_EQ(w.Reports().size(), reports);
    EXPECT_EQ(w.Reports().back(), "OnIdentityAttestationPostResultForMeeting(m1," + r.report + ")");
    EXPECT_TRUE(w.Logged("Failed to obtain identity attestation: <error code:" +
                         r.report.substr(6) + ">: " + r.message));
    EXPECT_EQ(w.Tokens(), std::vector<Bytes>{applied}) << "no token for the failed settings";
    // The applied settings still share nothing: an outcome for the failed
    // ones is not theirs.
    ParticipantInfoUserIdentity verified;
    verified.set_verification_status(ParticipantVerificationStatus::VERIFIED);
    w.poster->CurrentUserIdentityChanged(
        w.Worker(), types::SharedIdentityVisibility(true, true, false), verified, std::nullopt);
    w.Settle();
    EXPECT_EQ(w.Reports().size(), reports);
  }
  // The request was dropped: the next one starts from the applied settings.
  w.Set(false, true, false);
  ASSERT_TRUE(w.WaitForTokens(2));
  EXPECT_EQ(hexOf(w.Tokens()[1]),
            "010a04"
            "2202"
            "0801"
            "1220" +
                hexOf(expectedMac(kIsk, "a1 04 a1 01 f5")));
  EXPECT_TRUE(w.main.app().Errors().empty()) << "failures reach the host only as reports";
  w.ExpectNoLeaks();
}

TEST_F(IdentityPosterThreadsTest, OnlyAFailureOfTheCurrentSettingsIsReported) {
  ScriptedIdp::Step late_failure = blocking(ScriptedIdp::End::kFail);
  late_failure.code = 30010;
  late_failure.fail_even_if_cancelled = true;
  w.Initialize();
  w.idp().Script({late_failure, failing(30011)});
  w.Set(true, false, false);
  ASSERT_TRUE(w.idp().WaitForCalls(1));
  // The user changes the settings while the first run fails.
  w.Set(true, false, true);
  ASSERT_TRUE(w.idp().WaitForCancel(0));
  w.idp().Release();

  ASSERT_TRUE(w.WaitForReports(1));
  w.Settle();
  w.Settle();
  EXPECT_EQ(w.idp().Calls().size(), 2u);
  EXPECT_EQ(w.Reports(),
            std::vector<std::string>{"OnIdentityAttestationPostResultForMeeting(m1,error 30011)"});
  EXPECT_TRUE(w.Logged("<error code:30010>"));
  EXPECT_TRUE(w.Logged("not reported: newer settings replace it"));
  EXPECT_TRUE(w.Tokens().empty());
  EXPECT_TRUE(w.main.app().Errors().empty());
}

TEST_F(IdentityPosterThreadsTest, AMeetingShuttingDownHearsNothingAndGetsNoError) {
  w.Initialize();
  w.Set(true, false, false);
  ASSERT_TRUE(w.WaitForTokens(1));
  w.main.manager()->ShutdownMeeting(kM1);

  // The verification's report, the post's failure and the token are all
  // refused now.
  ParticipantInfoUserIdentity failed;
  failed.set_verification_status(ParticipantVerificationStatus::FAILED_VERIFICATION);
  w.poster->CurrentUserIdentityChanged(w.Worker(),
                                       types::SharedIdentityVisibility(true, false, false), failed,
                                       ErrorDesc{30003, "internal error during x: y", nullptr});
  EXPECT_EQ(w.LinesWith("identity attestation result not reported: "), 1u);
  w.idp().Script({failing(30003)});
  w.Set(true, true, false);
  ASSERT_TRUE(w.idp().WaitForCalls(1));
  ASSERT_TRUE(w.Logged("Failed to obtain identity attestation: <error code:30003>"));
  EXPECT_TRUE(w.log.WaitForLine("identity attestation result not reported: ", 2));
  w.Set(false, false, false);
  w.Settle();
  EXPECT_TRUE(w.Logged("applySettingsTask failed: "));

  w.Settle();
  EXPECT_EQ(w.Tokens().size(), 1u);
  EXPECT_TRUE(w.Reports().empty());
  EXPECT_TRUE(w.main.app().Errors().empty()) << "the poster's failures are not the host's";
}

// --- the own identity's verification -----------------------------------------------

TEST_F(IdentityPosterThreadsTest, OnlyAnOutcomeForTheAppliedSettingsReachesTheHost) {
  w.Initialize();
  w.Set(true, true, false);
  ASSERT_TRUE(w.WaitForTokens(1));

  struct Row {
    const char* name;
    halcyxd::v1::IdentityVisibility visibility;
    ParticipantVerificationStatus status;
    bool with_error;
    std::string report;  // empty: none
  };
  const auto applied = types::SharedIdentityVisibility(true, true, false);
  halcyxd::v1::IdentityVisibility not_shared = applied;
  not_shared.clear_share_attestation();
  const Row rows[] = {
      {"verified", applied, ParticipantVerificationStatus::VERIFIED, false, "ok"},
      {"failed with an error", applied, ParticipantVerificationStatus::FAILED_VERIFICATION, true,
       "error 30003"},
      {"pending", applied, ParticipantVerificationStatus::PENDING, false, ""},
      {"failed without an error", applied, ParticipantVerificationStatus::FAILED_VERIFICATION,
       false, ""},
      {"no sharing", not_shared, ParticipantVerificationStatus::VERIFIED, true, ""},
      {"another e-mail choice", types::SharedIdentityVisibility(true, false, false),
       ParticipantVerificationStatus::VERIFIED, true, ""},
      {"another name choice", types::SharedIdentityVisibility(true, true, true),
       ParticipantVerificationStatus::VERIFIED, true, ""},
      {"the post's own form", types::AttestationPostVisibility(true, false),
       ParticipantVerificationStatus::VERIFIED, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = w.Reports().size();
    ParticipantInfoUserIdentity identity;
    identity.set_verification_status(r.status);
    std::optional<ErrorDesc> error;
    if (r.with_error) error = ErrorDesc{30003, "internal error during check: no", nullptr};
    w.poster->CurrentUserIdentityChanged(w.Worker(), r.visibility, identity, error);
    w.main.RunQueue();
    const auto reports = w.Reports();
    if (r.report.empty()) {
      EXPECT_EQ(reports.size(), before);
    } else {
      ASSERT_EQ(reports.size(), before + 1);
      EXPECT_EQ(reports.back(), "OnIdentityAttestationPostResultForMeeting(m1," + r.report + ")");
    }
  }
  EXPECT_TRUE(w.Logged("Current user identity verification failed: <error code:30003>"));

  // On the host's main thread the report is made at once.
  const size_t before = w.Reports().size();
  ParticipantInfoUserIdentity verified;
  verified.set_verification_status(ParticipantVerificationStatus::VERIFIED);
  w.poster->CurrentUserIdentityChanged(w.main.ctx(), applied, verified, std::nullopt);
  EXPECT_EQ(w.Reports().size(), before + 1);
  EXPECT_TRUE(w.main.app().Errors().empty());
}

}  // namespace
}  // namespace halcyx
