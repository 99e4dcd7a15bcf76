#include "meeting/left_list_syncer.h"

#include <exception>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/board_tasks.h"
#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {

namespace {
constexpr std::chrono::milliseconds kRunInterval{60000};
}  // namespace

bool IsKeyPackMapping(const uint8_t* data, size_t size) {
  // Cast, a larger size would wrap and the parser read a length it was not
  // given.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  client::ParticipantKeyPackMapping mapping;
  return mapping.ParseFromArray(data, static_cast<int>(size));
}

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

void LeftListSyncer::run(const std::shared_ptr<Context>& ctx) {
  try {
    const std::vector<ParticipantInfoUser> keyed = runner_.GetKeyedParticipants();
    const std::string category = constants::kBoardCategoryParticipantKeyPack;
    BulletinBoardFilter filter;
    filter.category = &category;
    const std::vector<BulletinBoardItem> items =
        GetFromBoardTask::RunSync(*gctx_->GetManager(), ctx, meeting_, filter);
    std::set<MeetingParticipant> authors;
    for (const BulletinBoardItem& item : items) {
      // What the post maps to does not matter here.
      if (IsKeyPackMapping(item.payload.data(), item.payload.size())) {
        authors.insert(item.sender);
      }
    }
    // One rekey removes every keyed participant without a post, so the first
    // one missing is enough.
    for (const ParticipantInfoUser& user : keyed) {
      if (authors.count(user.get_participant()) == 0) {
        rekey_.ForceRekey(ctx);
        break;
      }
    }
  } catch (const std::exception&) {
    // A failed or timed-out board read, or a failed rekey request: the next
    // run looks again.
  }
  schedule(kRunInterval);
}

}  // namespace halcyx
