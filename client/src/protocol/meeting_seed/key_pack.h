// The key-pack hash by which participants name their key packs, its
// meeting-value key, and the "pkp" post that announces it.
#pragma once

#include <string>

#include "protocol/client/client-types.pb.h"
#include "protocol/dizu/dizu.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// KeyPackHash returns the key-pack hash of `pack` (a ParticipantKeyPackP2 or
// the older ParticipantKeyPack): the canonical hash of a copy that holds only
// fields 1 to 5, both announcements marked present even when the pack has
// none. Spare fields and the annex of the pack are left out, so two packs that
// differ only there share a hash. The older form is used for the copy because
// it has exactly those fields and hashes them as the newer form does.
template <typename Pack>
tarnik::Hash32 KeyPackHash(const Pack& pack) {
  client::ParticipantKeyPack copy;
  *copy.mutable_device_key_announcement() = pack.device_key_announcement();
  *copy.mutable_encryption_key_announcement() = pack.encryption_key_announcement();
  copy.set_hwid(pack.hwid());
  copy.set_meeting_user_id(pack.meeting_user_id());
  copy.set_uqid(pack.uqid());
  return dizu::DizuHash(copy);
}

// pkpHashToMeetingValueKey returns the meeting-value key under which the pack
// with hash `pkp_hash` is published: the first 20 characters of the hash's
// lower-case hex, with no prefix.
std::string pkpHashToMeetingValueKey(const tarnik::Hash32& pkp_hash);

namespace meeting_seed {

// MakeKeyPackMapping returns the "pkp" post that names a pack by its hash.
client::ParticipantKeyPackMapping MakeKeyPackMapping(const tarnik::Hash32& pkp_hash);

// ReadKeyPackMapping returns the pack hash of a received "pkp" post. Malformed
// bytes throw ProtobufParseException 6001 "parsing message error:
// client.ParticipantKeyPackMapping"; a hash that is not 32 bytes throws
// InternalError 1 "protoBytesToHash: unexpected input length " N
// " expected: 32".
tarnik::Hash32 ReadKeyPackMapping(const std::string& bytes);

}  // namespace meeting_seed
}  // namespace halcyx
