// The tasks through which the meeting code uses the host's bulletin board:
// posting a key pack or an identity-sharing token, broadcasting an item,
// sending an item to one participant, and reading items, the last with a
// blocking read for worker threads.
//
// Every payload posted gets the version byte 0x01 in front, and every item
// read back must carry it. A posting task whose meeting has shut down does
// nothing and reports nothing when it runs.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/task.h"
#include "foundation/context.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"

namespace halcyx {

class Manager;

// ParticipantPayloadTask is the shared run of PostPKPTask and PostISTTask:
// it logs "meeting_desc: <meeting>, author: <participant>, size(bytes): <n>"
// (n the caller's payload length) and makes the host call. Fails with
// InternalError code 1 when the input has no IVexoApp.
class ParticipantPayloadTask : public MeetingTask {
 public:
  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;

 protected:
  ParticipantPayloadTask(const MeetingDesc& desc, const MeetingParticipant& participant,
                         const std::vector<uint8_t>& payload);
  virtual void post(IVexoApp& app, const MeetingDesc& desc) = 0;

  MeetingParticipant participant_;
  std::vector<uint8_t> bytes_;  // 0x01 and the caller's payload
};

// PostPKPTask posts the participant's key pack through IBulletinBoard::PostPKP.
class PostPKPTask : public ParticipantPayloadTask {
 public:
  PostPKPTask(const MeetingDesc& desc, const MeetingParticipant& participant,
              const std::vector<uint8_t>& payload)
      : ParticipantPayloadTask(desc, participant, payload) {}
  std::string Printf() const override { return "PostPKPTask"; }

 protected:
  void post(IVexoApp& app, const MeetingDesc& desc) override;
};

// PostISTTask posts the participant's identity-sharing token through
// IBulletinBoard::PostIST.
class PostISTTask : public ParticipantPayloadTask {
 public:
  PostISTTask(const MeetingDesc& desc, const MeetingParticipant& participant,
              const std::vector<uint8_t>& payload)
      : ParticipantPayloadTask(desc, participant, payload) {}
  std::string Printf() const override { return "PostISTTask"; }

 protected:
  void post(IVexoApp& app, const MeetingDesc& desc) override;
};

// ItemTask is the shared run of BroadcastToBoardTask and PostToUserTask. Its
// item is a new one from the given item's author and category and 0x01 + its
// payload; the given item's last field is not carried over (the new one's is
// 0). The log line is "meeting_desc_: <meeting>, item author: <author>, item
// category: <category>, item size(bytes): <n>" and what the task adds. Fails
// with InternalError code 1 when the input has no IVexoApp.
class ItemTask : public MeetingTask {
 public:
  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;

 protected:
  ItemTask(const MeetingDesc& desc, const BulletinBoardItem& item);
  // The same with the item's parts moved in rather than copied.
  ItemTask(const MeetingDesc& desc, BulletinBoardItem&& item);
  virtual std::string logTail() const { return ""; }
  virtual void post(IVexoApp& app, const MeetingDesc& desc) = 0;

  BulletinBoardItem item_;
};

// BroadcastToBoardTask posts an item to the whole meeting.
class BroadcastToBoardTask : public ItemTask {
 public:
  BroadcastToBoardTask(const MeetingDesc& desc, const BulletinBoardItem& item)
      : ItemTask(desc, item) {}
  std::string Printf() const override { return "BroadcastToBoardTask"; }

 protected:
  void post(IVexoApp& app, const MeetingDesc& desc) override;
};

// PostToUserTask posts an item to one participant, `target`; its log line
// ends with ", target: " and the target's short form.
class PostToUserTask : public ItemTask {
 public:
  PostToUserTask(const MeetingDesc& desc, const BulletinBoardItem& item,
                 const MeetingParticipant& target)
      : ItemTask(desc, item), target_(target) {}
  PostToUserTask(const MeetingDesc& desc, BulletinBoardItem&& item,
                 const MeetingParticipant& target)
      : ItemTask(desc, std::move(item)), target_(target) {}
  std::string Printf() const override { return "PostToUserTask"; }

 protected:
  std::string logTail() const override;
  void post(IVexoApp& app, const MeetingDesc& desc) override;

 private:
  MeetingParticipant target_;
};

// PostToUsersTask posts a run of items, each to its own participant, in
// order: the seed boxes of one rekey, queued as one task rather than one per
// participant. Each item is posted as PostToUserTask posts it (a new item,
// 0x01 + its payload). One log line names the run: "meeting_desc_:
// <meeting>, item category: <first item's category>, posts: <n>". A post the
// host refuses does not keep back those after it; the first failure is
// rethrown once every post was tried, so the manager reports it once. Fails
// with InternalError code 1 when the input has no IVexoApp; nothing is posted
// once the meeting is shut down.
class PostToUsersTask : public MeetingTask {
 public:
  struct Post {
    BulletinBoardItem item;
    MeetingParticipant target;
  };

  PostToUsersTask(const MeetingDesc& desc, std::vector<Post> posts);

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "PostToUsersTask"; }

 private:
  std::vector<Post> posts_;
};

// GetFromBoardTask reads the items a filter selects and hands them, or the
// failure, to its promise; its Run never fails. It keeps copies of the
// filter's category and author, so the caller's filter need not outlive it.
// A failed run (its meeting shut down, no IVexoApp, the host threw) makes
// the manager keep the task for its task delay.
class GetFromBoardTask : public MeetingTask {
 public:
  GetFromBoardTask(const MeetingDesc& desc, const BulletinBoardFilter& filter,
                   std::promise<std::vector<BulletinBoardItem>> promise);

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "GetFromBoardTask"; }
  bool DelayDeallocate() override { return failed_; }

  // RunSync reads the board from any thread and returns the items, in the
  // host's order, without their version byte. A main-thread context runs
  // the read at once and never waits; any other pushes it (a refusal of the
  // manager passes to the caller) and waits on the steady clock for the
  // manager's host read time-out (5 s), then throws InternalError code 1,
  // reason 86, "GetFromBoard timed out". The failure of the read is thrown
  // again here; a read dropped unrun at the shutdown flush gives
  // std::future_error. An item with an empty payload is dropped silently;
  // one with another version byte is dropped with a level-3 line "Ignoring
  // BB post from <author> because of bad version: <error>", pushed as a log
  // task even on the main thread; should the manager refuse it (shut down
  // meanwhile), the line is lost and the items are still returned.
  static std::vector<BulletinBoardItem> RunSync(Manager& manager,
                                                const std::shared_ptr<Context>& ctx,
                                                const MeetingDesc& desc,
                                                const BulletinBoardFilter& filter);

 private:
  std::optional<std::string> category_;
  std::optional<MeetingParticipant> sender_;
  BulletinBoardFilter filter_;  // points at category_ and sender_
  std::promise<std::vector<BulletinBoardItem>> promise_;
  bool failed_ = false;
};

}  // namespace halcyx
