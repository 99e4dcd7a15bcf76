// Real key packs for the list's tests: a recording host with its task
// manager, the fake key server whose signing key binds the packs, and a
// user context whose store of server keys can be made to trust that key.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/global_context.h"
#include "core/manager.h"
#include "core/vexo_app_adapter.h"
#include "foundation/version_byte.h"
#include "keyserver/rest_halcyxd_client.h"
#include "keyserver/server_keys.h"
#include "lpl/participant_key_packs.h"
#include "protocol/key_pack_p2/key_pack_p2.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/meeting_seed/key_pack.h"
#include "protocol/pkps/announcements.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/signed_material/signed_material.h"
#include "support/core/fake_key_server.h"
#include "support/core/key_packs.h"
#include "support/core/recording_telemetry.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/manual_clock.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace lpl {
namespace test {

// KeyPackFixture holds the host and the user context; the test thread is
// the host's main thread, so a main-thread context reads the host at once.
class KeyPackFixture {
 public:
  static constexpr int64_t kDay = 24LL * 3600 * 1000000000;
  static constexpr char kUid[] = "user-1";

  KeyPackFixture() : server_(&clock_), manager_(&app_, &app_), va_(&app_, &app_, &manager_) {
    gctx_.setClock(&clock_);
    gctx_.setVa(&va_);
    gctx_.setManager(&manager_);
    gctx_.SetKeyServerSettings(server_.TrustingSettings());
    // Only the address is asked: which certificate names the chain must carry.
    gctx_.setHXClient(
        std::make_unique<RESTHalcyxdClient>(&gctx_, server_.Address(), "token", nullptr));
    gctx_.setServerKeys(std::make_unique<ServerKeys>(&gctx_));
    auto telemetry = std::make_unique<RecordingTelemetry>();
    telemetry_ = telemetry.get();
    gctx_.setTelemetry(Worker(), std::move(telemetry));
    meeting_.meeting_number = "123456789";
    meeting_.mid = "meeting-uuid-1";
  }
  ~KeyPackFixture() { gctx_.Shutdown(Worker()); }

 public:
  static std::shared_ptr<Context> Worker() {
    return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  }
  // Main reads the host once, so a missing value shows at once.
  static std::shared_ptr<Context> Main() {
    return Context::NewMainThreadContext(Context::SourceApplication::kDefault);
  }

  static MeetingParticipant Participant(const std::string& u, uint64_t uqid,
                                        const std::string& hwid) {
    MeetingParticipant p;
    p.u = MeetingUserID(std::vector<uint8_t>(u.begin(), u.end()));
    p.uqid = uqid;
    p.hwid = hwid;
    return p;
  }

 protected:
  // TrustServerKeys verifies the fake's signing key into the user's store.
  void TrustServerKeys() {
    const halcyxd::v1::ServerKey record =
        halcyx::test::FakeKeyServer::SignedRecord(server_.SigningKeys().front());
    CertificateChainMap chains;
    chains[halcyx::test::FakeKeyServer::kFingerprint] = halcyx::test::FakeKeyServer::GoodChain();
    gctx_.GetServerKeys()->UpdateServerKeys(Worker(), {}, &record, chains, meeting_);
  }

  // MakePack is the pack `self` posts in this meeting, bound by the fake's
  // signing key for [now, now + `lifespan`), with an identity annex naming
  // cloud 42.
  client::ParticipantKeyPackP2 MakePack(const MeetingParticipant& self, int64_t lifespan = kDay) {
    return halcyx::test::MakeBoundKeyPack(server_.SigningKeys().front(), UserID(kUid), meeting_,
                                          self, tarnik::signing::generate_keypair(),
                                          clock_.UTCnow(), lifespan);
  }

  // Publish puts `pack` where the host keeps it, under its hash's key.
  tarnik::Hash32 Publish(const client::ParticipantKeyPackP2& pack) {
    const tarnik::Hash32 hash = ParticipantKeyPacks::MakeHash(pack);
    const std::string bytes = pack.SerializeAsString();
    app_.SetMeetingValue(meeting_, pkpHashToMeetingValueKey(hash),
                         prependLatestVersion(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    return hash;
  }

  // PostMapping is the "pkp" post of `author` naming `hash`, as the poster
  // makes it.
  void PostMapping(const MeetingParticipant& author, const tarnik::Hash32& hash) {
    const std::string bytes = meeting_seed::MakeKeyPackMapping(hash).SerializeAsString();
    app_.PostPKP(meeting_, author,
                 prependLatestVersion(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  }

  // Polls counts the host's meeting-value reads, Reads every host read.
  size_t Polls() const { return Count("GetMeetingValues"); }
  size_t Reads() const { return Polls() + Count("GetFromBoard"); }
  size_t Count(const std::string& call) const {
    size_t n = 0;
    for (const auto& line : app_.Calls()) n += line.rfind(call + "(", 0) == 0 ? 1 : 0;
    return n;
  }

  halcyx::test::ManualClock clock_;
  halcyx::test::FakeKeyServer server_;
  halcyx::test::RecordingApp app_;
  Manager manager_;
  VexoAppAdapter va_;
  GlobalContext gctx_;
  RecordingTelemetry* telemetry_ = nullptr;
  MeetingDesc meeting_;
};

}  // namespace test
}  // namespace lpl
}  // namespace halcyx
