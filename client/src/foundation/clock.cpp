#include "foundation/clock.h"

#include <ctime>
#include <iomanip>
#include <sstream>

#include "foundation/local_time.h"

namespace halcyx {

namespace {

// The process-wide clock lives in a union so that it is constant-initialised
// (ready before any dynamic initialiser of any translation unit runs) and its
// destructor never runs (code running during exit may still read it).
union SystemClockStorage {
  constexpr SystemClockStorage() : clock() {}
  ~SystemClockStorage() {}
  SystemClock clock;
};
SystemClockStorage g_system_clock_storage;

// waitLoop is the predicate loop shared by both waits: evaluate, stop at the
// deadline, otherwise block until notified or the deadline comes.
bool waitLoop(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
              std::chrono::steady_clock::time_point deadline, const std::function<bool()>& pred) {
  // The caller's predicate object may be changed by another thread while we
  // are blocked with the lock released; work on our own copy.
  const std::function<bool()> p = pred;
  const bool forever = deadline == std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (p()) return true;
    if (!forever && std::chrono::steady_clock::now() >= deadline) return p();
    if (forever) {
      cv->wait(lock);
    } else {
      cv->wait_until(lock, deadline);
    }
  }
}

}  // namespace

SystemClock* const g_systemClock = &g_system_clock_storage.clock;

std::chrono::steady_clock::time_point SteadyDeadline(std::chrono::steady_clock::time_point from,
                                                     int64_t ns) {
  using tp = std::chrono::steady_clock::time_point;
  const int64_t base =
      std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count();
  const int64_t sum = SaturatingAdd(base, ns);
  if (sum == std::numeric_limits<int64_t>::max()) return tp::max();
  if (sum == std::numeric_limits<int64_t>::min()) return tp::min();
  return tp(std::chrono::duration_cast<tp::duration>(std::chrono::nanoseconds(sum)));
}

int64_t SystemClock::UTCnowStatic() {
  return SecondsToNanos(static_cast<int64_t>(std::time(nullptr)));
}

int64_t SystemClock::UTCnow() const { return UTCnowStatic(); }

int64_t SystemClock::MonotonicTime() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SystemClock::waitSteady(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                             std::chrono::steady_clock::time_point deadline,
                             const std::function<bool()>& pred) {
  return waitLoop(cv, lock, deadline, pred);
}

bool SystemClock::cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                                const int64_t& duration_ns, const std::function<bool()>& pred) {
  return waitSteady(cv, lock, SteadyDeadline(std::chrono::steady_clock::now(), duration_ns), pred);
}

bool SystemClock::cond_wait_until(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                                  const int64_t& deadline_ns, const std::function<bool()>& pred) {
  // Through the virtual slot: a subclass that shifts the wall time shifts
  // the deadline with it. The wait itself runs on the steady clock.
  const int64_t remaining = SaturatingSub(deadline_ns, UTCnow());
  return waitSteady(cv, lock, SteadyDeadline(std::chrono::steady_clock::now(), remaining), pred);
}

void SystemClock::cond_notify_one(std::condition_variable* cv) { cv->notify_one(); }

void SystemClock::cond_notify_all(std::condition_variable* cv) { cv->notify_all(); }

// --- text forms -------------------------------------------------------------

namespace {

struct Unit {
  const char* symbol;
  int64_t factor_to_next;  // 0 for the largest unit
};

// Units from nanoseconds up; fmtDuration starts at its argument's unit.
constexpr Unit kUnits[] = {
    {"ns", 1000}, {"us", 1000}, {"ms", 1000}, {"s", 60}, {"min", 60}, {"h", 0},
};

std::string formatDuration(int64_t count, size_t unit) {
  while (kUnits[unit].factor_to_next != 0) {
    const int64_t factor = kUnits[unit].factor_to_next;
    const int64_t quotient = count / factor;
    if (quotient < 1 || count % factor != 0) break;
    count = quotient;
    ++unit;
  }
  return std::to_string(count) + " " + kUnits[unit].symbol;
}

// formatLocal writes whole seconds since the epoch as local time with `fmt`;
// "" when the platform cannot convert them.
std::string formatLocal(int64_t seconds, const char* fmt) {
  const time_t t = static_cast<time_t>(seconds);
  std::unique_ptr<struct tm> tm = hxlocalTime(&t);
  if (!tm) return std::string();
  char buf[80];
  const size_t n = std::strftime(buf, sizeof(buf), fmt, tm.get());
  return std::string(buf, n);
}

std::string formatWithMs(int64_t seconds, int64_t total_ms) {
  std::string text = formatLocal(seconds, "%H:%M:%S");
  if (text.empty()) return text;
  std::ostringstream out;
  out << text << '.' << std::setw(3) << std::setfill('0') << (total_ms % 1000);
  return out.str();
}

}  // namespace

std::string fmtDuration(const std::chrono::nanoseconds& d) { return formatDuration(d.count(), 0); }
std::string fmtDuration(const std::chrono::microseconds& d) { return formatDuration(d.count(), 1); }
std::string fmtDuration(const std::chrono::milliseconds& d) { return formatDuration(d.count(), 2); }
std::string fmtDuration(const std::chrono::seconds& d) { return formatDuration(d.count(), 3); }
std::string fmtDuration(const std::chrono::minutes& d) { return formatDuration(d.count(), 4); }
std::string fmtDuration(const std::chrono::hours& d) { return formatDuration(d.count(), 5); }

std::string fmtTime(const int64_t& utc_ns) {
  return formatLocal(utc_ns / 1000000000, "%y-%m-%d %H:%M:%S");
}

std::string fmtTimeMs(const int64_t& utc_ns) {
  return formatWithMs(utc_ns / 1000000000, utc_ns / 1000000);
}

std::string formatTimePoint(const SystemTimePoint& tp) {
  return formatLocal(tp.time_since_epoch().count() / 1000000, "%y-%m-%d %H:%M:%S");
}

std::string formatTimePointMs(const SystemTimePoint& tp) {
  const int64_t us = tp.time_since_epoch().count();
  return formatWithMs(us / 1000000, us / 1000);
}

std::string currentTimeForLogs() {
  return formatTimePointMs(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace halcyx
