/*
 * Packs a token's text and kind into one message, storing both as given without checking that they
 * match.
 */
#include "protocol/types/sigchain_token.h"

namespace halcyx::sigchain_utils {

halcyxd::v1::SigchainToken make_sigchain_token(halcyxd::v1::SigchainToken_TokenType type,
                                               const std::string& token) {
  halcyxd::v1::SigchainToken out;
  out.set_token(token);
  out.set_token_type(type);
  return out;
}

}  // namespace halcyx::sigchain_utils
