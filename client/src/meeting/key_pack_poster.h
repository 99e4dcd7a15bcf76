// The own key pack of one meeting: bound to the meeting by the key server,
// published as a meeting value, announced on the board and fed into the
// meeting's key-pack store, once per meeting.
#pragma once

#include <memory>

#include "core/global_context.h"
#include "foundation/async_value.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "foundation/worker_pool.h"
#include "lpl/participant_key_packs.h"
#include "meeting/meeting_value_setter.h"
#include "protocol/client/client-types-p2.pb.h"
#include "protocol/halcyxd/v1/types.pb.h"
#include "protocol/types/cached_idp_attestation_types.h"
#include "tarnik/cpp/key_agreement.h"

namespace halcyx {

// ParticipantKeyPackPoster posts the own key pack of one meeting.
//
// Only its hand-over is built so far: Post settles its value on the
// meeting's worker with an empty result (no pack, no identity sharing key);
// the pack is neither made nor bound nor published.
class ParticipantKeyPackPoster : public Contextified, public LabelingLogger {
 public:
  // PostResult is what the post gives the meeting.
  struct PostResult {
    client::ParticipantKeyPackP2 pack;
    halcyxd::v1::IdentitySharingKey identity_sharing_key;
    CachedIDPAttestationTypes cached_types;
  };

  // `setter` (not owned) is the meeting's acknowledged setter.
  ParticipantKeyPackPoster(GlobalContext* gctx, IMeetingValueSetter* setter,
                           const MeetingDesc& meeting, const MeetingParticipant& me,
                           const tarnik::encryption::asymmetric::PublicKey& encryption_key);
  ~ParticipantKeyPackPoster() override;
  ParticipantKeyPackPoster(const ParticipantKeyPackPoster&) = delete;
  ParticipantKeyPackPoster& operator=(const ParticipantKeyPackPoster&) = delete;

  // Post pushes the post onto `worker` and returns its value at once; the
  // value settles when the post has run. `key_packs` (may be null) is the
  // store the pack is fed into; `is_leader` tells whether the own
  // participant is the leader just named. The worker must outlive the post.
  std::shared_ptr<AsyncValueReader<PostResult>> Post(const std::shared_ptr<Context>& ctx,
                                                     WorkerThread& worker,
                                                     ParticipantKeyPacks* key_packs,
                                                     bool is_leader);

 private:
  IMeetingValueSetter* const setter_;
  const MeetingDesc meeting_;
  const MeetingParticipant me_;
  const tarnik::encryption::asymmetric::PublicKey encryption_key_;
};

}  // namespace halcyx
