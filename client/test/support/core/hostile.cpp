/*
 * Drives the meeting service directly under one participant's record: each sending call acts on
 * the server in the calling thread, then wakes the driver so that the next round comes early. Join
 * hands the server queue_, and Heard moves what arrives there into heard_, from which the filtered
 * readers draw. Two mutexes split the state: mutex_ covers the descriptor, history and send count,
 * repeat_mutex_ the flag that ends the Repeat thread.
 */
#include "support/core/hostile.h"

#include <deque>
#include <utility>

#include "support/core/fake_host.h"
#include "support/core/test_host.h"

namespace halcyx {
namespace test {

Hostile::Hostile(TestHost& host, MeetingParticipant record, UserID uid)
    : host_(host),
      record_(std::move(record)),
      uid_(std::move(uid)),
      queue_(std::make_shared<NoticeQueue>()) {}

Hostile::Hostile(TestHost& host, const std::string& name, uint64_t uqid)
    : Hostile(host, HostIdentity::FromName(name, uqid).Participant(),
              HostIdentity::FromName(name, uqid).uid) {}

Hostile::~Hostile() { StopRepeating(); }

void Hostile::Repeat(std::function<void(Hostile&, size_t)> step, std::chrono::milliseconds every) {
  // Assigning to a thread object that is still joinable ends the process, so the earlier repeater
  // is joined first.
  StopRepeating();
  {
    std::lock_guard<std::mutex> lock(repeat_mutex_);
    repeating_ = true;
  }
  repeater_ = std::thread([this, step = std::move(step), every] {
    std::unique_lock<std::mutex> lock(repeat_mutex_);
    for (size_t n = 0; repeating_; ++n) {
      lock.unlock();
      step(*this, n);
      lock.lock();
      // The pause starts after step returns: with step taking 30 ms and every at 10 ms, runs start
      // about 40 ms apart. A stop cuts the pause short.
      repeat_cv_.wait_for(lock, every, [this] { return !repeating_; });
    }
  });
}

// Must not be called from within step, because the thread would then join itself. When no repeater
// was started there is nothing to join and it returns at once.
void Hostile::StopRepeating() {
  {
    std::lock_guard<std::mutex> lock(repeat_mutex_);
    repeating_ = false;
  }
  repeat_cv_.notify_all();
  if (repeater_.joinable()) repeater_.join();
}

std::unique_ptr<Hostile> Hostile::Riding(TestHost& host, Participant& rider,
                                         const MeetingDesc& desc) {
  // The private constructor rules out make_unique. The new queue_ is not given to the server here,
  // so a rider's Heard stays empty unless it also joins.
  std::unique_ptr<Hostile> hostile(new Hostile(host, rider.Record(), rider.Identity().uid));
  std::lock_guard<std::mutex> lock(hostile->mutex_);
  hostile->desc_ = desc;
  return hostile;
}

bool Hostile::Join(const MeetingDesc& desc, uint64_t roles) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    desc_ = desc;
  }
  const bool joined = host_.Server().Join(desc, uid_, record_, roles, queue_);
  wake();
  return joined;
}

bool Hostile::Leave(int32_t reason) {
  const bool left = host_.Server().Leave(desc().mid, record_, reason);
  wake();
  return left;
}

// Takes mutex_ itself, which is not recursive, so callers must not hold it; Write and the posting
// methods therefore lock only afterwards, to count.
MeetingDesc Hostile::desc() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The service's own descriptor, once the meeting exists: notices carry it.
  const MeetingDesc known = host_.Server().Desc(desc_.mid);
  return known.mid.empty() ? desc_ : known;
}

void Hostile::wake() { host_.Driver().Wake(); }

// {0xAA, 0xBB} becomes {0x01, 0xAA, 0xBB}, and an empty input becomes {0x01}.
std::vector<uint8_t> Hostile::versioned(const std::vector<uint8_t>& bytes, bool raw) {
  if (raw) return bytes;
  std::vector<uint8_t> out{0x01};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

void Hostile::Write(const std::string& key, const std::vector<uint8_t>& value, bool raw) {
  host_.Server().Set(desc(), key, versioned(value, raw));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sent_;
  }
  wake();
}

// Deletes are not added to sent_.
void Hostile::Delete(const std::string& key) {
  host_.Server().Delete(desc(), key);
  wake();
}

void Hostile::Post(const std::string& category, const std::vector<uint8_t>& payload, bool raw) {
  host_.Server().PostPublic(desc(), BulletinBoardItem(record_, category, versioned(payload, raw)));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sent_;
  }
  wake();
}

void Hostile::PostTo(const MeetingParticipant& target, const std::string& category,
                     const std::vector<uint8_t>& payload, bool raw) {
  host_.Server().PostPrivate(desc(), BulletinBoardItem(record_, category, versioned(payload, raw)),
                             target);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sent_;
  }
  wake();
}

std::vector<Notice> Hostile::Heard() {
  std::deque<Notice> fresh = queue_->TakeAll();
  std::lock_guard<std::mutex> lock(mutex_);
  // heard_ keeps the notices taken off the queue, so each call returns the whole history and not
  // just the latest arrivals.
  for (auto& n : fresh) heard_.push_back(std::move(n));
  return heard_;
}

std::vector<std::vector<uint8_t>> Hostile::HeardValues(const std::string& key) {
  std::vector<std::vector<uint8_t>> out;
  for (const Notice& n : Heard()) {
    if (n.kind == NoticeKind::kMeetingValueChanged && n.key == key) out.push_back(n.value);
  }
  return out;
}

std::vector<BulletinBoardItem> Hostile::HeardPosts(const std::string& category) {
  std::vector<BulletinBoardItem> out;
  for (const Notice& n : Heard()) {
    if (n.kind == NoticeKind::kBulletinBoardPost && n.item.category == category) {
      out.push_back(n.item);
    }
  }
  return out;
}

bool Hostile::Replay(const Notice& notice, const MeetingParticipant* target) {
  switch (notice.kind) {
    case NoticeKind::kMeetingValueChanged:
      // Heard bytes go out exactly as they came, hence raw: otherwise {0x01, 0x05} would be sent
      // as {0x01, 0x01, 0x05}.
      Write(notice.key, notice.value, true);
      return true;
    case NoticeKind::kBulletinBoardPost:
      if (target != nullptr) {
        PostTo(*target, notice.item.category, notice.item.payload, true);
      } else {
        Post(notice.item.category, notice.item.payload, true);
      }
      return true;
    default:
      return false;
  }
}

std::vector<uint8_t> Hostile::Stored(const std::string& key) const {
  return host_.Server().Stored(desc().mid, key);
}

std::vector<MeetingServer::Post> Hostile::Board(const std::string& category) const {
  std::vector<MeetingServer::Post> out;
  for (auto& post : host_.Server().Board(desc().mid)) {
    if (category.empty() || post.item.category == category) out.push_back(std::move(post));
  }
  return out;
}

size_t Hostile::Sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

}  // namespace test
}  // namespace halcyx
