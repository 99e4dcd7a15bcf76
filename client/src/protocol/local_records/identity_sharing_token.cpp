/*
 * Makes and parses identity-sharing tokens and turns a received one into the meeting token sent to
 * the key server. The MAC made here travels as raw bytes and becomes text only in MeetingTokenFor.
 */
#include "protocol/local_records/identity_sharing_token.h"

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "protocol/dizu/dizu.h"
#include "protocol/types/sigchain_token.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {
namespace local_records {

client::IdentitySharingToken MakeIdentitySharingToken(
    const halcyxd::v1::IdentityVisibility& visibility, tarnik::ByteSpan identity_sharing_key) {
  const tarnik::Hash32 visibility_hash = dizu::DizuHash(visibility);
  // The MAC covers the canonical hash, so it does not depend on how protobuf happens to serialise
  // the visibility.
  const tarnik::Hash32 mac = tarnik::sha256::hmac_sha256(identity_sharing_key, visibility_hash);
  client::IdentitySharingToken token;
  *token.mutable_id_visibility() = visibility;
  token.set_visibility_hmac(std::string(mac.begin(), mac.end()));
  return token;
}

client::IdentitySharingToken ParseIdentitySharingToken(const std::string& bytes) {
  client::IdentitySharingToken token;
  if (!token.ParseFromString(bytes)) throw ProtobufParseException(token.GetTypeName());
  return token;
}

// The MAC's length is not checked: 32 bytes give 64 digits, and an empty field gives empty text.
halcyxd::v1::SigchainToken MeetingTokenFor(const client::IdentitySharingToken& token) {
  return sigchain_utils::make_sigchain_token(halcyxd::v1::SigchainToken::MEETING_TOKEN,
                                             hexEncode(token.visibility_hmac()));
}

}  // namespace local_records
}  // namespace halcyx
