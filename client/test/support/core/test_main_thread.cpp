/*
 * Implements a recording host and the queue pump that drives a task manager in tests. A host call
 * goes first to the FakeHost base or to a store, and a canned answer for meeting values, board or
 * roles, once set, then replaces the result. A pushed task is queued first and counted second, and
 * the count wakes whichever loop drains the queue. The application's mutex_ guards only the canned
 * answers, and TestMainThread's only the push count and stop flag, so neither is held while a task
 * runs.
 */
#include "support/core/test_main_thread.h"

#include <utility>

namespace halcyx {
namespace test {

namespace {

// The host and both stores share this name, so their calls form one journal sequence that Calls
// and CallThreads select by it.
constexpr char kApp[] = "app";

MeetingDesc byId(const std::string& mid) {
  MeetingDesc desc;
  desc.mid = mid;
  return desc;
}

}  // namespace

// The journal keeps the main thread's address and the stores the journal's, so the members must
// stay declared in this order.
recording_detail::Parts::Parts()
    : journal(&main_thread), memory_store(&journal, kApp), secret_store(&journal, kApp) {}

RecordingApp::RecordingApp()
    : FakeHost(&journal, HostIdentity::FromName(kApp, 1), &server, nullptr) {}

std::vector<std::string> RecordingApp::Calls() const { return journal.Calls(kApp); }

std::vector<std::thread::id> RecordingApp::CallThreads() const {
  std::vector<std::thread::id> threads;
  for (const auto& e : journal.EntriesOf(kApp)) {
    if (e.kind == EntryKind::kCall) threads.push_back(e.thread);
  }
  return threads;
}

void RecordingApp::OnCall(std::function<void(const std::string& call)> hook) {
  // An empty hook is not wrapped, because calling it from the lambda would throw
  // std::bad_function_call at the next host call.
  if (!hook) {
    journal.OnEntry(nullptr);
    return;
  }
  journal.OnEntry([hook](const JournalEntry& entry) {
    if (entry.kind == EntryKind::kCall) hook(entry.text);
  });
}

void RecordingApp::PutMeetingValue(const std::string& mid, const std::string& key,
                                   const std::vector<uint8_t>& value) {
  server.Set(byId(mid), key, value);
}

std::vector<uint8_t> RecordingApp::MeetingValue(const std::string& mid,
                                                const std::string& key) const {
  return server.Stored(mid, key);
}

void RecordingApp::AnswerMeetingValues(std::vector<std::vector<uint8_t>> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag, not the content, switches the override on, so an empty answer also replaces the
  // server's values. The size is not checked: with two keys asked and one value set, the caller
  // gets one value.
  has_answer_ = true;
  answer_ = std::move(answer);
}

void RecordingApp::AnswerBoard(std::vector<BulletinBoardItem> items) {
  std::lock_guard<std::mutex> lock(mutex_);
  has_board_answer_ = true;
  board_answer_ = std::move(items);
}

std::vector<BulletinBoardItem> RecordingApp::GetFromBoard(const MeetingDesc& desc,
                                                          const BulletinBoardFilter& filter) {
  // The base call comes before the lock because it journals the read and so runs the OnCall hook.
  // A hook that calls AnswerBoard would deadlock if mutex_ were already held.
  std::vector<BulletinBoardItem> items = FakeHost::GetFromBoard(desc, filter);
  std::lock_guard<std::mutex> lock(mutex_);
  return has_board_answer_ ? board_answer_ : items;
}

void RecordingApp::SetRoles(uint64_t mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  has_roles_ = true;
  roles_ = mask;
}

void RecordingApp::PutMemory(const std::string& key, const std::vector<uint8_t>& value) {
  memory_store.Put(key, value);
}

void RecordingApp::PutSecret(const std::string& key, const std::vector<uint8_t>& value) {
  secret_store.Put(key, value);
}

std::map<std::string, std::vector<uint8_t>> RecordingApp::Secrets() const {
  return secret_store.Contents();
}

std::vector<std::vector<uint8_t>> RecordingApp::GetMeetingValues(
    const MeetingDesc& desc, const std::vector<std::string>& keys) {
  std::vector<std::vector<uint8_t>> values = FakeHost::GetMeetingValues(desc, keys);
  std::lock_guard<std::mutex> lock(mutex_);
  return has_answer_ ? answer_ : values;
}

ParticipantRoles RecordingApp::GetParticipantRoles(const MeetingDesc& desc,
                                                   const MeetingParticipant& participant) {
  ParticipantRoles roles = FakeHost::GetParticipantRoles(desc, participant);
  std::lock_guard<std::mutex> lock(mutex_);
  // A mask of 0 counts as set too, so SetRoles(0) answers an empty mask instead of the server's
  // roles.
  if (has_roles_) roles.SetRaw(roles_);
  return roles;
}

void RecordingApp::SetMemoryKV(const std::string& key, const std::vector<uint8_t>& value) {
  memory_store.SetMemoryKV(key, value);
}

bool RecordingApp::GetMemoryKV(const std::string& key, std::vector<uint8_t>* value) {
  return memory_store.GetMemoryKV(key, value);
}

void RecordingApp::DeleteMemoryKV(const std::string& key) { memory_store.DeleteMemoryKV(key); }

void RecordingApp::Set(const std::string& key, const std::vector<uint8_t>& value) {
  secret_store.Set(key, value);
}

bool RecordingApp::Get(const std::string& key, std::vector<uint8_t>* value) {
  return secret_store.Get(key, value);
}

void RecordingApp::Delete(const std::string& key) { secret_store.Delete(key); }

// NotifyingManager tells the main thread when a task has been queued.
class TestMainThread::NotifyingManager : public Manager {
 public:
  NotifyingManager(IVexoApp* app, ISecretStore* store, TestMainThread* owner)
      : Manager(app, store), owner_(owner) {}

  void PushTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task) override {
    // Queueing must come before counting. Otherwise a loop could see the new count, drain a queue
    // without the task, and then sleep while it waits.
    Manager::PushTask(ctx, std::move(task));
    owner_->onPush();
  }
  void PushFrontTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task) override {
    Manager::PushFrontTask(ctx, std::move(task));
    owner_->onPush();
  }

 private:
  TestMainThread* owner_;
};
// The recording application stays the secret store even when `app` names another host.
TestMainThread::TestMainThread(IVexoApp* app)
    : manager_(std::make_unique<NotifyingManager>(app != nullptr ? app : &recording_app_,
                                                  &recording_app_, this)),
      ctx_(Context::NewMainThreadContext(Context::SourceApplication::kMeeting)) {}

TestMainThread::~TestMainThread() { Stop(); }

void TestMainThread::onPush() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pushes_;
  }
  cv_.notify_all();
}

uint64_t TestMainThread::Pushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushes_;
}

bool TestMainThread::RunQueue() { return manager_->ExecuteQueue(ctx_); }

bool TestMainThread::RunUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds real_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  for (;;) {
    // The count is read before the run so that a push during it is not missed: with seen at 3, a
    // task that queues another makes pushes_ 4, and the wait returns at once.
    const uint64_t seen = Pushes();
    RunQueue();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return pushes_ != seen; })) {
      // `done` may call Pushes, which takes mutex_, so the lock goes first. This last check
      // catches a condition that came true without a push.
      lock.unlock();
      return done();
    }
  }
}

void TestMainThread::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
    // Stop leaves the flag set, so a new start must clear it before the thread reads it.
    stop_ = false;
  }
  thread_ = std::thread([this] {
    // While it drains, this thread is the application's main thread.
    struct MainWhileRunning {
      explicit MainWhileRunning(MainThread* m) : main(m) { main->Enter(); }
      ~MainWhileRunning() { main->Leave(); }
      MainThread* main;
    } as_main(&recording_app_.Main());
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stopping wins over pending work: tasks pushed since the last run stay queued.
        if (stop_) return;
        seen = pushes_;
      }
      try {
        RunQueue();
      } catch (...) {
        // A heartbeat that fails is the host's business; keep pumping.
      }
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || pushes_ != seen; });
    }
  });
}

// Without a running thread this only sets the flag. A task on the pump thread must not call it,
// since the thread would join itself.
void TestMainThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace test
}  // namespace halcyx
