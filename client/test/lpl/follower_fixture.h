// A follower's runner for the list's tests of heartbeats and chain updates:
// the runner over a recording host on a manual clock, with a leader that
// signs its heartbeats, and the helpers its tests share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/global_context.h"
#include "core/manager.h"
#include "core/meeting_finder.h"
#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "lpl/runner.h"
#include "lpl/test_records.h"
#include "protocol/lpl/heartbeat.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/manual_clock.h"
#include "support/lpl/chain_writer.h"
#include "support/lpl/quiet_listener.h"
#include "support/lpl/runner_access.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace lpl {
namespace test {

constexpr char kMeetingNumber[] = "12345";
constexpr char kMid[] = "room-1";

inline std::shared_ptr<Context> Main() {
  return Context::NewMainThreadContext(Context::SourceApplication::kDefault);
}
inline std::shared_ptr<Context> Worker() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

// Heartbeat is an unsigned first heartbeat naming link `tail`; a Follower
// signs it as the leader's next (Follower::Apply).
inline client::LPLHeartbeat Heartbeat(const std::string& tail, uint32_t t, uint32_t mk_seqno = 0) {
  client::LPLHeartbeat hb;
  *hb.mutable_data() =
      MakeHeartbeatData(tail, 3, t, mk_seqno, MakeHeartbeatAnnex(1000, std::nullopt));
  return hb;
}

// Outcome is "ok", "hb <reason> <message>" for a HeartbeatException,
// "crypto <code>" for the crypto layer's error, or "<code> <message>" for
// another library error.
inline std::string Outcome(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const HeartbeatException& e) {
    return "hb " + std::to_string(e.failure_reason()) + " " + e.message();
  } catch (const InternalError& e) {
    return std::to_string(e.code()) + " " + e.message();
  } catch (const tarnik::CryptoException& e) {
    return "crypto " + std::to_string(e.code());
  }
}

// FakeFinder answers the master meeting's keyed participants, or the
// engine's not-found error when `joined` is false.
class FakeFinder : public IMeetingFinder {
 public:
  std::shared_ptr<Meeting> GetMeeting(const MeetingDesc& /*desc*/) override { notFound(); }
  std::shared_ptr<Meeting> GetMeeting(const std::string& /*id*/,
                                      const MeetingType& /*type*/) override {
    notFound();
  }
  std::vector<ParticipantInfoUser> GetKeyedParticipants(const std::string& id,
                                                        const MeetingType& type) override {
    asked.push_back(id + "/" + std::to_string(type));
    if (!joined) notFound();
    return master;
  }

  bool joined = true;
  std::vector<ParticipantInfoUser> master;
  std::vector<std::string> asked;

 private:
  [[noreturn]] static void notFound() {
    throw ClientException(1002, "getMeetingLocked: meeting not found", 0);
  }
};

// Follower is one runner of a meeting of `type` over a recording host on a
// manual clock, with the leader (device key "leader-key") keyed in its
// current state; made once its worker sleeps on the clock.
class Follower {
 public:
  explicit Follower(MeetingType type = MeetingTypeMaster)
      : manager_(&app, &app), va_(&app, &app, &manager_), meeting_{kMeetingNumber, kMid, type} {
    gctx_.setClock(&clock);
    gctx_.setVa(&va_);
    packs_ = std::make_unique<ParticipantKeyPacks>(&gctx_, meeting_);
    runner = std::make_unique<Runner>(
        nullptr, &gctx_, packs_.get(), nullptr, &listener_, &finder, nullptr,
        Record("uid-me", 0x10, 1, "me-key").get_participant(), meeting_);
    leader.record = Record("uid-leader", 0x70, 1, "leader-key");
    writer = std::make_unique<test::HeartbeatWriter>(meeting_, leader,
                                                     tarnik::signing::generate_keypair());
    leader = writer->leader();
    Edit([&](Membership& m) { m.current()->addKeyedParticipant(leader.record, &m.users()); });
    ready = clock.WaitForWaiters(1);
  }
  ~Follower() {
    runner.reset();
    packs_.reset();
    gctx_.Shutdown(Worker());
  }

  void Store(const WrittenLink& link) { app.PutMeetingValue(kMid, link.key, link.value); }
  void Store(const std::vector<WrittenLink>& chain) {
    for (const auto& link : chain) Store(link);
  }
  template <typename F>
  void Edit(F edit) {
    RunnerTestAccess::WithMembership(*runner, edit);
  }
  bool HasPending() {
    bool pending = false;
    Edit([&](Membership& m) { pending = m.pending() != nullptr; });
    return pending;
  }

  // LinkReads lists the link keys read, in order.
  std::vector<std::string> LinkReads() const {
    std::vector<std::string> keys;
    const std::string prefix = std::string("GetMeetingValues(") + kMid + ",";
    for (const auto& call : app.Calls()) {
      if (call.rfind(prefix + "lpl_", 0) == 0) {
        keys.push_back(call.substr(prefix.size(), call.size() - prefix.size() - 1));
      }
    }
    return keys;
  }
  std::vector<std::string> LeftUids() const {
    std::vector<std::string> uids;
    for (const auto& r : RunnerTestAccess::CurrentPtr(*runner)->left) uids.push_back(r.get_uid());
    return uids;
  }

  // Apply has the leader sign `hb` as its next heartbeat and applies it;
  // `applied` is then the heartbeat as signed.
  std::vector<client::LPLChainLink> Apply(const client::LPLHeartbeat& hb,
                                          const std::shared_ptr<Context>& ctx = Main()) {
    applied = writer->Seal(hb);
    return RunnerTestAccess::Apply(*runner, ctx, leader, applied);
  }

  halcyx::test::ManualClock clock;
  halcyx::test::RecordingApp app;

 private:
  Manager manager_;
  VexoAppAdapter va_;
  GlobalContext gctx_;
  test::QuietListener listener_;
  const MeetingDesc meeting_;
  std::unique_ptr<ParticipantKeyPacks> packs_;

 public:
  FakeFinder finder;
  LeaderInfo leader;
  std::unique_ptr<test::HeartbeatWriter> writer;
  client::LPLHeartbeat applied;
  std::unique_ptr<Runner> runner;
  bool ready = false;
};

}  // namespace test
}  // namespace lpl
}  // namespace halcyx
