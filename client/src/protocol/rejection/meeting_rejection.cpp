#include "protocol/rejection/meeting_rejection.h"

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace rejection {

client::MeetingRejectionSigMaterial MakeMeetingRejectionSigMaterial(
    const client::MeetingRejectionSigMaterialTransport& transport) {
  client::MeetingRejectionSigMaterial material;
  *material.mutable_transport() = transport;
  material.set_rejected(true);
  return material;
}

tarnik::Hash32 MeetingRejectionSigHash(
    const client::MeetingRejectionSigMaterialTransport& transport) {
  return dizu::DizuHash(MakeMeetingRejectionSigMaterial(transport));
}

client::MeetingRejectionRequest SignMeetingRejection(const tarnik::signing::KeyPair& device_key) {
  const client::MeetingRejectionSigMaterialTransport transport;
  const auto sig =
      tarnik::signing::sign_hash(device_key, constants::kLabel1ClientOnlySigMeetingRejection,
                                 MeetingRejectionSigHash(transport));
  client::MeetingRejectionRequest rejection;
  rejection.set_sig(std::string(sig.begin(), sig.end()));
  *rejection.mutable_sigmat_transport() = transport;
  return rejection;
}

void VerifyMeetingRejection(const client::MeetingRejectionRequest& rejection,
                            const tarnik::signing::PublicKey& leader_key) {
  const auto sig = pkps::ReadSignatureField(rejection.sig());
  tarnik::signing::verify_hash(leader_key, constants::kLabel1ClientOnlySigMeetingRejection,
                               MeetingRejectionSigHash(rejection.sigmat_transport()), sig);
}

client::MeetingRejectionRequest ParseMeetingRejection(const std::string& bytes) {
  client::MeetingRejectionRequest rejection;
  if (!rejection.ParseFromString(bytes)) throw ProtobufParseException(rejection.GetTypeName());
  return rejection;
}

}  // namespace rejection
}  // namespace halcyx
