#include "lpl/participant_info_sender.h"

#include "lpl/meeting_label.h"

namespace halcyx {
namespace lpl {

OnParticipantInfoChangedSender::OnParticipantInfoChangedSender(
    GlobalContext* gctx, const MeetingDesc& meeting, const MeetingParticipant& me,
    identity::ISelfIdentityCallback* self_identity, bool /*make_identity_manager*/)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "LPL-OPICSender", MeetingLoggerLabel(meeting, me)),
      meeting_(meeting),
      self_identity_(self_identity) {}

OnParticipantInfoChangedSender::~OnParticipantInfoChangedSender() = default;

void OnParticipantInfoChangedSender::Send(const State& /*state*/,
                                          const ParticipantInfoUser& /*own*/) {}

void OnParticipantInfoChangedSender::SendUserIdentity(
    const std::shared_ptr<Context>& /*ctx*/, const MeetingParticipant& /*participant*/,
    const ParticipantInfoUserIdentity& /*identity*/) {}

void OnParticipantInfoChangedSender::OnIdentitySharingToken(const std::shared_ptr<Context>& /*ctx*/,
                                                            const MeetingParticipant& /*author*/) {}

void OnParticipantInfoChangedSender::OnIdentitySharingTokensReady(
    const std::shared_ptr<Context>& /*ctx*/) {}

ParticipantInfo OnParticipantInfoChangedSender::GetParticipantInfoAndClearPending(
    const std::shared_ptr<Context>& /*ctx*/) {
  return ParticipantInfo();
}

void OnParticipantInfoChangedSender::Shutdown(const std::shared_ptr<Context>& /*ctx*/) {
  std::call_once(shutdown_once_, [] {});
}

}  // namespace lpl
}  // namespace halcyx
