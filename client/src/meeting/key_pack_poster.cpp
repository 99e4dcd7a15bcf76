#include "meeting/key_pack_poster.h"

namespace halcyx {

ParticipantKeyPackPoster::ParticipantKeyPackPoster(
    GlobalContext* gctx, IMeetingValueSetter* setter, const MeetingDesc& meeting,
    const MeetingParticipant& me, const tarnik::encryption::asymmetric::PublicKey& encryption_key)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "ParticipantKeyPackPoster"),
      setter_(setter),
      meeting_(meeting),
      me_(me),
      encryption_key_(encryption_key) {}

ParticipantKeyPackPoster::~ParticipantKeyPackPoster() = default;

std::shared_ptr<AsyncValueReader<ParticipantKeyPackPoster::PostResult>>
ParticipantKeyPackPoster::Post(const std::shared_ptr<Context>& ctx, WorkerThread& worker,
                               ParticipantKeyPacks* /*key_packs*/, bool /*is_leader*/) {
  auto result = std::make_shared<AsyncValue<PostResult>>(gctx_->GetClock());
  worker.PushTask(ctx,
                  [result](const std::shared_ptr<Context>&) { result->Resolve(PostResult()); });
  return result;
}

}  // namespace halcyx
