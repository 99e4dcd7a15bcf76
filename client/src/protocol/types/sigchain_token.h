#pragma once

#include <string>

#include "protocol/halcyxd/v1/types.pb.h"

namespace halcyx::sigchain_utils {

// make_sigchain_token returns a token of kind `type` holding `token`. Both
// fields are marked present, so the kind is written also for VAK (0). The
// text may be an access token: callers keep it out of log lines.
halcyxd::v1::SigchainToken make_sigchain_token(halcyxd::v1::SigchainToken_TokenType type,
                                               const std::string& token);

}  // namespace halcyx::sigchain_utils
