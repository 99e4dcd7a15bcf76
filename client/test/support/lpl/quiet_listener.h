// A runner's listener that takes every notice and does nothing with it, for
// runners whose failures and refusals the test reads elsewhere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lpl/heartbeat_listener.h"

namespace halcyx {
namespace lpl {
namespace test {

class QuietListener : public IHeartbeatListener {
 public:
  void OnHeartbeatFailure(const std::shared_ptr<Context>& /*ctx*/, const std::string& /*message*/,
                          const std::vector<HeartbeatFailureServerReason>& /*reasons*/) override {}
  void OnParticipantRejected(const std::shared_ptr<Context>& /*ctx*/,
                             const MeetingParticipant& /*participant*/) override {}
};

}  // namespace test
}  // namespace lpl
}  // namespace halcyx
