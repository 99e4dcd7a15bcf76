// A stand-in for the host's main thread of one library part: a recording
// host application, a task manager over it and the means to drain the
// manager's queue in tests. The application is the multi-participant test
// host's meeting application (FakeHost) with a meeting server and stores of
// its own, so that there is one recorder for all tests.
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
#include <vector>

#include "core/manager.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "host/host_interfaces.h"
#include "support/core/call_journal.h"
#include "support/core/fake_host.h"
#include "support/core/fake_stores.h"
#include "support/core/meeting_server.h"

namespace halcyx {
namespace test {

namespace recording_detail {
// Parts holds what a RecordingApp records into and stores in; it is a base
// so that it is built before the application that refers to it.
struct Parts {
  Parts();
  MainThread main_thread;
  CallJournal journal;
  MeetingServer server;
  FakeMemoryStore memory_store;
  FakeSecretStore secret_store;
};
}  // namespace recording_detail

// RecordingApp is a substitute host on its own: a FakeHost named "app" over
// a meeting server, memory store and secret store of its own, which it also
// serves as IMemoryStore and ISecretStore. Every call is journalled as
// FakeHost does ("SetMeetingValue(m1,k,01aa)", "GetMeetingValues(m1,a|b)",
// stores by key only), with the thread it came on. Host calls off the main
// thread (the thread that made the application, or TestMainThread's thread
// while it runs) fail the test. Safe to use from any thread.
class RecordingApp : private recording_detail::Parts,
                     public FakeHost,
                     public IMemoryStore,
                     public ISecretStore {
 public:
  RecordingApp();

  // Calls returns the journal lines of the host calls; CallThreads the
  // thread of each.
  std::vector<std::string> Calls() const;
  std::vector<std::thread::id> CallThreads() const;

  // OnCall, when set, runs after every journalled call is recorded and
  // before it takes effect, with the call's journal line, on the calling
  // thread and with no lock held: it may throw to make the call fail, or
  // call back into the library.
  void OnCall(std::function<void(const std::string& call)> hook);

  // Stored values, as the host keeps them (version bytes and all).
  void PutMeetingValue(const std::string& mid, const std::string& key,
                       const std::vector<uint8_t>& value);
  std::vector<uint8_t> MeetingValue(const std::string& mid, const std::string& key) const;
  // AnswerMeetingValues makes GetMeetingValues return `answer` whatever the
  // keys (an answer of the wrong size, say).
  void AnswerMeetingValues(std::vector<std::vector<uint8_t>> answer);
  // AnswerBoard makes GetFromBoard return `items` whatever the filter (posts
  // of another kind or author, say); the read is still journalled.
  void AnswerBoard(std::vector<BulletinBoardItem> items);
  // SetRoles sets the role mask answered for every participant.
  void SetRoles(uint64_t mask);
  void PutMemory(const std::string& key, const std::vector<uint8_t>& value);
  void PutSecret(const std::string& key, const std::vector<uint8_t>& value);
  // Secrets returns the secret store's keys and values.
  std::map<std::string, std::vector<uint8_t>> Secrets() const;

  MainThread& Main() { return main_thread; }
  CallJournal& Journal() { return journal; }
  MeetingServer& Server() { return server; }
  FakeMemoryStore& MemoryStore() { return memory_store; }
  FakeSecretStore& SecretStore() { return secret_store; }

  std::vector<std::vector<uint8_t>> GetMeetingValues(const MeetingDesc& desc,
                                                     const std::vector<std::string>& keys) override;
  ParticipantRoles GetParticipantRoles(const MeetingDesc& desc,
                                       const MeetingParticipant& participant) override;
  std::vector<BulletinBoardItem> GetFromBoard(const MeetingDesc& desc,
                                              const BulletinBoardFilter& filter) override;

  // IMemoryStore and ISecretStore, served by the stores above.
  void SetMemoryKV(const std::string& key, const std::vector<uint8_t>& value) override;
  bool GetMemoryKV(const std::string& key, std::vector<uint8_t>* value) override;
  void DeleteMemoryKV(const std::string& key) override;
  void Set(const std::string& key, const std::vector<uint8_t>& value) override;
  bool Get(const std::string& key, std::vector<uint8_t>* value) override;
  void Delete(const std::string& key) override;

 private:
  mutable std::mutex mutex_;
  bool has_answer_ = false;                   // guarded by mutex_
  std::vector<std::vector<uint8_t>> answer_;  // guarded by mutex_
  bool has_roles_ = false;                    // guarded by mutex_
  uint64_t roles_ = 0;                        // guarded by mutex_

  bool has_board_answer_ = false;                // guarded by mutex_
  std::vector<BulletinBoardItem> board_answer_;  // guarded by mutex_
};

// TestMainThread plays the host's main thread for one task manager. Either
// the test thread drains the queue itself (RunQueue, RunUntil), or Start
// runs a thread that drains it whenever tasks arrive, as the host's
// heartbeat would; while that thread runs it is the RecordingApp's main
// thread. Do not mix the two while the thread runs: the manager expects one
// main thread.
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
