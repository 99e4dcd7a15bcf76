/*
 * Encodes the identity-provider settings for the secret store and compares a stored value with the
 * current ones. The comparison undoes the encoding step by step, base64 and then protobuf, and
 * answers "changed" at the first step that fails.
 */
#include "protocol/local_records/idp_details.h"

#include "foundation/base64.h"
#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "protocol/client/client-types.pb.h"

namespace halcyx {
namespace local_records {

std::string EncodeIdpDetails(const IdpDetails& details) {
  client::IdpDetailsInSecretStore record;
  record.set_email(details.email);
  record.set_adn(details.adn);
  record.set_idp_domain(details.idp_domain);
  return base64::encode_standard(protoSerializeToString(record));
}

bool IdpDetailsChanged(const std::optional<std::string>& stored, const IdpDetails& current) {
  if (!stored) return true;
  std::string bytes;
  try {
    bytes = base64::decode_standard_strict(*stored);
  } catch (const Base64DecodeException&) {
    return true;
  }
  client::IdpDetailsInSecretStore record;
  if (!record.ParseFromString(bytes)) return true;
  // A field missing from the stored record reads as empty, so it equals an empty current setting.
  return record.email() != current.email || record.adn() != current.adn ||
         record.idp_domain() != current.idp_domain;
}

}  // namespace local_records
}  // namespace halcyx
