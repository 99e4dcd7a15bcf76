#include "meeting/seed_stores.h"

namespace halcyx {

SecretKeySeedBag::SecretKeySeedBag(ILogger* logger) : LabelingLogger(logger, "SecretKeySeedBag") {}

SecretKeySeedBag::~SecretKeySeedBag() = default;

SecretKeySeeds::SecretKeySeeds(GlobalContext* gctx, const MeetingDesc& meeting)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "SecretKeySeeds"),
      meeting_(meeting) {}

SecretKeySeeds::~SecretKeySeeds() = default;

}  // namespace halcyx
