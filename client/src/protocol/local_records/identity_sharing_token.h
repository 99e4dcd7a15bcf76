// The identity-sharing post "ist": which parts of their identity a
// participant shares in this meeting, authenticated under the meeting's
// identity-sharing key. Readers do not check the MAC themselves; they hand
// it to the key server as the meeting token of their attestation request,
// and the key server, which knows the key, does.
#pragma once

#include <string>

#include "protocol/client/client-types.pb.h"
#include "protocol/halcyxd/v1/types.pb.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace local_records {

// MakeIdentitySharingToken returns the token for `visibility`: a copy of it in
// `id_visibility` and, in `visibility_hmac`, the 32-byte HMAC-SHA256 keyed by
// `identity_sharing_key` over the visibility's 32-byte canonical hash. Throws
// CryptoException 56 when libcrypto fails (2, 3 or 4 when it refuses to
// start).
client::IdentitySharingToken MakeIdentitySharingToken(
    const halcyxd::v1::IdentityVisibility& visibility, tarnik::ByteSpan identity_sharing_key);

// ParseIdentitySharingToken parses the payload of an "ist" post. Malformed
// bytes throw ProtobufParseException 6001 "parsing message error:
// client.IdentitySharingToken".
client::IdentitySharingToken ParseIdentitySharingToken(const std::string& bytes);

// MeetingTokenFor returns the meeting token a reader sends with its request
// for the token owner's attestation: kind MEETING_TOKEN, text the lower-case
// hex of `visibility_hmac` as received.
halcyxd::v1::SigchainToken MeetingTokenFor(const client::IdentitySharingToken& token);

}  // namespace local_records
}  // namespace halcyx
