// The identity-provider settings with which the user's attestation was last
// obtained, kept in the secret store as standard base64 text under the
// "UIDPD" name. They tell the identity-provider manager whether the user's
// settings have changed since, and so whether a new attestation is due.
#pragma once

#include <optional>
#include <string>

namespace halcyx {
namespace local_records {

// IdpDetails are the three settings compared.
struct IdpDetails {
  std::string email;
  std::string adn;
  std::string idp_domain;
};

// EncodeIdpDetails returns the text to store: the serialised record (all
// three fields set, also when empty) in standard base64 with padding. Throws
// ClientException 1 "SerializeToString failed" when the protobuf runtime
// fails.
std::string EncodeIdpDetails(const IdpDetails& details);

// IdpDetailsChanged tells whether `current` differs from what `stored` (none
// when the secret store has no value) records. No value, text that is not
// strict standard base64, and bytes that do not parse all count as changed,
// so a damaged value costs one attestation more, never one too few. Otherwise
// the settings are unchanged exactly when all three are byte for byte equal
// (letter case included).
bool IdpDetailsChanged(const std::optional<std::string>& stored, const IdpDetails& current);

}  // namespace local_records
}  // namespace halcyx
