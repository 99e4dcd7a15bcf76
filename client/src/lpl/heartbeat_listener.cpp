#include "lpl/heartbeat_listener.h"

namespace halcyx {
namespace lpl {

IHeartbeatListener::~IHeartbeatListener() = default;

}  // namespace lpl
}  // namespace halcyx
