/*
 * Carries the meeting code's bulletin-board traffic to the host as queued tasks. Posting tasks add
 * the version byte once, in their constructors, and later, when run, check for shutdown, require
 * the host app, log and make the host call. Reading goes the other way: RunSync wraps a promise in
 * a task, waits for its future, then strips the version byte from what came back and drops items
 * it can't use. Posting failures leave Run as exceptions, while a read's failure travels through
 * the promise to whoever waits on it.
 */
#include "core/board_tasks.h"

#include <exception>
#include <string>
#include <utility>

#include "core/manager.h"
#include "core/task_helpers.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/version_byte.h"

namespace halcyx {

namespace {

constexpr int32_t kGetFromBoardTimedOut = 86;

// payloadSize is the caller's payload length: the stored one less the
// version byte.
std::string payloadSize(const std::vector<uint8_t>& stored) {
  // A stored payload of 65 bytes is reported as 64. The empty case is handled apart because size()
  // is unsigned, and 0 - 1 would wrap to a huge number.
  return std::to_string(stored.empty() ? 0 : stored.size() - 1);
}

}  // namespace

// --- posting a participant's payload ------------------------------------------------

ParticipantPayloadTask::ParticipantPayloadTask(const MeetingDesc& desc,
                                               const MeetingParticipant& participant,
                                               const std::vector<uint8_t>& payload)
    : MeetingTask(desc), participant_(participant), bytes_(prependLatestVersion(payload)) {}

std::vector<std::unique_ptr<Task>> ParticipantPayloadTask::Run(const TaskInput& input) {
  // Shutdown is tested before the app is required, so a task that outlives its meeting ends
  // quietly even when the input has no app.
  if (isMeetingShutDown(input)) return {};
  IVexoApp& app = RequireInput(input.app, Printf(), "IVexoApp");
  const MeetingDesc desc = GetMeetingDesc();
  log_task(Printf(), input,
           "meeting_desc: " + desc.printf_short() + ", author: " + participant_.printf_short() +
               ", size(bytes): " + payloadSize(bytes_));
  post(app, desc);
  return {};
}

// bytes_ already starts with the version byte, so an override of post passes it on unchanged;
// adding the byte here would double it.
void PostPKPTask::post(IVexoApp& app, const MeetingDesc& desc) {
  app.PostPKP(desc, participant_, bytes_);
}

void PostISTTask::post(IVexoApp& app, const MeetingDesc& desc) {
  app.PostIST(desc, participant_, bytes_);
}

// --- posting an item ----------------------------------------------------------------

ItemTask::ItemTask(const MeetingDesc& desc, const BulletinBoardItem& item)
    : MeetingTask(desc), item_(item.sender, item.category, prependLatestVersion(item.payload)) {}

// Each part is moved from a different member of item, so the order in which the arguments are
// evaluated doesn't matter.
ItemTask::ItemTask(const MeetingDesc& desc, BulletinBoardItem&& item)
    : MeetingTask(desc),
      item_(std::move(item.sender), std::move(item.category),
            prependLatestVersion(std::move(item.payload))) {}

std::vector<std::unique_ptr<Task>> ItemTask::Run(const TaskInput& input) {
  if (isMeetingShutDown(input)) return {};
  IVexoApp& app = RequireInput(input.app, Printf(), "IVexoApp");
  const MeetingDesc desc = GetMeetingDesc();
  log_task(Printf(), input,
           "meeting_desc_: " + desc.printf_short() + ", item author: " +
               item_.sender.printf_short() + ", item category: " + item_.category +
               ", item size(bytes): " + payloadSize(item_.payload) + logTail());
  // The log line is written before the host call, so a post that the host refuses by throwing has
  // still been logged.
  post(app, desc);
  return {};
}

void BroadcastToBoardTask::post(IVexoApp& app, const MeetingDesc& desc) {
  app.BroadcastToBoard(desc, item_);
}

std::string PostToUserTask::logTail() const { return ", target: " + target_.printf_short(); }

void PostToUserTask::post(IVexoApp& app, const MeetingDesc& desc) {
  app.PostToUser(desc, item_, target_);
}

PostToUsersTask::PostToUsersTask(const MeetingDesc& desc, std::vector<Post> posts)
    : MeetingTask(desc), posts_(std::move(posts)) {
  // Each item is rebuilt in place. The new item is complete before it is assigned over the one
  // whose parts were moved into it.
  for (Post& post : posts_) {
    post.item = BulletinBoardItem(std::move(post.item.sender), std::move(post.item.category),
                                  prependLatestVersion(std::move(post.item.payload)));
  }
}

std::vector<std::unique_ptr<Task>> PostToUsersTask::Run(const TaskInput& input) {
  if (isMeetingShutDown(input)) return {};
  IVexoApp& app = RequireInput(input.app, Printf(), "IVexoApp");
  const MeetingDesc& desc = GetMeetingDesc();
  // An empty run is allowed: front() is guarded, the line reports 0 posts, and the loop below has
  // nothing to do.
  log_task(Printf(), input,
           "meeting_desc_: " + desc.printf_short() + ", item category: " +
               (posts_.empty() ? std::string() : posts_.front().item.category) +
               ", posts: " + std::to_string(posts_.size()));
  // With three posts of which the second and third throw, all three are tried and the second's
  // exception is the one rethrown; the third's is discarded.
  std::exception_ptr first_failure;
  for (const Post& post : posts_) {
    try {
      app.PostToUser(desc, post.item, post.target);
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
  return {};
}

// --- reading ------------------------------------------------------------------------

GetFromBoardTask::GetFromBoardTask(const MeetingDesc& desc, const BulletinBoardFilter& filter,
                                   std::promise<std::vector<BulletinBoardItem>> promise)
    : MeetingTask(desc), promise_(std::move(promise)) {
  // filter_ must point at the task's own copies, since a timed-out reader may be gone, with its
  // filter, before the task runs. The pointers aim into this object, so a task moved elsewhere
  // would carry stale ones. A null field selects nothing to copy and is left as it was.
  if (filter.category != nullptr) {
    category_ = *filter.category;
    filter_.category = &*category_;
  }
  if (filter.sender != nullptr) {
    sender_ = *filter.sender;
    filter_.sender = &*sender_;
  }
}

std::vector<std::unique_ptr<Task>> GetFromBoardTask::Run(const TaskInput& input) {
  try {
    // Shutdown throws here, where the posting tasks return quietly, because a reader is waiting:
    // the exception reaches it through the promise instead of leaving it to time out.
    thrownOnMeetingShutDown(input, Printf());
    IVexoApp& app = RequireInput(input.app, Printf(), "IVexoApp");
    // The host is called before set_value takes effect, so if it throws, the promise is still open
    // for the handler to store the exception.
    promise_.set_value(app.GetFromBoard(GetMeetingDesc(), filter_));
  } catch (...) {
    failed_ = true;
    try {
      promise_.set_exception(std::current_exception());
    } catch (...) {
      // The promise was already satisfied: its reader has what it needs.
    }
  }
  return {};
}

std::vector<BulletinBoardItem> GetFromBoardTask::RunSync(Manager& manager,
                                                         const std::shared_ptr<Context>& ctx,
                                                         const MeetingDesc& desc,
                                                         const BulletinBoardFilter& filter) {
  std::promise<std::vector<BulletinBoardItem>> promise;
  // The future has to be taken before the promise is moved into the task.
  std::future<std::vector<BulletinBoardItem>> future = promise.get_future();
  std::vector<BulletinBoardItem> posted = RunAndAwait(
      manager, ctx, std::make_unique<GetFromBoardTask>(desc, filter, std::move(promise)), future,
      "GetFromBoard timed out", kGetFromBoardTimedOut);

  // Filtered and stripped in place: a rekey reads every participant's
  // post, and a second list as long would cost as much again.
  size_t kept = 0;
  // kept is the next free slot and never passes the current item. With four items whose second is
  // empty, the first stays put, the third and fourth move to slots 1 and 2, and the list is cut to
  // three.
  for (BulletinBoardItem& item : posted) {
    if (item.payload.empty()) continue;
    try {
      getAndStripVersion(&item.payload);
      // Until something is dropped, the item is already in its slot, and the test avoids moving it
      // onto itself. The move comes after the strip, so the handler below can still read the
      // sender of a rejected item.
      if (&posted[kept] != &item) posted[kept] = std::move(item);
      ++kept;
    } catch (const ProtoMessageVersionException& e) {
      try {
        manager.PushTask(ctx, std::make_unique<OnHalcyxLogTask>(
                                  "Ignoring BB post from " + item.sender.printf_short() +
                                      " because of bad version: " + e.what(),
                                  LogLevel::kWarning));
      } catch (const InternalError&) {
        // The manager shut down meanwhile: the line has nowhere to go, but
        // the items read are still good.
      }
    }
  }
  posted.resize(kept);
  return posted;
}

}  // namespace halcyx
