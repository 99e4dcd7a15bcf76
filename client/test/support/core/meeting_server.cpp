/*
 * Keeps the state of meetings by id in memory and turns each change into notices on the members'
 * queues. A public operation takes the one mutex for its whole length, looks the meeting up,
 * changes it and then queues what the roster should hear, so the queues receive changes in the
 * order they were made. The mutex is not recursive, which is why the helpers ending in Locked rely
 * on the caller holding it and never take it themselves. Joins, writes, posts, SetLeader and
 * SetLocked create a meeting they do not find; the other operations leave an unknown id uncreated
 * and answer false, zero or empty.
 */
#include "support/core/meeting_server.h"

#include <algorithm>
#include <utility>

namespace halcyx {
namespace test {

namespace {

// Fills only the kind and the descriptor; every other field keeps its default until the caller
// sets the ones its kind uses.
Notice notice(NoticeKind kind, const MeetingDesc& desc) {
  Notice n;
  n.kind = kind;
  n.desc = desc;
  return n;
}

}  // namespace

// Creates the meeting on first use. A descriptor passed for an existing meeting is ignored, so the
// first one stays in every notice. The returned reference outlives later insertions, since map
// nodes do not move, but is to be used only while the mutex is held.
MeetingServer::Meeting& MeetingServer::meetingLocked(const MeetingDesc& desc) {
  auto it = meetings_.find(desc.mid);
  if (it == meetings_.end()) {
    it = meetings_.emplace(desc.mid, Meeting{}).first;
    it->second.desc = desc;
  }
  return it->second;
}

const MeetingServer::Meeting* MeetingServer::findLocked(const std::string& mid) const {
  const auto it = meetings_.find(mid);
  return it == meetings_.end() ? nullptr : &it->second;
}

// Unlike meetingLocked, a miss creates nothing, so a caller can refuse an unknown id without
// leaving an empty meeting behind.
MeetingServer::Meeting* MeetingServer::findLocked(const std::string& mid) {
  const auto it = meetings_.find(mid);
  return it == meetings_.end() ? nullptr : &it->second;
}

// Linear search by participant equality, giving the roster's end on a miss. Adding or erasing a
// member invalidates the iterator, so use it before the roster changes.
std::vector<MeetingServer::Member>::iterator MeetingServer::findMember(
    Meeting& m, const MeetingParticipant& p) {
  for (auto it = m.roster.begin(); it != m.roster.end(); ++it) {
    if (it->participant == p) return it;
  }
  return m.roster.end();
}

void MeetingServer::tellAllLocked(const Meeting& m, Notice n) {
  n.desc = m.desc;
  // Each Push takes its own copy, because every queue stamps its own sequence number on the
  // notice.
  for (const auto& member : m.roster) member.queue->Push(n);
}

// Call it only after the value is stored: the bytes are read back from the map, and at() throws
// for a key that is not there.
void MeetingServer::echoValueLocked(const Meeting& m, const std::string& key) {
  Notice n = notice(NoticeKind::kMeetingValueChanged, m.desc);
  n.key = key;
  n.value = m.values.at(key);
  tellAllLocked(m, std::move(n));
}

bool MeetingServer::Join(const MeetingDesc& desc, const UserID& uid,
                         const MeetingParticipant& participant, uint64_t roles,
                         std::shared_ptr<NoticeQueue> queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  Meeting& m = meetingLocked(desc);
  // A second join of an equal participant stops before any notice goes out, which also keeps
  // findMember's first match the only one.
  if (findMember(m, participant) != m.roster.end()) return false;

  Notice join = notice(NoticeKind::kParticipantJoin, m.desc);
  join.participant = participant;
  // The joiner is not in the roster yet, so only those already present hear this. With A and B
  // present and C joining, A and B each get one notice about C, and C gets none about itself.
  tellAllLocked(m, join);

  Notice you = notice(NoticeKind::kJoinMeeting, m.desc);
  you.uid = uid;
  you.participant = participant;
  queue->Push(you);
  for (const auto& member : m.roster) {
    Notice other = notice(NoticeKind::kParticipantJoin, m.desc);
    other.participant = member.participant;
    queue->Push(std::move(other));
  }
  // Lock state and leader are queued only when set; a joiner that hears neither has entered an
  // unlocked meeting without a leader.
  if (m.locked) {
    Notice lock_state = notice(NoticeKind::kLockState, m.desc);
    lock_state.locked = true;
    queue->Push(std::move(lock_state));
  }
  if (m.leader) {
    Notice leader = notice(NoticeKind::kSetLeader, m.desc);
    leader.participant = *m.leader;
    queue->Push(std::move(leader));
  }
  for (const char* category : {"pkp", "ist"}) {
    Notice ready = notice(NoticeKind::kBulletinBoardItemsReady, m.desc);
    ready.text = category;
    queue->Push(std::move(ready));
  }
  // Comes last for two reasons: the roster loop above must not meet the joiner, and the queue
  // pointer is moved away here, so no push through it may follow.
  m.roster.push_back(Member{uid, participant, roles, std::move(queue)});
  return true;
}

bool MeetingServer::Leave(const std::string& mid, const MeetingParticipant& participant,
                          int32_t reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  Meeting* m = findLocked(mid);
  if (m == nullptr) return false;
  const auto it = findMember(*m, participant);
  if (it == m->roster.end()) return false;
  // Copied because erasing destroys the entry, while its queue and its stored participant are
  // still needed below.
  const Member leaver = *it;
  m->roster.erase(it);
  // The board holds the posts of those present only.
  m->board.erase(std::remove_if(m->board.begin(), m->board.end(),
                                [&](const Post& post) {
                                  // Drops posts the leaver sent, public or private, and private
                                  // posts addressed to it. The remaining posts keep their relative
                                  // order, which Read depends on.
                                  return post.item.sender == participant ||
                                         (post.is_private && post.target == participant);
                                }),
                 m->board.end());
  if (m->leader && *m->leader == participant) m->leader.reset();

  Notice left = notice(NoticeKind::kParticipantLeave, m->desc);
  // Taken from the roster entry, not the argument, so the others see the profile as last updated
  // even if the caller passed an older one.
  left.participant = leaver.participant;
  left.reason = reason;
  tellAllLocked(*m, std::move(left));
  // The leaver is already out of the roster, so it gets this one notice and not the announcement
  // sent to the others.
  leaver.queue->Push(notice(NoticeKind::kLeaveMeeting, m->desc));
  return true;
}

bool MeetingServer::UpdateProfile(const std::string& mid, const MeetingParticipant& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  Meeting* m = findLocked(mid);
  if (m == nullptr) return false;
  const auto it = findMember(*m, participant);
  if (it == m->roster.end()) return false;
  // Only the profile is copied; the fields that identify the member stay as they joined, and the
  // notice below carries the merged entry.
  it->participant.profile = participant.profile;
  Notice n = notice(NoticeKind::kProfileUpdate, m->desc);
  n.participant = it->participant;
  tellAllLocked(*m, std::move(n));
  return true;
}

// Serves callers that know only the id. If this creates the meeting, its descriptor holds nothing
// else, and a later Join with a fuller descriptor does not fill it in.
MeetingServer::Meeting& MeetingServer::meetingLocked(const std::string& mid) {
  MeetingDesc desc;
  desc.mid = mid;
  return meetingLocked(desc);
}

void MeetingServer::SetLeader(const std::string& mid, const MeetingParticipant& leader) {
  std::lock_guard<std::mutex> lock(mutex_);
  Meeting& m = meetingLocked(mid);
  // The leader is not looked up in the roster, so one can be named before anybody joins; each
  // later joiner is then told of it by Join.
  m.leader = leader;
  Notice n = notice(NoticeKind::kSetLeader, m.desc);
  n.participant = leader;
  tellAllLocked(m, std::move(n));
}

void MeetingServer::SetLocked(const std::string& mid, bool locked) {
  std::lock_guard<std::mutex> lock(mutex_);
  Meeting& m = meetingLocked(mid);
  m.locked = locked;
  Notice n = notice(NoticeKind::kLockState, m.desc);
  n.locked = locked;
  tellAllLocked(m, std::move(n));
}

// Replaces the whole mask instead of adding bits to it, and the next Roles call answers with the
// new one.
bool MeetingServer::SetRoles(const std::string& mid, const MeetingParticipant& participant,
                             uint64_t roles) {
  std::lock_guard<std::mutex> lock(mutex_);
  Meeting* m = findLocked(mid);
  if (m == nullptr) return false;
  const auto it = findMember(*m, participant);
  if (it == m->roster.end()) return false;
  it->roles = roles;
  return true;
}

// Waits for any running operation to end, so no write is judged by a filter that is being
// replaced.
void MeetingServer::SetWriteFilter(WriteFilter filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_filter_ = std::move(filter);
}

bool MeetingServer::passesFilterLocked(const std::string& mid, const std::string& key) const {
  return !write_filter_ || write_filter_(mid, key);
}

void MeetingServer::Set(const MeetingDesc& desc, const std::string& key,
                        const std::vector<uint8_t>& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Asked before meetingLocked, so a lost write does not even bring the meeting into being.
  if (!passesFilterLocked(desc.mid, key)) return;
  Meeting& m = meetingLocked(desc);
  m.values[key] = value;
  echoValueLocked(m, key);
}

bool MeetingServer::CompareAndSet(const MeetingDesc& desc, const std::string& key,
                                  const std::vector<uint8_t>& value,
                                  const std::vector<uint8_t>& expected) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A filtered write reports false, which the caller cannot tell from a mismatch.
  if (!passesFilterLocked(desc.mid, key)) return false;
  Meeting& m = meetingLocked(desc);
  const auto it = m.values.find(key);
  // A missing key compares as an empty value. Example: with 01aa stored, a call expecting 01aa and
  // writing 01bb succeeds; repeating the same call then finds 01bb and returns false. Compare and
  // store happen under one lock, so of two racing writers with the same expectation and different
  // new values only one wins.
  const std::vector<uint8_t> stored = it == m.values.end() ? std::vector<uint8_t>() : it->second;
  if (stored != expected) return false;
  m.values[key] = value;
  echoValueLocked(m, key);
  return true;
}

std::vector<std::vector<uint8_t>> MeetingServer::Get(const MeetingDesc& desc,
                                                     const std::vector<std::string>& keys) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Meeting* m = findLocked(desc.mid);
  std::vector<std::vector<uint8_t>> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    // An unknown meeting still yields one empty value per key, so the result always has as many
    // entries as were asked for and matches them by index.
    if (m == nullptr) {
      out.emplace_back();
      continue;
    }
    const auto it = m->values.find(key);
    out.push_back(it == m->values.end() ? std::vector<uint8_t>() : it->second);
  }
  return out;
}

bool MeetingServer::Delete(const MeetingDesc& desc, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Meeting* m = findLocked(desc.mid);
  // The erase count is 0 when nothing was stored, so only a real removal is announced. Deletes do
  // not pass through the write filter.
  if (m == nullptr || m->values.erase(key) == 0) return false;
  Notice n = notice(NoticeKind::kMeetingValueDeleted, m->desc);
  n.key = key;
  tellAllLocked(*m, std::move(n));
  return true;
}

void MeetingServer::PostPublic(const MeetingDesc& desc, const BulletinBoardItem& item) {
  std::lock_guard<std::mutex> lock(mutex_);
  Meeting& m = meetingLocked(desc);
  Post post;
  post.seq = m.board.size() + 1;
  post.item = item;
  m.board.push_back(post);
  Notice n = notice(NoticeKind::kBulletinBoardPost, m.desc);
  n.item = item;
  tellAllLocked(m, std::move(n));
}

void MeetingServer::PostPrivate(const MeetingDesc& desc, const BulletinBoardItem& item,
                                const MeetingParticipant& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  Meeting& m = meetingLocked(desc);
  Post post;
  post.seq = m.board.size() + 1;
  post.item = item;
  post.is_private = true;
  post.target = target;
  m.board.push_back(post);
  const auto it = findMember(m, target);
  // The post is already on the board, so an absent target misses only the notice; it can still
  // find the post with Read after joining.
  if (it == m.roster.end()) return;
  Notice n = notice(NoticeKind::kBulletinBoardPost, m.desc);
  n.item = item;
  it->queue->Push(std::move(n));
}

std::vector<BulletinBoardItem> MeetingServer::Read(const MeetingDesc& desc,
                                                   const MeetingParticipant& reader,
                                                   const std::string* category,
                                                   const MeetingParticipant* author) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BulletinBoardItem> out;
  const Meeting* m = findLocked(desc.mid);
  if (m == nullptr) return out;
  for (const auto& post : m->board) {
    // Privacy is judged by target alone. If A posts privately to B, a Read by B returns the post,
    // while one by A does not, even when A asks for its own posts.
    if (post.is_private && !(post.target == reader)) continue;
    if (category != nullptr && post.item.category != *category) continue;
    if (author != nullptr && !(post.item.sender == *author)) continue;
    out.push_back(post.item);
  }
  // Runs after the filtering, on the copied list, so an edit changes what this reader gets and
  // leaves the board as it is. It is not called for an unknown meeting.
  if (read_edit_) read_edit_(desc.mid, author, out);
  return out;
}

void MeetingServer::SetReadEdit(ReadEdit edit) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_edit_ = std::move(edit);
}

uint64_t MeetingServer::Roles(const MeetingDesc& desc,
                              const MeetingParticipant& participant) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Meeting* m = findLocked(desc.mid);
  if (m == nullptr) return 0;
  // Searches the roster directly because findMember needs a non-const Meeting.
  for (const auto& member : m->roster) {
    if (member.participant == participant) return member.roles;
  }
  return 0;
}

std::vector<uint8_t> MeetingServer::Stored(const std::string& mid, const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Meeting* m = findLocked(mid);
  if (m == nullptr) return {};
  const auto it = m->values.find(key);
  return it == m->values.end() ? std::vector<uint8_t>() : it->second;
}

std::map<std::string, std::vector<uint8_t>> MeetingServer::Values(const std::string& mid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Meeting* m = findLocked(mid);
  return m == nullptr ? std::map<std::string, std::vector<uint8_t>>() : m->values;
}

std::vector<MeetingServer::Post> MeetingServer::Board(const std::string& mid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Meeting* m = findLocked(mid);
  return m == nullptr ? std::vector<Post>() : m->board;
}

// The list is a snapshot that later joins and leaves do not touch, but its entries share the live
// queues, so a push through one reaches that member.
std::vector<MeetingServer::Member> MeetingServer::Roster(const std::string& mid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Meeting* m = findLocked(mid);
  return m == nullptr ? std::vector<Member>() : m->roster;
}

std::optional<MeetingParticipant> MeetingServer::Leader(const std::string& mid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Meeting* m = findLocked(mid);
  return m == nullptr ? std::nullopt : m->leader;
}

bool MeetingServer::Locked(const std::string& mid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Meeting* m = findLocked(mid);
  return m != nullptr && m->locked;
}

MeetingDesc MeetingServer::Desc(const std::string& mid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Meeting* m = findLocked(mid);
  return m == nullptr ? MeetingDesc() : m->desc;
}

}  // namespace test
}  // namespace halcyx
