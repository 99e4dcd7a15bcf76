// The interfaces through which a meeting's identity verification reports:
// the verified identities of other participants, and changes of the user's
// own identity.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/records.h"
#include "protocol/halcyxd/v1/types.pb.h"

namespace halcyx {
namespace identity {

// ISelfIdentityCallback is told when the verification of the user's own
// identity in a meeting changes. The declaration order of the virtual
// operations is the order of their slots.
class ISelfIdentityCallback {
 public:
  virtual ~ISelfIdentityCallback();
  // CurrentUserIdentityChanged hands over the visibility the identity was
  // checked against, the identity as verified, and the error of a failed
  // check.
  virtual void CurrentUserIdentityChanged(const std::shared_ptr<Context>& ctx,
                                          const halcyxd::v1::IdentityVisibility& visibility,
                                          const ParticipantInfoUserIdentity& identity,
                                          const std::optional<ErrorDesc>& error) = 0;
};

// IUserUISender takes the verified identities of the meeting's participants.
// Implementations lock for themselves: several verifications may report at
// once.
class IUserUISender {
 public:
  virtual ~IUserUISender();
  // SendUserIdentity hands over a participant's identity as decided; `error`
  // is the text of a failed verification, empty when there was none.
  virtual void SendUserIdentity(const std::shared_ptr<Context>& ctx,
                                const MeetingParticipant& participant,
                                const ParticipantInfoUserIdentity& identity,
                                const std::string& error) = 0;
};

}  // namespace identity
}  // namespace halcyx
