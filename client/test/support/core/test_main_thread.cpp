#include "support/core/test_main_thread.h"

#include <utility>

#include "foundation/hex.h"
#include "foundation/records.h"

namespace halcyx {
namespace test {

void RecordingApp::OnHalcyxError(const ErrorDesc& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(error);
}

void RecordingApp::OnHalcyxLog(const std::string& line, const LogLevel& level) {
  std::lock_guard<std::mutex> lock(mutex_);
  logs_.push_back(LoggedLine{line, level});
}

std::vector<LoggedLine> RecordingApp::Logs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

std::vector<ErrorDesc> RecordingApp::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<std::string> RecordingApp::LinesAt(LogLevel level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& l : logs_) {
    if (l.level == level) lines.push_back(l.line);
  }
  return lines;
}

std::vector<std::string> RecordingApp::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::thread::id> RecordingApp::CallThreads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void RecordingApp::OnCall(std::function<void(const std::string& call)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void RecordingApp::record(const std::string& call) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    threads_.push_back(std::this_thread::get_id());
    hook = hook_;
  }
  if (hook) hook(call);
}

namespace {

std::string joined(const std::vector<std::string>& keys) { return joinStrings(keys, "|"); }

// lookup copies the entry of `key` into `*value` and tells whether there was one.
bool lookup(const std::map<std::string, std::vector<uint8_t>>& store, const std::string& key,
            std::vector<uint8_t>* value) {
  const auto it = store.find(key);
  if (it == store.end()) return false;
  *value = it->second;
  return true;
}

}  // namespace

void RecordingApp::PutMeetingValue(const std::string& mid, const std::string& key,
                                   const std::vector<uint8_t>& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  meeting_values_[{mid, key}] = value;
}

std::vector<uint8_t> RecordingApp::MeetingValue(const std::string& mid,
                                                const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = meeting_values_.find({mid, key});
  return it == meeting_values_.end() ? std::vector<uint8_t>() : it->second;
}

void RecordingApp::AnswerMeetingValues(std::vector<std::vector<uint8_t>> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  has_answer_ = true;
  answer_ = std::move(answer);
}

void RecordingApp::SetRoles(uint64_t mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  roles_ = mask;
}

void RecordingApp::PutMemory(const std::string& key, const std::vector<uint8_t>& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  memory_[key] = value;
}

void RecordingApp::PutSecret(const std::string& key, const std::vector<uint8_t>& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  secrets_[key] = value;
}

std::map<std::string, std::vector<uint8_t>> RecordingApp::Secrets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return secrets_;
}

void RecordingApp::OnKeyRotation(const MeetingDesc& desc, const unsigned int& generation,
                                 const unsigned long long& milliseconds) {
  record("OnKeyRotation(" + desc.mid + "," + std::to_string(generation) + "," +
         std::to_string(milliseconds) + ")");
}

void RecordingApp::OnLeaderSecurityCodeChanged(const MeetingDesc& desc) {
  record("OnLeaderSecurityCodeChanged(" + desc.mid + ")");
}

void RecordingApp::OnParticipantInfoChanged(const MeetingDesc& desc, const ParticipantInfo&) {
  record("OnParticipantInfoChanged(" + desc.mid + ")");
}

void RecordingApp::OnMeetingLockChanged(const MeetingDesc& desc, bool locked) {
  record("OnMeetingLockChanged(" + desc.mid + "," + (locked ? "true" : "false") + ")");
}

void RecordingApp::OnMeetingAborted(const MeetingDesc& desc, const std::string& reason) {
  record("OnMeetingAborted(" + desc.mid + "," + reason + ")");
}

void RecordingApp::OnParticipantRejected(const MeetingDesc& desc,
                                         const MeetingParticipant& participant) {
  record("OnParticipantRejected(" + desc.mid + "," + participant.hwid + ")");
}

void RecordingApp::OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                              const std::string& access_token,
                                              const std::string& address, bool ok,
                                              const std::string& error) {
  record("OnInitUserPersistentAuthEx(" + uid + "," + hardware_id + "," + access_token + "," +
         address + "," + (ok ? "true" : "false") + "," + error + ")");
}

void RecordingApp::SetMeetingValue(const MeetingDesc& desc, const std::string& key,
                                   const std::vector<uint8_t>& value) {
  record("SetMeetingValue(" + desc.mid + "," + key + "," + hexEncode(value) + ")");
  PutMeetingValue(desc.mid, key, value);
}

void RecordingApp::SetMeetingValue(const MeetingDesc& desc, const std::string& key,
                                   const std::vector<uint8_t>& value,
                                   const std::vector<uint8_t>& expected_old_value) {
  record("SetMeetingValue(" + desc.mid + "," + key + "," + hexEncode(value) + "," +
         hexEncode(expected_old_value) + ")");
  PutMeetingValue(desc.mid, key, value);
}

std::vector<uint8_t> RecordingApp::GetMeetingValue(const MeetingDesc& desc,
                                                   const std::string& key) {
  record("GetMeetingValue(" + desc.mid + "," + key + ")");
  return MeetingValue(desc.mid, key);
}

std::vector<std::vector<uint8_t>> RecordingApp::GetMeetingValues(
    const MeetingDesc& desc, const std::vector<std::string>& keys) {
  record("GetMeetingValues(" + desc.mid + "," + joined(keys) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (has_answer_) return answer_;
  std::vector<std::vector<uint8_t>> values;
  for (const auto& key : keys) {
    const auto it = meeting_values_.find({desc.mid, key});
    values.push_back(it == meeting_values_.end() ? std::vector<uint8_t>() : it->second);
  }
  return values;
}

void RecordingApp::DeleteMeetingValue(const MeetingDesc& desc, const std::string& key) {
  record("DeleteMeetingValue(" + desc.mid + "," + key + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  meeting_values_.erase({desc.mid, key});
}

void RecordingApp::DeleteMeetingValues(const MeetingDesc& desc,
                                       const std::vector<std::string>& keys) {
  record("DeleteMeetingValues(" + desc.mid + "," + joined(keys) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& key : keys) meeting_values_.erase({desc.mid, key});
}

ParticipantRoles RecordingApp::GetParticipantRoles(const MeetingDesc& desc,
                                                   const MeetingParticipant& participant) {
  record("GetParticipantRoles(" + desc.mid + "," + participant.hwid + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  ParticipantRoles roles;
  roles.SetRaw(roles_);
  return roles;
}

void RecordingApp::SetMemoryKV(const std::string& key, const std::vector<uint8_t>& value) {
  record("SetMemoryKV(" + key + "," + hexEncode(value) + ")");
  PutMemory(key, value);
}

bool RecordingApp::GetMemoryKV(const std::string& key, std::vector<uint8_t>* value) {
  record("GetMemoryKV(" + key + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  return lookup(memory_, key, value);
}

void RecordingApp::DeleteMemoryKV(const std::string& key) {
  record("DeleteMemoryKV(" + key + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  memory_.erase(key);
}

void RecordingApp::Set(const std::string& key, const std::vector<uint8_t>& value) {
  record("Set(" + key + "," + hexEncode(value) + ")");
  PutSecret(key, value);
}

bool RecordingApp::Get(const std::string& key, std::vector<uint8_t>* value) {
  record("Get(" + key + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  return lookup(secrets_, key, value);
}

void RecordingApp::Delete(const std::string& key) {
  record("Delete(" + key + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  secrets_.erase(key);
}

// NotifyingManager tells the main thread when a task has been queued.
class TestMainThread::NotifyingManager : public Manager {
 public:
  NotifyingManager(IVexoApp* app, ISecretStore* store, TestMainThread* owner)
      : Manager(app, store), owner_(owner) {}

  void PushTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task) override {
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
    const uint64_t seen = Pushes();
    RunQueue();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return pushes_ != seen; })) {
      lock.unlock();
      return done();
    }
  }
}

void TestMainThread::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
    stop_ = false;
  }
  thread_ = std::thread([this] {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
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
