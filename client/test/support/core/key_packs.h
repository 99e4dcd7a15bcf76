// Key packs for tests: a participant's pack for one meeting, its device key
// bound by the fake key server's signing key, as a poster would publish it.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "protocol/client/client-types-p2.pb.h"
#include "support/core/fake_key_server.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace test {

// MakeBoundKeyPack is the pack that `self` of user `uid` posts in `meeting`:
// `device`'s key bound by `signer` for [start, start + lifespan), a fresh
// encryption key announced under `device`, and an identity annex naming
// cloud `cloud_id`.
client::ParticipantKeyPackP2 MakeBoundKeyPack(const FakeKeyServer::SigningKey& signer,
                                              const UserID& uid, const MeetingDesc& meeting,
                                              const MeetingParticipant& self,
                                              const tarnik::signing::KeyPair& device, int64_t start,
                                              int64_t lifespan, uint32_t cloud_id = 42);

}  // namespace test
}  // namespace halcyx
