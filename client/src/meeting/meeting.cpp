#include "meeting/meeting.h"

#include <utility>

#include "core/host_error_reporter.h"
#include "core/manager.h"
#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"

namespace halcyx {

namespace {

std::string loggerDetail(const MeetingDesc& desc, const MeetingParticipant& me) {
  return desc.printf_short() + "," + me.printf_short() + ")";
}

// seedsMissing is what the meeting's seed stores answer while they hold no
// seed: the operation's name and the store's text.
[[noreturn]] void seedsMissing(const std::string& operation, const std::string& detail = "") {
  throw ClientException(3005, operation + ": meeting seed is not available." + detail, 0);
}

}  // namespace

Meeting::Meeting(GlobalContext* gctx, IMeetingFinder* finder, const MeetingParticipant& me,
                 const MeetingDesc& desc)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "Meeting", loggerDetail(desc, me)),
      finder_(finder),
      pool_(gctx->GetLogOrNull(), hostErrorReporter(gctx->GetManager()),
            Context::SourceApplication::kDefault, 1),
      timed_dispatch_(pool_, gctx->GetClock(), gctx->GetLogOrNull()),
      me_(me),
      meeting_(desc),
      meeting_key_pair_(Curve25519KeyPair::KeyGen()),
      media_crypto_(std::make_unique<aesgcm::E2EEMeetingCrypto>(this)) {
  // The key-manager-ready value is waited on by the meeting's own threads
  // only, never by the host's main thread.
  auto ready = std::make_shared<AsyncValue<Empty>>(gctx->GetClock());
  key_manager_ready_reader_ = ready;
  key_manager_ready_writer_ = ready;
}

Meeting::~Meeting() = default;

void Meeting::Join(const std::shared_ptr<Context>& ctx) {
  if (joined()) return;
  Log(ctx, nullptr, "Join", __LINE__, "joining meeting: " + meeting_.printf(), LogLevel(0));
  pool_.Start("meeting_worker");
  std::lock_guard<std::mutex> lock(join_mutex_);
  joined_ = true;
}

void Meeting::Leave(const std::shared_ptr<Context>& ctx) {
  Log(ctx, nullptr, "Leave", __LINE__, "meeting: " + meeting_.printf(), LogLevel(0));
  gctx_->GetVa()->ShutdownMeeting(ctx, meeting_);
  Manager* manager = gctx_->GetManager();
  manager->ShutdownMeeting(meeting_);
  if (ctx->IsMainThread()) manager->ExecuteQueue(ctx);
  timed_dispatch_.Shutdown();
  pool_.Stop();
}

bool Meeting::joined() const {
  std::lock_guard<std::mutex> lock(join_mutex_);
  return joined_;
}

void Meeting::SetLeader(const std::shared_ptr<Context>& ctx, const MeetingParticipant& leader) {
  if (!joined()) return;
  doSetLeader(ctx, leader);
}

void Meeting::doSetLeader(const std::shared_ptr<Context>& /*ctx*/,
                          const MeetingParticipant& leader) {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  if (leader_ && *leader_ == leader) return;
  leader_ = std::make_unique<MeetingParticipant>(leader);
}

void Meeting::OnParticipantJoin(const std::shared_ptr<Context>& /*ctx*/,
                                const MeetingParticipant& /*participant*/) {}

void Meeting::OnParticipantLeft(const std::shared_ptr<Context>& /*ctx*/,
                                const MeetingParticipant& /*participant*/,
                                const ParticipantLeftReason& /*reason*/) {}

void Meeting::OnParticipantProfileUpdate(const std::shared_ptr<Context>& /*ctx*/,
                                         const MeetingParticipant& participant) {
  if (!joined()) return;
  std::lock_guard<std::mutex> lock(leader_mutex_);
  if (participant == me_) me_ = participant;
}

void Meeting::SetMeetingOption(const std::shared_ptr<Context>& /*ctx*/,
                               const MeetingOptionType& option, bool /*value*/) {
  if (option != MeetingOptionType_RATCHET) return;
  std::unique_lock<std::mutex> leader_lock(leader_mutex_);
  bool is_joined;
  {
    std::lock_guard<std::mutex> join_lock(join_mutex_);
    is_joined = joined_;
  }
  if (!is_joined || leader_) {
    throw InternalError(
        1,
        "MeetingOptionType_RATCHET must be set after JoinMeeting, and before the first call to "
        "SetLeader()",
        92);
  }
  leader_lock.unlock();
}

void Meeting::SetMeetingLock(const std::shared_ptr<Context>& ctx, bool /*locked*/) {
  RequireMainThread(ctx, "SetMeetingLock", __LINE__);
}

void Meeting::SyncMeetingLockServerState(const std::shared_ptr<Context>& ctx,
                                         bool /*server_locked*/) {
  RequireMainThread(ctx, "SyncMeetingLockServerState", __LINE__);
}

ParticipantInfo Meeting::GetParticipantInfo(const std::shared_ptr<Context>& /*ctx*/) {
  if (!joined()) throw InternalError(2, "not joined", 0);
  return ParticipantInfo();
}

std::string Meeting::GetLeaderSecurityCode(const std::shared_ptr<Context>& /*ctx*/) {
  const MeetingParticipant leader = getLeaderOrBust();
  if (leader == getMe()) return gctx_->GetDeviceKey().PublicSigningKeySecurityCode();
  throw ClientException(3005, "GetLeaderSecurityCode: the leader's key pack is not available", 0);
}

uint32_t Meeting::GetLatestMeetingKeyGeneration() { seedsMissing("GetLatestGeneration"); }

std::vector<uint8_t> Meeting::GetMeetingKey(const std::shared_ptr<Context>& ctx,
                                            const unsigned int& generation) {
  return getMeetingKey(ctx, generation);
}

std::vector<uint8_t> Meeting::getMeetingKey(const std::shared_ptr<Context>& /*ctx*/,
                                            uint32_t generation) {
  seedsMissing("Get", " generation=" + std::to_string(generation));
}

std::vector<uint8_t> Meeting::GetPairwiseMeetingKey(const std::shared_ptr<Context>& /*ctx*/,
                                                    const MeetingParticipant& /*participant*/) {
  if (!joined()) throw InternalError(2, "not joined", 0);
  throw ClientException(3005, "GetPairwiseMeetingKey: the participant's key pack is not available",
                        0);
}

aesgcm::IE2EEMeetingCrypto* Meeting::CreateE2EEMeetingCrypto() {
  return new aesgcm::E2EEMeetingCrypto(this);
}

void Meeting::Encrypt(const std::shared_ptr<Context>& /*ctx*/, unsigned char* out,
                      unsigned long& out_len, const unsigned char* in, unsigned long in_len,
                      const MeetingUserID& sender, const unsigned int& key_domain,
                      unsigned long length_field_size) {
  size_t written = 0;
  if (!media_crypto_->Encrypt(out, &written, in, in_len, sender.data(), sender.size(), key_domain,
                              length_field_size)) {
    throw InternalError(1, "failed to encrypt", 158);
  }
  out_len = written;
}

void Meeting::Decrypt(const std::shared_ptr<Context>& /*ctx*/, unsigned char* out,
                      unsigned long& out_len, const unsigned char* in, unsigned long in_len,
                      const MeetingUserID& sender, const unsigned int& key_domain,
                      unsigned long length_field_size) {
  size_t written = 0;
  if (!media_crypto_->Decrypt(out, &written, in, in_len, sender.data(), sender.size(), key_domain,
                              length_field_size)) {
    throw InternalError(1, "failed to decrypt", 159);
  }
  out_len = written;
}

uint32_t Meeting::GetLegacyEncryptionGeneration(const std::shared_ptr<Context>& /*ctx*/,
                                                const MeetingDesc& /*desc*/) {
  return media_crypto_->GetEncryptGeneration();
}

uint32_t Meeting::GetLegacyDecryptionGeneration(const std::shared_ptr<Context>& /*ctx*/,
                                                const MeetingDesc& /*desc*/) {
  seedsMissing("GetOldestGeneration");
}

int Meeting::OnBulletinBoardPost(const std::shared_ptr<Context>& /*ctx*/,
                                 const MeetingParticipant& sender, const std::string& category,
                                 const std::vector<uint8_t>& payload) {
  gctx_->GetPerfInstrumenter()->GetMeetingInstrumenter()->OnMessage(
      meeting_, category, sender.size() + category.size() + payload.size(), false);
  return 0;
}

void Meeting::OnBulletinBoardItemsReady(const std::shared_ptr<Context>& /*ctx*/,
                                        const std::string& /*category*/) {}

void Meeting::OnMeetingValueChanged(const std::shared_ptr<Context>& /*ctx*/, const std::string& key,
                                    const std::vector<uint8_t>& value) {
  IMeetingInstrumenter* instrumenter = gctx_->GetPerfInstrumenter()->GetMeetingInstrumenter();
  instrumenter->OnMessage(meeting_, key, key.size() + value.size(), true);
  instrumenter->OnValueChanged(meeting_, key, value.size());
}

void Meeting::OnMeetingValueDeleted(const std::shared_ptr<Context>& /*ctx*/,
                                    const std::string& key) {
  gctx_->GetPerfInstrumenter()->GetMeetingInstrumenter()->OnValueDeleted(meeting_, key);
}

void Meeting::SetIdentityAttestationSettings(const std::shared_ptr<Context>& /*ctx*/,
                                             bool /*share*/, bool /*show_email*/,
                                             bool /*show_name*/) {}

bool Meeting::IsLeader(const MeetingParticipant& participant) const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  return leader_ && *leader_ == participant;
}

bool Meeting::isLeader() const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  return isLeaderLocked();
}

bool Meeting::isLeaderLocked() const { return leader_ && *leader_ == me_; }

MeetingParticipant Meeting::getMe() const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  return me_;
}

MeetingParticipant Meeting::getLeaderOrBust() const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  if (!leader_) throw InternalError(3002, "leader is null", 0);
  return *leader_;
}

}  // namespace halcyx
