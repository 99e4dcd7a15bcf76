// The one recorder of the test host: every call the library makes into a
// fake host object (applications, stores, web service) lands here with a
// sequence number shared by all participants, and every such call is checked
// against the participants' main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <set>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging.h"

namespace halcyx {
namespace test {

// MainThread names the thread that plays every participant's main thread:
// the heartbeat driver's thread while it runs, otherwise the thread that made
// this object (a test that drives rounds itself). Safe from any thread.
class MainThread {
 public:
  MainThread() : owner_(std::this_thread::get_id()), current_(owner_) {}

  bool IsCurrent() const { return std::this_thread::get_id() == current_.load(); }
  std::thread::id Id() const { return current_.load(); }
  // Enter makes the calling thread the main thread; Leave gives the role
  // back to the thread that made the object.
  void Enter() { current_.store(std::this_thread::get_id()); }
  void Leave() { current_.store(owner_); }

 private:
  const std::thread::id owner_;
  std::atomic<std::thread::id> current_;
};

// EntryKind tells a journal entry's kind: a host call, a log line handed to
// OnHalcyxLog, or an error record handed to OnHalcyxError.
enum class EntryKind { kCall, kLog, kError };

// JournalEntry is one recorded call.
struct JournalEntry {
  uint64_t seq = 0;  // from 1, across every participant of the journal
  std::string who;   // the participant (or store owner) that was called
  EntryKind kind = EntryKind::kCall;
  std::string name;  // the callback's name, "SetMeetingValue"
  // text is, for a call, its journal line: the name and its arguments, with
  // meetings by id, participants by hardware id, bytes in lower-case hex and
  // key lists joined by "|" ("SetMeetingValue(m1,k,01aa)"). Store values
  // never appear: they are secrets. For a log line it is the line, for an
  // error the error's printed form.
  std::string text;
  LogLevel level = LogLevel::kNormal;  // log lines only
  bool on_main_thread = true;
  std::thread::id thread;
};

// CallJournal records host calls in arrival order. Every call but the web
// service's WebServiceRequest must come on the main thread: one that does not
// is recorded all the same and reported to the violation reporter, whose
// default fails the running test (ADD_FAILURE, safe from any thread) with the
// callback's name. Nothing is thrown into the library. Safe from any thread;
// the reporter runs with no lock held.
class CallJournal {
 public:
  // `main` (not owned) must outlive the journal.
  explicit CallJournal(const MainThread* main);

  // Call records a host call that must come on the main thread.
  void Call(const std::string& who, const std::string& name, const std::string& text);
  // AnyThreadCall records a host call that may come on any thread.
  void AnyThreadCall(const std::string& who, const std::string& name, const std::string& text);
  void Log(const std::string& who, const std::string& line, LogLevel level);
  void Error(const std::string& who, const std::string& text);

  std::vector<JournalEntry> Entries() const;
  // Entries of one participant, in order.
  std::vector<JournalEntry> EntriesOf(const std::string& who) const;
  // Calls gives the journal lines of `who`'s host calls (no logs, no errors).
  std::vector<std::string> Calls(const std::string& who) const;
  // Count counts `who`'s entries named `name`.
  size_t Count(const std::string& who, const std::string& name) const;
  // Violations gives one text per call that came off the main thread.
  std::vector<std::string> Violations() const;

  // Quiet keeps the main-thread calls named in `names` out of the journal
  // from now on (an empty set: none): one that comes on the main thread is
  // neither kept nor counted nor shown to OnEntry, one that comes off it is
  // recorded and reported as any other. For a benchmark that times a path
  // on which a host object answers, and records, a question every time,
  // where a real host reads a field.
  void Quiet(std::set<std::string> names);

  // Forget drops the entries recorded so far; later ones go on counting
  // from the same sequence. For a long run (a fuzz target) that scans what
  // it needs before it lets the entries go.
  void Forget();

  // SetViolationReporter replaces the reporter; null restores the default.
  void SetViolationReporter(std::function<void(const std::string& message)> reporter);
  // OnEntry, when set, runs after every recorded entry on the recording
  // thread with no lock held (a test may throw from it to fail the host
  // call, as a host failure would).
  void OnEntry(std::function<void(const JournalEntry& entry)> hook);

 private:
  void record(JournalEntry entry, bool must_be_main);
  // quiet tells whether a main-thread call named `name` is kept out.
  bool quiet(const std::string& name) const;

  const MainThread* main_;
  mutable std::mutex mutex_;
  std::vector<JournalEntry> entries_;                 // guarded by mutex_
  uint64_t forgotten_ = 0;                            // guarded by mutex_
  std::vector<std::string> violations_;               // guarded by mutex_
  std::function<void(const std::string&)> reporter_;  // guarded by mutex_
  std::function<void(const JournalEntry&)> hook_;     // guarded by mutex_
  std::atomic<bool> any_quiet_{false};
  std::set<std::string> quiet_;                       // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
