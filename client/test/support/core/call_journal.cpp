/*
 * Turns host calls, log lines and errors into entries of one locked list shared by all
 * participants. The entry points differ in the entry they build and in whether they demand the
 * main thread; record then stamps, checks, numbers and stores it. Lists and callbacks are read and
 * changed under one mutex, but the reporter and the hook run after it is released, so both may
 * call back into the journal. Call alone consults the quiet names, so logs, errors and any-thread
 * calls are kept whatever their name.
 */
#include "support/core/call_journal.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

namespace halcyx {
namespace test {

CallJournal::CallJournal(const MainThread* main) : main_(main) {}

void CallJournal::Call(const std::string& who, const std::string& name, const std::string& text) {
  // quiet has released the mutex by the time it returns, which matters because record locks the
  // same non-recursive mutex.
  if (quiet(name) && main_->IsCurrent()) return;
  JournalEntry entry;
  entry.who = who;
  entry.name = name;
  entry.text = text;
  record(std::move(entry), true);
}

void CallJournal::AnyThreadCall(const std::string& who, const std::string& name,
                                const std::string& text) {
  JournalEntry entry;
  entry.who = who;
  entry.name = name;
  entry.text = text;
  record(std::move(entry), false);
}

void CallJournal::Log(const std::string& who, const std::string& line, LogLevel level) {
  JournalEntry entry;
  entry.who = who;
  entry.kind = EntryKind::kLog;
  entry.name = "OnHalcyxLog";
  entry.text = line;
  entry.level = level;
  record(std::move(entry), true);
}

void CallJournal::Error(const std::string& who, const std::string& text) {
  JournalEntry entry;
  entry.who = who;
  entry.kind = EntryKind::kError;
  entry.name = "OnHalcyxError";
  entry.text = text;
  record(std::move(entry), true);
}

void CallJournal::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Carrying the dropped count over keeps seq rising: after 3 entries are forgotten the next one
  // gets 3 + 0 + 1 = 4. Violations stay.
  forgotten_ += entries_.size();
  entries_.clear();
  entries_.shrink_to_fit();
}

void CallJournal::Quiet(std::set<std::string> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  quiet_ = std::move(names);
  any_quiet_.store(!quiet_.empty());
}

bool CallJournal::quiet(const std::string& name) const {
  // Spares the usual case the mutex. Relaxed order is enough because the names themselves are read
  // under the lock.
  if (!any_quiet_.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return quiet_.count(name) != 0;
}

void CallJournal::record(JournalEntry entry, bool must_be_main) {
  entry.thread = std::this_thread::get_id();
  // Read before waiting for the mutex, so the verdict belongs to the moment the call arrived.
  entry.on_main_thread = main_->IsCurrent();
  std::function<void(const std::string&)> reporter;
  std::function<void(const JournalEntry&)> hook;
  std::string violation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbered and appended under one lock, so list order and seq order agree.
    entry.seq = forgotten_ + entries_.size() + 1;
    if (must_be_main && !entry.on_main_thread) {
      std::ostringstream text;
      text << entry.who << ": host call " << entry.name << " came off the main thread (thread "
           << entry.thread << ")";
      violation = text.str();
      violations_.push_back(violation);
      // Copied out, so that replacing the reporter while it runs does not destroy the function in
      // use.
      reporter = reporter_;
    }
    hook = hook_;
    // The hook, when there is one, is shown the entry after the lock goes.
    if (hook) {
      entries_.push_back(entry);
    } else {
      entries_.push_back(std::move(entry));
    }
  }
  // The entry is already stored, so a throw from here on loses nothing from the journal, though a
  // throwing reporter keeps the hook from running.
  if (!violation.empty()) {
    if (reporter) {
      reporter(violation);
    } else {
      ADD_FAILURE() << violation;
    }
  }
  if (hook) hook(entry);
}

std::vector<JournalEntry> CallJournal::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::vector<JournalEntry> CallJournal::EntriesOf(const std::string& who) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<JournalEntry> out;
  for (const auto& e : entries_) {
    if (e.who == who) out.push_back(e);
  }
  return out;
}

std::vector<std::string> CallJournal::Calls(const std::string& who) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.who == who && e.kind == EntryKind::kCall) out.push_back(e.text);
  }
  return out;
}

size_t CallJournal::Count(const std::string& who, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& e : entries_) {
    // The kind is not tested: asking for "OnHalcyxLog" counts log lines.
    if (e.who == who && e.name == name) ++n;
  }
  return n;
}

std::vector<std::string> CallJournal::Violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

void CallJournal::SetViolationReporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard<std::mutex> lock(mutex_);
  reporter_ = std::move(reporter);
}

void CallJournal::OnEntry(std::function<void(const JournalEntry&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace test
}  // namespace halcyx
