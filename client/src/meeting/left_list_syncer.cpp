#include "meeting/left_list_syncer.h"

#include <exception>
#include <set>
#include <string>
#include <vector>

#include "core/board_tasks.h"
#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {

namespace {
constexpr std::chrono::milliseconds kRunInterval{60000};

// parses tells whether `payload` is a key-pack mapping; what it maps to
// does not matter here.
bool parses(const std::vector<uint8_t>& payload) {
  client::ParticipantKeyPackMapping mapping;
  return mapping.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
}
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
      if (parses(item.payload)) authors.insert(item.sender);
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
