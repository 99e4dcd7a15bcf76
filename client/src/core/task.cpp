/*
 * Tracks which meetings are shut down and lets queued tasks find out whether theirs is. Each
 * meeting id has a shut flag and a generation; a task keeps the generation it was queued in and is
 * refused once the two differ. One mutex guards every lookup and change. The rest signals that a
 * task was handled and passes log lines and errors to the host.
 */
#include "core/task.h"

namespace halcyx {

void ShutdownMeetings::ShutdownMeeting(const MeetingDesc& desc) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown id gets an entry at generation 0; a known one keeps its generation. Entries are not
  // erased, so the count survives repeated shutdowns.
  meetings_[desc.mid].shut = true;
}

void ShutdownMeetings::ReopenMeeting(const MeetingDesc& desc) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = meetings_.find(desc.mid);
  // Raising the generation of an id that is still open would refuse its queued tasks. After a
  // shutdown and reopening, generation 0 becomes 1: a task stamped 0 stays refused, one stamped 1
  // runs.
  if (it == meetings_.end() || !it->second.shut) return;
  it->second.shut = false;
  ++it->second.generation;
}

bool ShutdownMeetings::IsMeetingShutdown(const MeetingDesc& desc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = meetings_.find(desc.mid);
  return it != meetings_.end() && it->second.shut;
}

bool ShutdownMeetings::IsMeetingShutdown(const MeetingDesc& desc, uint64_t generation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = meetings_.find(desc.mid);
  // An id without an entry is at generation 0, so any other stamp cannot match it.
  if (it == meetings_.end()) return generation != 0;
  return it->second.shut || it->second.generation != generation;
}

uint64_t ShutdownMeetings::Generation(const MeetingDesc& desc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = meetings_.find(desc.mid);
  return it == meetings_.end() ? 0 : it->second.generation;
}

bool ShutdownMeetings::OpenGeneration(const MeetingDesc& desc, uint64_t* generation) const {
  // One lock covers both the flag and the generation, so a shutdown cannot slip in between the two
  // reads.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = meetings_.find(desc.mid);
  if (it == meetings_.end()) {
    *generation = 0;
    return true;
  }
  if (it->second.shut) return false;
  *generation = it->second.generation;
  return true;
}

void Task::AfterRun() {
  if (handled_promise_) handled_promise_->set_value();
}

std::future<void> Task::SetupOnTaskHandled() {
  // A second call replaces the promise and breaks the future handed out before.
  handled_promise_ = std::make_shared<std::promise<void>>();
  return handled_promise_->get_future();
}

void Task::log_task(const std::string& name, const TaskInput& input, const std::string& message) {
  if (input.app_common == nullptr) return;
  input.app_common->OnHalcyxLog(name + ": " + message, LogLevel::kDebug);
}

bool MeetingTask::isMeetingShutDown(const TaskInput& input) const {
  // Without a shut-down set, no meeting counts as shut down.
  return has_meeting_ && input.shutdown_meetings != nullptr &&
         input.shutdown_meetings->IsMeetingShutdown(desc_, generation_);
}

void MeetingTask::thrownOnMeetingShutDown(const TaskInput& input, const std::string& name) const {
  if (isMeetingShutDown(input)) throw VexoAppMeetingShutdownException(name);
}

std::vector<std::unique_ptr<Task>> OnHalcyxLogTask::Run(const TaskInput& input) {
  if (input.app_common != nullptr) input.app_common->OnHalcyxLog(line_, level_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnHalcyxErrorTask::Run(const TaskInput& input) {
  if (input.app_common != nullptr) input.app_common->OnHalcyxError(error_);
  return {};
}

}  // namespace halcyx
