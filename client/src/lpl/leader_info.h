// The leader of a meeting as its participant list knows it.
#pragma once

#include <optional>
#include <string>

#include "foundation/records.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace lpl {

// LeaderInfo is the leader's record with, when known, its meeting
// encryption key, its device signing key and that key's security code. An
// empty record means no leader. A leader change travels as the pair (new
// leader, previous leader).
struct LeaderInfo {
  LeaderInfo() = default;
  // The security code is computed from `signing_key`.
  LeaderInfo(const ParticipantInfoUser& record,
             const tarnik::encryption::asymmetric::PublicKey& encryption_key,
             const tarnik::signing::PublicKey& signing_key);

  ParticipantInfoUser record;
  std::optional<tarnik::encryption::asymmetric::PublicKey> encryption_key;
  std::optional<tarnik::signing::PublicKey> signing_key;
  std::optional<std::string> security_code;
};

}  // namespace lpl
}  // namespace halcyx
