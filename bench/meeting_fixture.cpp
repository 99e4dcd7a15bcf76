/*
 * Sets up the meetings that benchmarks share and takes them down again. Get builds the one
 * instance, and start joins both members, names the leader and pumps the host until each reports
 * generation 1. Crowded adds further meetings led by alice, whose board reads are padded with
 * made-up posts through a read edit on the server. End runs the queued functions and leaves all
 * meetings before the instance is deleted.
 */
#include "meeting_fixture.h"

#include <string>
#include <utility>

namespace halcyx {
namespace bench {
namespace {

SharedMeetings* g_meeting = nullptr;
bool g_tried = false;

}  // namespace

SharedMeetings* SharedMeetings::Get() {
  // Set before the attempt and never reset, so a failed start is not retried, and Get returns null
  // after End instead of building a second instance.
  if (!g_tried) {
    g_tried = true;
    std::unique_ptr<SharedMeetings> meeting(new SharedMeetings());
    if (meeting->start()) {
      g_meeting = meeting.release();
    } else {
      meeting->leave();
    }
  }
  return g_meeting;
}

void SharedMeetings::End() {
  if (g_meeting == nullptr) return;
  g_meeting->leave();
  delete g_meeting;
  g_meeting = nullptr;
}

bool SharedMeetings::start() {
  for (const char* name : {"alice", "bob"}) {
    members_.push_back(&bench_.Add(name));
    // A null result is stored as well, which keeps meetings_ and members_ in step by index; leave
    // skips the null.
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

std::shared_ptr<Meeting> SharedMeetings::Crowded(size_t n) {
  auto found = crowded_.find(n);
  // A failed crowd is cached as null too, so that size is not tried again.
  if (found == crowded_.end()) found = crowded_.emplace(n, crowd(n)).first;
  return found->second;
}

std::shared_ptr<Meeting> SharedMeetings::crowd(size_t n) {
  const MeetingDesc desc = test::TestHost::Meeting("bench-rekey-" + std::to_string(n));
  test::Member& alice = *members_[0];
  std::shared_ptr<Meeting> meeting = bench_.JoinDealt(alice, desc, /*ratchet=*/false);
  if (!meeting) return nullptr;
  bench_.Host().Server().SetLeader(desc.mid, alice.p->Record());
  const bool keyed = bench_.Host().PumpUntil([&] {
    const auto g = test::EngineOf(*alice.p).GetLegacyEncryptionGeneration(desc);
    return g.HasResult() && g.GetResult() == 1;
  });
  if (!keyed) return nullptr;

  std::vector<BulletinBoardItem> posts = bench_.MadeUpKeyPackPosts(alice, *meeting, desc, 0, n);
  // The edit is off while the posts change, so that the host never reads
  // them mid-change.
  bench_.Host().Server().SetReadEdit(nullptr);
  crowd_posts_[desc.mid] = std::move(posts);
  // One edit serves every crowded meeting by looking posts up by meeting id, so installing it
  // again for a new size keeps the earlier ones working. It captures this, so leave must remove it
  // before the object goes.
  bench_.Host().Server().SetReadEdit(
      [this](const std::string& mid, const MeetingParticipant* author,
             std::vector<BulletinBoardItem>& items) {
        const auto it = crowd_posts_.find(mid);
        // Only the reads of key-pack posts, which show the own post.
        if (author != nullptr || it == crowd_posts_.end() || items.empty()) return;
        for (const BulletinBoardItem& item : items) {
          if (item.category != "pkp") return;
        }
        items.insert(items.end(), it->second.begin(), it->second.end());
      });
  return meeting;
}

std::vector<uint8_t> SharedMeetings::LastBox(size_t i) {
  std::vector<uint8_t> box;
  for (const auto& post : bench_.Host().Server().Board(desc_.mid)) {
    if (!post.is_private || !(post.target == Participant(i)) || post.item.category != "mk") continue;
    if (post.item.payload.empty()) continue;
    // Later matches overwrite earlier ones, so the last in board order wins.
    box.assign(post.item.payload.begin() + 1, post.item.payload.end());
  }
  return box;
}

void SharedMeetings::leave() {
  // These run first because they may still need the members and the host. They must not call
  // AtEnd, which would change the vector during this loop.
  for (const auto& fn : at_end_) fn();
  at_end_.clear();
  bench_.Host().Server().SetReadEdit(nullptr);
  for (size_t i = 0; i < meetings_.size(); ++i) {
    if (!meetings_[i]) continue;
    bench_.Main(*members_[i],
                [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meetings_[i]->Leave(ctx); });
  }
  meetings_.clear();
  for (auto& entry : crowded_) {
    if (!entry.second) continue;
    bench_.Main(*members_[0],
                [&](Halcyx&, const std::shared_ptr<Context>& ctx) { entry.second->Leave(ctx); });
  }
  crowded_.clear();
}

}  // namespace bench
}  // namespace halcyx
