#include "meeting_fixture.h"

namespace halcyx {
namespace bench {
namespace {

LegacyMeeting* g_meeting = nullptr;
bool g_tried = false;

}  // namespace

LegacyMeeting* LegacyMeeting::Get() {
  if (!g_tried) {
    g_tried = true;
    std::unique_ptr<LegacyMeeting> meeting(new LegacyMeeting());
    if (meeting->start()) {
      g_meeting = meeting.release();
    } else {
      meeting->leave();
    }
  }
  return g_meeting;
}

void LegacyMeeting::End() {
  if (g_meeting == nullptr) return;
  g_meeting->leave();
  delete g_meeting;
  g_meeting = nullptr;
}

bool LegacyMeeting::start() {
  for (const char* name : {"alice", "bob"}) {
    members_.push_back(&bench_.Add(name));
    meetings_.push_back(bench_.JoinDealt(*members_.back(), desc_, /*ratchet=*/false));
    if (!meetings_.back()) return false;
  }
  bench_.Host().Server().SetLeader(desc_.mid, members_[0]->p->Record());
  return bench_.Host().PumpUntil([&] {
    for (test::Member* m : members_) {
      const auto g = test::EngineOf(*m->p).GetLegacyEncryptionGeneration(desc_);
      if (!g.HasResult() || g.GetResult() != 1) return false;
    }
    return true;
  });
}

void LegacyMeeting::leave() {
  for (size_t i = 0; i < meetings_.size(); ++i) {
    if (!meetings_[i]) continue;
    bench_.Main(*members_[i],
                [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meetings_[i]->Leave(ctx); });
  }
  meetings_.clear();
}

}  // namespace bench
}  // namespace halcyx
