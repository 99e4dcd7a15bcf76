// The meeting service behind every participant's host: per meeting id, the
// stored meeting values, the bulletin-board log, the roster with role masks,
// the leader and the lock state. What it tells the participants goes into
// their notice queues; nothing is called from here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "support/core/notices.h"

namespace halcyx {
namespace test {

// MeetingServer is one per test. Choices it makes, where the library only
// says what it relies on:
//
// Meeting values
// - Values are stored exactly as the host receives them, version byte
//   included. A read returns, for each asked key in the asked order, the
//   stored bytes or an empty value when none is stored.
// - Set (the three-argument host write) stores unconditionally.
//   CompareAndSet (the four-argument write) stores only when the stored bytes
//   equal the expected bytes (both versioned; nothing stored compares as an
//   empty value, which no versioned expectation equals). A mismatch changes
//   nothing and echoes nothing.
// - Every stored write echoes OnMeetingValueChanged with the stored bytes to
//   every participant in the roster at that moment, the writer included. A
//   delete echoes OnMeetingValueDeleted to every participant, but only when a
//   value was stored: deleting nothing changes and echoes nothing.
// - The writer need not be in the roster; its write is stored, and echoed to
//   the roster.
// - A write filter (SetWriteFilter) that answers false for a write loses it:
//   nothing is stored and nothing is echoed, as if the host had dropped it.
//
// Bulletin board
// - Every post is kept in post order. A public post (PostToBoard and the
//   forms built on it) echoes OnBulletinBoardPost to every participant in the
//   roster, its author included. A private post (PostToUser) echoes only to
//   its target, found in the roster by MeetingParticipant equality (u, hwid,
//   uqid); the author sees its own private post only when it is the target.
// - Read (GetFromBoard) returns, in post order, the posts of the asked
//   category (every category when none is asked) and of the asked author
//   (every author when none is asked) that the reader may see: every public
//   post, and the private posts whose target equals the reader.
//
// Roster
// - Join adds a participant with its role mask. The joiner's engine is told,
//   in this order: JoinMeeting; OnParticipantJoin for each participant
//   already in the roster, in roster order; SyncMeetingLockServerState(true)
//   when the meeting is locked; SetLeader when a leader is named;
//   OnBulletinBoardItemsReady for "pkp" and then "ist". Every participant
//   already there gets OnParticipantJoin of the joiner.
// - Leave removes a participant: everyone left gets OnParticipantLeave with
//   the reason (0 kicked, 1 left), the leaver gets LeaveMeeting. A leaving
//   leader leaves the meeting without a leader until the test names one.
//   The leaver's posts, and the private posts to it, leave the board with
//   it: the board holds the posts of those present.
// - UpdateProfile replaces a member's profile and tells every participant,
//   the member included, through OnParticipantProfileUpdate.
// - SetLeader and SetLocked record the leader or the lock state and tell
//   every participant (SetLeader, SyncMeetingLockServerState).
// - Roles answers a participant's role mask from the roster, 0 (unknown)
//   for one not in it. Changing roles tells nobody.
// - A meeting comes into being with the first operation that names its id
//   and keeps the MeetingDesc it was first named with (SetLeader and
//   SetLocked name only the id); every notice of the meeting carries that
//   descriptor.
//
// Every operation holds the server's mutex while it also pushes notices, so
// all participants see the meeting's changes in one order. Lock order: the
// server's mutex, then a notice queue's. Safe from any thread.
class MeetingServer {
 public:
  // Post is one bulletin-board post as the server keeps it.
  struct Post {
    uint64_t seq = 0;  // from 1 within the meeting
    BulletinBoardItem item;
    bool is_private = false;
    MeetingParticipant target;  // private posts only
  };
  // Member is one roster entry.
  struct Member {
    UserID uid;
    MeetingParticipant participant;
    uint64_t roles = 0;
    std::shared_ptr<NoticeQueue> queue;
  };

  // --- the roster, driven by the test ---

  // Join adds `participant` to the meeting `desc.mid` and queues what the
  // class comment lists. Returns false, queuing nothing, when a participant
  // equal to it is already in the roster.
  bool Join(const MeetingDesc& desc, const UserID& uid, const MeetingParticipant& participant,
            uint64_t roles, std::shared_ptr<NoticeQueue> queue);
  // Leave removes the participant; false when it is not in the roster.
  bool Leave(const std::string& mid, const MeetingParticipant& participant, int32_t reason);
  // UpdateProfile takes the profile of `participant`; false when it is not
  // in the roster.
  bool UpdateProfile(const std::string& mid, const MeetingParticipant& participant);
  void SetLeader(const std::string& mid, const MeetingParticipant& leader);
  void SetLocked(const std::string& mid, bool locked);
  // SetRoles replaces a member's role mask; false when it is not in the
  // roster.
  bool SetRoles(const std::string& mid, const MeetingParticipant& participant, uint64_t roles);

  // WriteFilter decides on each meeting-value write (both forms) of meeting
  // `mid` under `key`: true lets it through, false loses it. Called with the
  // server's mutex held: it must not call the server.
  using WriteFilter = std::function<bool(const std::string& mid, const std::string& key)>;
  // SetWriteFilter installs `filter` (null: every write goes through).
  void SetWriteFilter(WriteFilter filter);

  // --- what the hosts do on their engines' behalf ---

  void Set(const MeetingDesc& desc, const std::string& key, const std::vector<uint8_t>& value);
  // CompareAndSet returns whether it stored.
  bool CompareAndSet(const MeetingDesc& desc, const std::string& key,
                     const std::vector<uint8_t>& value, const std::vector<uint8_t>& expected);
  std::vector<std::vector<uint8_t>> Get(const MeetingDesc& desc,
                                        const std::vector<std::string>& keys) const;
  // Delete returns whether a value was stored.
  bool Delete(const MeetingDesc& desc, const std::string& key);
  void PostPublic(const MeetingDesc& desc, const BulletinBoardItem& item);
  void PostPrivate(const MeetingDesc& desc, const BulletinBoardItem& item,
                   const MeetingParticipant& target);
  // Read is GetFromBoard for `reader`; null `category` or `author` asks for
  // every one.
  std::vector<BulletinBoardItem> Read(const MeetingDesc& desc, const MeetingParticipant& reader,
                                      const std::string* category,
                                      const MeetingParticipant* author) const;
  uint64_t Roles(const MeetingDesc& desc, const MeetingParticipant& participant) const;

  // --- inspection ---

  // Stored gives the stored bytes, empty when none.
  std::vector<uint8_t> Stored(const std::string& mid, const std::string& key) const;
  std::map<std::string, std::vector<uint8_t>> Values(const std::string& mid) const;
  std::vector<Post> Board(const std::string& mid) const;
  std::vector<Member> Roster(const std::string& mid) const;
  std::optional<MeetingParticipant> Leader(const std::string& mid) const;
  bool Locked(const std::string& mid) const;
  // Desc gives the meeting's descriptor; an empty one when it does not exist.
  MeetingDesc Desc(const std::string& mid) const;

  // Board reads as a host that answers out of order or with the wrong items.
  // ReadEdit may change, reorder or drop the items a Read returns, before
  // they are handed out; it is told the read's author filter (null: every
  // author). Called with the server's mutex held, it must not call the
  // server. SetReadEdit installs it (null: reads are left alone).
  using ReadEdit = std::function<void(const std::string& mid, const MeetingParticipant* author,
                                      std::vector<BulletinBoardItem>& items)>;
  void SetReadEdit(ReadEdit edit);

 private:
  struct Meeting {
    MeetingDesc desc;
    std::map<std::string, std::vector<uint8_t>> values;
    std::vector<Post> board;
    std::vector<Member> roster;  // join order
    std::optional<MeetingParticipant> leader;
    bool locked = false;
  };

  // meetingLocked finds the meeting, or makes it with `desc` (or a
  // descriptor of the id alone).
  Meeting& meetingLocked(const MeetingDesc& desc);
  Meeting& meetingLocked(const std::string& mid);
  const Meeting* findLocked(const std::string& mid) const;
  Meeting* findLocked(const std::string& mid);
  static std::vector<Member>::iterator findMember(Meeting& m, const MeetingParticipant& p);
  // tellAllLocked pushes a copy of `notice` (its descriptor set to the
  // meeting's) to every member.
  static void tellAllLocked(const Meeting& m, Notice notice);
  void echoValueLocked(const Meeting& m, const std::string& key);

  // passesFilterLocked asks the write filter, if any.
  bool passesFilterLocked(const std::string& mid, const std::string& key) const;

  mutable std::mutex mutex_;
  std::map<std::string, Meeting> meetings_;  // by meeting id; guarded by mutex_
  WriteFilter write_filter_;                 // guarded by mutex_
  // Board reads as a host that answers out of order or with the wrong items.
  ReadEdit read_edit_;  // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
