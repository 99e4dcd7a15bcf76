// A hostile participant of the test host: a host that does, through the
// meeting service, whatever its user likes, with no library behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/records.h"
#include "support/core/meeting_server.h"
#include "support/core/notices.h"

namespace halcyx {
namespace test {

class TestHost;
class Participant;

// Hostile writes meeting values and posts to the board as one participant
// of a meeting, the way any participant's host can: unconditional writes
// under any key, posts of any category to everyone or to one participant.
// Nothing it sends is checked or signed; the meeting service stamps no more
// than its author. It is either a participant of its own (Join puts it in
// the roster, where it hears what every participant hears and runs no
// engine), or rides on a participant with an engine (Riding: what it sends
// carries that participant's record, as a host misbehaving behind a working
// library would send it). It keeps what it heard, so it can replay it.
//
// Payloads and values are given without the format-version byte; Write and
// Post add 0x01 in front unless `raw` asks for the bytes as they are. Safe
// from any thread; its calls do not wait on the main thread.
class Hostile {
 public:
  // A participant of its own, named `name` (HostIdentity::FromName with
  // `uqid`), not yet in a meeting.
  Hostile(TestHost& host, const std::string& name, uint64_t uqid);
  ~Hostile();
  Hostile(const Hostile&) = delete;
  Hostile& operator=(const Hostile&) = delete;
  // Riding on `rider`'s record in meeting `desc`.
  static std::unique_ptr<Hostile> Riding(TestHost& host, Participant& rider,
                                         const MeetingDesc& desc);

  const MeetingParticipant& Record() const { return record_; }

  // Join and Leave put it in meeting `desc`'s roster and take it out.
  bool Join(const MeetingDesc& desc, uint64_t roles = 1);
  bool Leave(int32_t reason = 1);

  // Write stores `value` under `key`, whatever is stored; the service
  // echoes it to the roster as any write.
  void Write(const std::string& key, const std::vector<uint8_t>& value, bool raw = false);
  void Delete(const std::string& key);
  // Post posts to everyone; PostTo privately to `target`.
  void Post(const std::string& category, const std::vector<uint8_t>& payload, bool raw = false);
  void PostTo(const MeetingParticipant& target, const std::string& category,
              const std::vector<uint8_t>& payload, bool raw = false);

  // Heard is every notice it heard since it joined, oldest first. Only a
  // participant of its own hears; a rider reads the service instead
  // (Stored, Board).
  std::vector<Notice> Heard();
  // HeardValues are the values it heard written under `key`, as stored
  // (version byte included), oldest first.
  std::vector<std::vector<uint8_t>> HeardValues(const std::string& key);
  // HeardPosts are the posts of `category` it heard, oldest first.
  std::vector<BulletinBoardItem> HeardPosts(const std::string& category);
  // Replay sends a notice it heard again as its own: a value change is
  // written again under its key, a post is posted again (privately to
  // `target` when given). Other notices are refused (false).
  bool Replay(const Notice& notice, const MeetingParticipant* target = nullptr);

  // Stored and Board read the meeting service directly: what is stored
  // under `key` now (version byte included), and the board's posts of
  // `category` ("" for all), private ones included.
  std::vector<uint8_t> Stored(const std::string& key) const;
  std::vector<MeetingServer::Post> Board(const std::string& category = "") const;

  // Sent counts the writes and posts it made.
  size_t Sent() const;

  // Repeat runs `step` on a thread of its own every `every` until
  // StopRepeating or destruction: a writer that never tires, reacting to
  // what the service holds (Stored) within that time, or writing on and
  // on. `step` gets the count of its earlier runs. A second Repeat stops
  // the first. StopRepeating returns once `step` runs no more.
  void Repeat(std::function<void(Hostile&, size_t)> step, std::chrono::milliseconds every);
  void StopRepeating();

 private:
  Hostile(TestHost& host, MeetingParticipant record, UserID uid);
  static std::vector<uint8_t> versioned(const std::vector<uint8_t>& bytes, bool raw);
  MeetingDesc desc() const;
  void wake();

  TestHost& host_;
  const MeetingParticipant record_;
  const UserID uid_;
  std::shared_ptr<NoticeQueue> queue_;
  mutable std::mutex mutex_;
  MeetingDesc desc_;           // guarded by mutex_
  std::vector<Notice> heard_;  // guarded by mutex_
  size_t sent_ = 0;            // guarded by mutex_
  std::mutex repeat_mutex_;
  std::condition_variable repeat_cv_;
  bool repeating_ = false;  // guarded by repeat_mutex_
  std::thread repeater_;    // started and joined by the caller of Repeat
};

}  // namespace test
}  // namespace halcyx
