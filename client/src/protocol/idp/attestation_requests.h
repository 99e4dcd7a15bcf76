#pragma once

#include <cstdint>
#include <string>

#include "foundation/records.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/halcyxd/v1/halcyxd_idp.pb.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace idp {

// The requests below hold the user's access token or a participant's meeting
// token: neither a request nor its serialised form may reach a log line or an
// error text. The builders set every field they name, zero and empty values
// included (the key server reads presence), and never field 14 or 15.

// MakePostIDPAttestationRequest returns the post of the user's own
// attestation for the meeting it is in: the expiry in nanoseconds (0 asks the
// key server to reuse the attestation of this kind it holds), the visibility
// with only `identifier` filled and both of its flags written, the access
// token as a VAK token (its kind written too), the meeting's identity sharing
// key, the poster's meeting user identifier and `signed_attestation` (the
// serialised envelope, empty for a reuse; present either way). An empty
// `isk` throws ClientException 1 "passed empty ISK" before anything is built.
halcyxd::v1::PostIDPAttestationRequest MakePostIDPAttestationRequest(
    const MeetingUserID& meeting_user_id, const std::string& isk, int64_t attestation_exp,
    bool show_email, bool show_name, const std::string& access_token,
    const std::string& signed_attestation);

// MakeGetIDPAttestationRequest returns the fetch of a remote participant's
// attestation: its user identifier, its 34-byte tagged device key, a
// MEETING_TOKEN whose text is the lower-case hex of the code its sharing
// token carries, a copy of that token's visibility (an empty one, still
// present, when the token has none), and its meeting user identifier. Cannot
// fail.
halcyxd::v1::GetIDPAttestationRequest MakeGetIDPAttestationRequest(
    const UserID& uid, const tarnik::signing::PublicKey& device_key,
    const client::IdentitySharingToken& sharing_token, const MeetingUserID& meeting_user_id);

// AttestationExpiryNanos converts an attestation token's expiry claim (whole
// seconds since the epoch) to the nanoseconds a post carries. A claim whose
// product does not fit in 64 bits throws JWKVerificationError 2 "invalid
// attestation expiration time" rather than wrapping around into a different
// time.
int64_t AttestationExpiryNanos(int64_t exp_seconds);

}  // namespace idp
}  // namespace halcyx
