#include "protocol/meeting_seed/key_pack.h"

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"

namespace halcyx {

namespace {
constexpr size_t kMeetingValueKeyChars = 20;
}  // namespace

std::string pkpHashToMeetingValueKey(const tarnik::Hash32& pkp_hash) {
  // Ten bytes give the twenty digits; the rest of the hash is not needed.
  return hexEncode(std::string(pkp_hash.begin(), pkp_hash.begin() + kMeetingValueKeyChars / 2));
}

namespace meeting_seed {

client::ParticipantKeyPackMapping MakeKeyPackMapping(const tarnik::Hash32& pkp_hash) {
  client::ParticipantKeyPackMapping mapping;
  mapping.set_pkp_hash(std::string(pkp_hash.begin(), pkp_hash.end()));
  return mapping;
}

tarnik::Hash32 ReadKeyPackMapping(const std::string& bytes) {
  client::ParticipantKeyPackMapping mapping;
  if (!mapping.ParseFromString(bytes)) throw ProtobufParseException(mapping.GetTypeName());
  return protoBytesToHash(mapping.pkp_hash());
}

}  // namespace meeting_seed
}  // namespace halcyx
