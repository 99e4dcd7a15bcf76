// What a meeting's leader participant list tells the meeting that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"

namespace halcyx {
namespace lpl {

// IHeartbeatListener is the meeting, as its runner sees it. The declaration
// order of the virtual operations is the order of their slots.
class IHeartbeatListener {
 public:
  virtual ~IHeartbeatListener();
  // OnHeartbeatFailure: the runner gave up; `message` is the text of the
  // last failure and `reasons` the failure reason of each counted one.
  virtual void OnHeartbeatFailure(const std::shared_ptr<Context>& ctx, const std::string& message,
                                  const std::vector<HeartbeatFailureServerReason>& reasons) = 0;
  // OnParticipantRejected: the runner refused to key `participant`.
  virtual void OnParticipantRejected(const std::shared_ptr<Context>& ctx,
                                     const MeetingParticipant& participant) = 0;
};

}  // namespace lpl
}  // namespace halcyx
