#pragma once

#include <cstdint>

#include "protocol/client/hxcrypto.pb.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace pkps {

// MakeSessionKeyDIZU returns the input of one frame-key derivation: the two
// meeting-information strings in the order given (for a meeting-bound media
// crypto, the meeting id then the meeting UUID), the sender's meeting user id
// bytes and the sender discriminator. All four fields are set, also when
// empty or 0; the canonical hash then leaves such a value out.
client::SessionKeyDIZU MakeSessionKeyDIZU(tarnik::ByteSpan meeting_info_1,
                                          tarnik::ByteSpan meeting_info_2,
                                          tarnik::ByteSpan meeting_user_id,
                                          uint32_t sender_discriminator);

// SessionKeySalt returns the canonical hash of that record, the salt of the
// frame-key derivation under "Halcyx-1-ClientOnly-KDF-KeySessionKey". Cannot
// fail.
tarnik::Hash32 SessionKeySalt(tarnik::ByteSpan meeting_info_1, tarnik::ByteSpan meeting_info_2,
                              tarnik::ByteSpan meeting_user_id, uint32_t sender_discriminator);

}  // namespace pkps
}  // namespace halcyx
