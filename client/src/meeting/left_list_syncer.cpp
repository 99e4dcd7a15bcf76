#include "meeting/left_list_syncer.h"

namespace halcyx {

namespace {
constexpr std::chrono::milliseconds kRunInterval{60000};
}  // namespace

LeftListSyncer::LeftListSyncer(GlobalContext* gctx, const MeetingDesc& meeting,
                               TimedDispatch& dispatch, lpl::Runner& runner, RekeyController& rekey)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "LS"),
      meeting_(meeting),
      dispatch_(dispatch),
      runner_(runner),
      rekey_(rekey) {
  schedule(kRunInterval);
}

LeftListSyncer::~LeftListSyncer() = default;

void LeftListSyncer::OnBulletinBoardPKPsReady() {
  std::call_once(first_run_, [this] { schedule(std::chrono::milliseconds(0)); });
}

void LeftListSyncer::schedule(std::chrono::milliseconds delay) {
  dispatch_.ScheduleTask([this](const std::shared_ptr<Context>& ctx) { run(ctx); }, delay);
}

void LeftListSyncer::run(const std::shared_ptr<Context>& /*ctx*/) { schedule(kRunInterval); }

}  // namespace halcyx
