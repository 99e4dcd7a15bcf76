/*
 * Holds the accessors that need the meeting's locks, its pool or its once flag.
 */
#include "support/meeting/meeting_access.h"

#include <future>
#include <stdexcept>

namespace halcyx {

std::shared_ptr<void> MeetingTestAccess::OwnKeyPackPost(Meeting& meeting) {
  std::lock_guard<std::mutex> lock(meeting.leader_mutex_);
  return meeting.own_key_pack_post_;
}

std::shared_ptr<AsyncValueReader<ParticipantKeyPackPoster::PostResult>> MeetingTestAccess::OwnPost(
    Meeting& meeting) {
  std::lock_guard<std::mutex> lock(meeting.leader_mutex_);
  return meeting.own_key_pack_post_;
}

bool MeetingTestAccess::OnPool(Meeting& meeting, const std::function<void()>& fn) {
  // Capturing fn by reference is enough because the wait on done below keeps this frame alive
  // until the task is over.
  std::future<void> done =
      meeting.pool_.PushTask(nullptr, [&fn](const std::shared_ptr<Context>&) { fn(); });
  try {
    done.get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void MeetingTestAccess::InstallKeyManager(Meeting& meeting,
                                          std::unique_ptr<IMeetingKeyManager> manager) {
  // If the once flag has already been used, the manager passed in is destroyed uninstalled.
  // Otherwise it is stored before the ready value resolves, because readers take that as leave to
  // use it.
  std::call_once(meeting.key_manager_once_, [&] {
    {
      std::lock_guard<std::mutex> lock(meeting.key_manager_mutex_);
      meeting.key_manager_ = std::move(manager);
    }
    meeting.key_manager_ready_writer_->Resolve(Empty());
  });
}

}  // namespace halcyx
