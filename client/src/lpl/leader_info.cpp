/*
 * Fills a leader's record and keys in one step, deriving the security code from the signing key.
 */
#include "lpl/leader_info.h"

#include "keys/security_code.h"

namespace halcyx {
namespace lpl {

// The code is computed once; assigning signing_key later does not update it.
LeaderInfo::LeaderInfo(const ParticipantInfoUser& record_in,
                       const tarnik::encryption::asymmetric::PublicKey& encryption_key_in,
                       const tarnik::signing::PublicKey& signing_key_in)
    : record(record_in),
      encryption_key(encryption_key_in),
      signing_key(signing_key_in),
      security_code(SecurityCode(signing_key_in)) {}

}  // namespace lpl
}  // namespace halcyx
