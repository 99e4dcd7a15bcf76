// A stand-in for the host's main thread: a recording host application, a
// task manager over it and the means to drain the manager's queue in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/manager.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "host/host_interfaces.h"

namespace halcyx {
namespace test {

// LoggedLine is one line the host's log callback received.
struct LoggedLine {
  std::string line;
  LogLevel level;
};

// RecordingApp is a substitute host: a meeting application with an
// in-memory meeting-value store, memory store and secret store. It keeps
// every log line and error record the library hands it and a journal of
// every other host call, with the thread each call came on. Safe to use
// from any thread.
//
// Journal lines name the call and its arguments: meetings by their id,
// participants by their hardware id, bytes in hexadecimal, key lists joined
// by "|": "SetMeetingValue(m1,k,01aa)", "GetMeetingValues(m1,a|b)".
class RecordingApp : public IVexoApp, public IMemoryStore, public ISecretStore {
 public:
  void OnHalcyxError(const ErrorDesc& error) override;
  void OnHalcyxLog(const std::string& line, const LogLevel& level) override;

  std::vector<LoggedLine> Logs() const;
  std::vector<ErrorDesc> Errors() const;
  // LinesAt returns the lines received at `level`, in order.
  std::vector<std::string> LinesAt(LogLevel level) const;

  // Calls returns the journal; CallThreads the thread of each call.
  std::vector<std::string> Calls() const;
  std::vector<std::thread::id> CallThreads() const;

  // OnCall, when set, runs at the start of every journalled call with the
  // call's journal line, on the calling thread and with no lock held: it
  // may throw to make the call fail, or call back into the library.
  void OnCall(std::function<void(const std::string& call)> hook);

  // Stored values, as the host keeps them (version bytes and all).
  void PutMeetingValue(const std::string& mid, const std::string& key,
                       const std::vector<uint8_t>& value);
  std::vector<uint8_t> MeetingValue(const std::string& mid, const std::string& key) const;
  // AnswerMeetingValues makes GetMeetingValues return `answer` whatever the
  // keys (an answer of the wrong size, say).
  void AnswerMeetingValues(std::vector<std::vector<uint8_t>> answer);
  void SetRoles(uint64_t mask);
  void PutMemory(const std::string& key, const std::vector<uint8_t>& value);
  void PutSecret(const std::string& key, const std::vector<uint8_t>& value);
  // Secrets returns the secret store's keys and values.
  std::map<std::string, std::vector<uint8_t>> Secrets() const;

  // IVexoApp
  void OnKeyRotation(const MeetingDesc& desc, const unsigned int& generation,
                     const unsigned long long& milliseconds) override;
  void OnLeaderSecurityCodeChanged(const MeetingDesc& desc) override;
  void OnParticipantInfoChanged(const MeetingDesc& desc, const ParticipantInfo& info) override;
  void OnMeetingLockChanged(const MeetingDesc& desc, bool locked) override;
  void OnMeetingAborted(const MeetingDesc& desc, const std::string& reason) override;
  void OnParticipantRejected(const MeetingDesc& desc,
                             const MeetingParticipant& participant) override;
  void OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                  const std::string& access_token, const std::string& address,
                                  bool ok, const std::string& error) override;
  void SetMeetingValue(const MeetingDesc& desc, const std::string& key,
                       const std::vector<uint8_t>& value) override;
  void SetMeetingValue(const MeetingDesc& desc, const std::string& key,
                       const std::vector<uint8_t>& value,
                       const std::vector<uint8_t>& expected_old_value) override;
  std::vector<uint8_t> GetMeetingValue(const MeetingDesc& desc, const std::string& key) override;
  std::vector<std::vector<uint8_t>> GetMeetingValues(const MeetingDesc& desc,
                                                     const std::vector<std::string>& keys) override;
  void DeleteMeetingValue(const MeetingDesc& desc, const std::string& key) override;
  void DeleteMeetingValues(const MeetingDesc& desc, const std::vector<std::string>& keys) override;
  ParticipantRoles GetParticipantRoles(const MeetingDesc& desc,
                                       const MeetingParticipant& participant) override;

  // IMemoryStore
  void SetMemoryKV(const std::string& key, const std::vector<uint8_t>& value) override;
  bool GetMemoryKV(const std::string& key, std::vector<uint8_t>* value) override;
  void DeleteMemoryKV(const std::string& key) override;

  // ISecretStore
  void Set(const std::string& key, const std::vector<uint8_t>& value) override;
  bool Get(const std::string& key, std::vector<uint8_t>* value) override;
  void Delete(const std::string& key) override;

 private:
  // record journals `call` and runs the hook.
  void record(const std::string& call);

  mutable std::mutex mutex_;
  std::vector<LoggedLine> logs_;                  // guarded by mutex_
  std::vector<ErrorDesc> errors_;                 // guarded by mutex_
  std::vector<std::string> calls_;                // guarded by mutex_
  std::vector<std::thread::id> threads_;          // guarded by mutex_
  std::function<void(const std::string&)> hook_;  // guarded by mutex_
  std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> meeting_values_;  // ditto
  bool has_answer_ = false;                              // guarded by mutex_
  std::vector<std::vector<uint8_t>> answer_;             // guarded by mutex_
  uint64_t roles_ = 0;                                   // guarded by mutex_
  std::map<std::string, std::vector<uint8_t>> memory_;   // guarded by mutex_
  std::map<std::string, std::vector<uint8_t>> secrets_;  // guarded by mutex_
};

// TestMainThread plays the host's main thread for one task manager. Either
// the test thread drains the queue itself (RunQueue, RunUntil), or Start
// runs a thread that drains it whenever tasks arrive, as the host's
// heartbeat would. Do not mix the two while the thread runs: the manager
// expects one main thread.
class TestMainThread {
 public:
  // Makes a RecordingApp and a manager over it, with the RecordingApp as
  // secret store too. `app` may name another host application to use
  // instead (not owned).
  explicit TestMainThread(IVexoApp* app = nullptr);
  ~TestMainThread();
  TestMainThread(const TestMainThread&) = delete;
  TestMainThread& operator=(const TestMainThread&) = delete;

  Manager* manager() { return manager_.get(); }
  RecordingApp& app() { return recording_app_; }
  // ctx is a main-thread context of the meeting application.
  const std::shared_ptr<Context>& ctx() const { return ctx_; }

  // RunQueue runs the queue once on the calling thread: one heartbeat.
  bool RunQueue();
  // RunUntil runs the queue on the calling thread each time tasks arrive,
  // until `done` holds after a run. Returns false when `real_timeout` passes
  // first (a guard against a hung test; passing never depends on it).
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds real_timeout = std::chrono::seconds(10));
  // Pushes returns how many tasks the manager has accepted.
  uint64_t Pushes() const;

  // Start runs a thread that drains the queue whenever tasks arrive; Stop
  // ends and joins it. The destructor stops it too.
  void Start();
  void Stop();

 private:
  class NotifyingManager;
  void onPush();

  RecordingApp recording_app_;
  std::unique_ptr<Manager> manager_;
  std::shared_ptr<Context> ctx_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t pushes_ = 0;  // guarded by mutex_
  bool stop_ = false;    // guarded by mutex_
  std::thread thread_;
};

}  // namespace test
}  // namespace halcyx
