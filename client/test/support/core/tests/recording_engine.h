// A stand-in engine for the test host's own tests: it writes down every call
// the host makes, with the thread it came on.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hex.h"
#include "host/host_interfaces.h"
#include "support/core/test_host.h"

namespace halcyx {
namespace test {

// AfterMark gives the calls after the last one equal to `mark`.
inline std::vector<std::string> AfterMark(const std::vector<std::string>& all,
                                          const std::string& mark) {
  // The search runs from the back, and base() of a reverse iterator points one past the element
  // found. For A, M, B, M, C with mark M the result is C. When the mark is absent, base() is the
  // beginning and the whole list comes back.
  const auto it = std::find(all.rbegin(), all.rend(), mark);
  return std::vector<std::string>(it.base(), all.end());
}

// Calls are recorded under a mutex and handed out as copies, so a test thread can read them while
// the host still calls the engine from another thread.
class RecordingEngine : public IHalcyx {
 public:
  struct Call {
    std::string text;
    // Taken inside record, which runs on the caller's thread, so it tells which thread made the
    // call.
    std::thread::id thread;
  };

  // The three pointers are stored without the mutex. Read them only after Init is known to have
  // finished.
  bool Init(IVexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) override {
    app_ = app;
    secret_store_ = secret_store;
    memory_store_ = memory_store;
    record("Init");
    // The call is recorded before the answer is given, so a refused Init still shows up in the
    // list.
    return init_answer_;
  }
  void Uninit() override { record("Uninit"); }
  void Heartbeat() override { record("Heartbeat"); }
  void WebServiceResponse(const std::string& answer) override {
    record("WebServiceResponse(" + answer + ")");
  }
  // The unnamed string argument is left out of the line; the line holds the user, the meeting and
  // the hardware id.
  void JoinMeeting(const UserID& uid, const std::string&, const MeetingDesc& desc,
                   const MeetingParticipant& p) override {
    record("JoinMeeting(" + uid + "," + desc.mid + "," + p.hwid + ")");
  }
  void LeaveMeeting(const MeetingDesc& desc) override { record("LeaveMeeting(" + desc.mid + ")"); }
  void SyncMeetingLockServerState(const MeetingDesc& desc, bool locked) override {
    record("SyncMeetingLockServerState(" + desc.mid + "," + (locked ? "true" : "false") + ")");
  }
  void OnParticipantJoin(const MeetingDesc& desc, const MeetingParticipant& p) override {
    record("OnParticipantJoin(" + desc.mid + "," + p.hwid + ")");
  }
  void OnParticipantLeave(const MeetingDesc& desc, const MeetingParticipant& p,
                          const ParticipantLeftReason& reason) override {
    // The reason is written as its number, so a leave with reason 0 reads
    // OnParticipantLeave(m1,hw-b,0).
    record("OnParticipantLeave(" + desc.mid + "," + p.hwid + "," +
           std::to_string(static_cast<int>(reason)) + ")");
  }
  void OnParticipantProfileUpdate(const MeetingDesc& desc, const MeetingParticipant& p) override {
    record("OnParticipantProfileUpdate(" + desc.mid + "," + p.hwid + "," + p.profile.un + ")");
  }
  void SetLeader(const MeetingDesc& desc, const MeetingParticipant& p) override {
    record("SetLeader(" + desc.mid + "," + p.hwid + ")");
  }
  int OnBulletinBoardPost(const MeetingDesc& desc, const BulletinBoardItem& item) override {
    record("OnBulletinBoardPost(" + desc.mid + "," + item.sender.hwid + "," + item.category + "," +
           hexEncode(item.payload) + ")");
    // The answer is 0 for every item, whatever its content.
    return 0;
  }
  void OnBulletinBoardItemsReady(const MeetingDesc& desc, const std::string& text) override {
    record("OnBulletinBoardItemsReady(" + desc.mid + "," + text + ")");
  }
  void OnMeetingValueChanged(const MeetingDesc& desc, const std::string& key,
                             const std::vector<uint8_t>& value) override {
    record("OnMeetingValueChanged(" + desc.mid + "," + key + "," + hexEncode(value) + ")");
  }
  void OnMeetingValueDeleted(const MeetingDesc& desc, const std::string& key) override {
    record("OnMeetingValueDeleted(" + desc.mid + "," + key + ")");
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.text);
    return out;
  }
  // Without returns the texts other than Heartbeat lines.
  std::vector<std::string> WithoutHeartbeats() const {
    std::vector<std::string> out;
    // Texts takes the lock itself and gives a copy. Holding mutex_ here as well would deadlock,
    // since std::mutex is not recursive.
    for (auto& t : Texts()) {
      if (t != "Heartbeat") out.push_back(t);
    }
    return out;
  }
  // Compares whole lines, so a call with arguments is counted only when the text includes them.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& t : Texts()) n += t == text ? 1 : 0;
    return n;
  }

  // Borrowed from the caller of Init and null before it; this class does not delete them.
  IVexoApp* app_ = nullptr;
  ISecretStore* secret_store_ = nullptr;
  IMemoryStore* memory_store_ = nullptr;
  // Set this to false before Init runs to make the engine refuse to start.
  bool init_answer_ = true;

 private:
  void record(const std::string& text) {
    // The lock is held for the append only, and the order of calls_ is the order in which callers
    // obtained it.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(Call{text, std::this_thread::get_id()});
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// RecordingEngines is an engine factory that keeps every engine it made
// (ended engines stay readable until the factory goes).
class RecordingEngines {
 public:
  // The create and apply_timeouts functions capture this object, so it must outlive every copy of
  // the factory and whatever host still uses one.
  EngineFactory Factory() {
    EngineFactory f;
    f.create = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      engines_.push_back(std::make_unique<RecordingEngine>());
      // Hands out a plain pointer while engines_ keeps ownership.
      return static_cast<IHalcyx*>(engines_.back().get());
    };
    // Only Uninit is called. Deleting here would free the engine a second time when engines_ goes,
    // and would take its records away from the test.
    f.destroy = [](IHalcyx* engine) { engine->Uninit(); };
    f.apply_timeouts = [this](IHalcyx*, const TimeoutOverrides& t) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Kept in the order applied, without noting which engine they were for.
      applied_.push_back(t);
    };
    return f;
  }
  // At gives the n-th engine made, from 0.
  RecordingEngine& At(size_t n) {
    // An index that has not been made yet throws std::out_of_range. The reference stays good when
    // more engines are added, because the vector moves only the owning pointers and not the
    // engines.
    std::lock_guard<std::mutex> lock(mutex_);
    return *engines_.at(n);
  }
  size_t Made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engines_.size();
  }
  std::vector<TimeoutOverrides> Applied() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return applied_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<RecordingEngine>> engines_;
  std::vector<TimeoutOverrides> applied_;
};

}  // namespace test
}  // namespace halcyx
