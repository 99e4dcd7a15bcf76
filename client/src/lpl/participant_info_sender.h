// The sender of a meeting's participant-list changes to the host, with the
// verified identities merged in.
#pragma once

#include <memory>
#include <mutex>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "identity/identity_callbacks.h"

namespace halcyx {
namespace lpl {

struct State;

// OnParticipantInfoChangedSender turns the list states its runner hands it
// into participant-information updates for the host, at most one a second.
// One per runner, which shuts it down.
//
// Only its shell is built so far: it compares nothing and tells the host
// nothing, starts no worker and no identity verifier.
class OnParticipantInfoChangedSender : public Contextified,
                                       public LabelingLogger,
                                       public identity::IUserUISender {
 public:
  // `self_identity` (not owned) is told of the user's own verified identity;
  // with `make_identity_manager` the sender would run the meeting's
  // identity verifier.
  OnParticipantInfoChangedSender(GlobalContext* gctx, const MeetingDesc& meeting,
                                 const MeetingParticipant& me,
                                 identity::ISelfIdentityCallback* self_identity,
                                 bool make_identity_manager);
  ~OnParticipantInfoChangedSender() override;
  OnParticipantInfoChangedSender(const OnParticipantInfoChangedSender&) = delete;
  OnParticipantInfoChangedSender& operator=(const OnParticipantInfoChangedSender&) = delete;

  // Send takes the list state the runner just broadcast or applied, with
  // the own record; dropped for now.
  void Send(const State& state, const ParticipantInfoUser& own);
  // SendUserIdentity takes a verified identity; dropped for now.
  void SendUserIdentity(const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
                        const ParticipantInfoUserIdentity& identity) override;
  // OnIdentitySharingToken and OnIdentitySharingTokensReady take the "ist"
  // notices; ignored for now.
  void OnIdentitySharingToken(const std::shared_ptr<Context>& ctx,
                              const MeetingParticipant& author);
  void OnIdentitySharingTokensReady(const std::shared_ptr<Context>& ctx);
  // GetParticipantInfoAndClearPending is the participant information the
  // host was told: empty for now.
  ParticipantInfo GetParticipantInfoAndClearPending(const std::shared_ptr<Context>& ctx);
  // Shutdown stops the sender; later calls do nothing.
  void Shutdown(const std::shared_ptr<Context>& ctx);

 private:
  const MeetingDesc meeting_;
  identity::ISelfIdentityCallback* const self_identity_;
  std::once_flag shutdown_once_;
};

}  // namespace lpl
}  // namespace halcyx
