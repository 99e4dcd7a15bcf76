/*
 * Fills the requests that post and fetch a signed attestation, and converts an expiry from seconds
 * to the nanoseconds that the post request stores. The functions share no state.
 */
#include "protocol/idp/attestation_requests.h"

#include <limits>

#include "foundation/errors.h"
#include "protocol/local_records/identity_sharing_token.h"
#include "protocol/proto_field.h"
#include "protocol/types/identity_visibility.h"
#include "protocol/types/sigchain_token.h"

namespace halcyx {
namespace idp {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

using proto_field::AsString;

}  // namespace

halcyxd::v1::PostIDPAttestationRequest MakePostIDPAttestationRequest(
    const MeetingUserID& meeting_user_id, const std::string& isk, int64_t attestation_exp,
    bool show_email, bool show_name, const std::string& access_token,
    const std::string& signed_attestation) {
  // The empty key is refused before anything is built, so no partly filled request results.
  if (isk.empty()) throw ClientException(1, "passed empty ISK", error_reason::kNone);
  halcyxd::v1::PostIDPAttestationRequest out;
  out.mutable_attestation_exp()->set_unix_nanos(attestation_exp);
  *out.mutable_id_visibility() = types::AttestationPostVisibility(show_email, show_name);
  *out.mutable_sigchain_token() =
      sigchain_utils::make_sigchain_token(halcyxd::v1::SigchainToken_TokenType_VAK, access_token);
  out.mutable_isk()->set_value(isk);
  out.mutable_meeting_user_id()->set_value(meeting_user_id.toString());
  // The argument goes in unchanged as the envelope's serialised bytes; nothing here parses or
  // checks it.
  out.mutable_signed_attestation()->set_attestation_bytes(signed_attestation);
  return out;
}

halcyxd::v1::GetIDPAttestationRequest MakeGetIDPAttestationRequest(
    const UserID& uid, const tarnik::signing::PublicKey& device_key,
    const client::IdentitySharingToken& sharing_token, const MeetingUserID& meeting_user_id) {
  halcyxd::v1::GetIDPAttestationRequest out;
  out.mutable_uid()->set_value(uid);
  out.mutable_device_key()->set_value(AsString(device_key.bytes()));
  *out.mutable_meeting_token() = local_records::MeetingTokenFor(sharing_token);
  *out.mutable_id_visibility() = sharing_token.id_visibility();
  out.mutable_meeting_user_id()->set_value(meeting_user_id.toString());
  return out;
}

int64_t AttestationExpiryNanos(int64_t exp_seconds) {
  // Division truncates toward zero, so the limits are 9223372036 and -9223372036 seconds. The
  // upper one gives 9223372036000000000, which fits in int64_t, while one second more would not.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / kNanosPerSecond;
  // The range is tested before multiplying because signed overflow is undefined behaviour and
  // could not be detected reliably afterwards.
  if (exp_seconds > kMax || exp_seconds < kMin) {
    throw JWKVerificationError("invalid attestation expiration time");
  }
  return exp_seconds * kNanosPerSecond;
}

}  // namespace idp
}  // namespace halcyx
