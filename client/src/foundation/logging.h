// Log levels, the logger interface, the labelling base class that composes
// every log line, and the small loggers built on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/clock.h"
#include "foundation/context.h"

namespace halcyx {

// LogLevel is the level of a log line. Only level 0 reaches the host: both
// LabelingLogger::Log and the host-forwarding logger drop every other level.
enum class LogLevel : int32_t {
  kNormal = 0,    // "I"; the only level handed to the host
  kDebug = 1,     // "D"
  kInfo = 2,      // "I"
  kWarning = 3,   // "W"
  kError = 4,     // "E"
  kCritical = 5,  // "C"
};

// ILogger receives finished log lines.
class ILogger {
 public:
  virtual ~ILogger() = default;
  // Log hands over one finished line at `level`.
  virtual void Log(const std::shared_ptr<Context>& context, const std::string& text,
                   const LogLevel& level) = 0;
};

// Key-value pairs that a log line carries in its bracketed tail.
using LogKeyValues = std::unordered_map<std::string, std::string>;

// LabelingLogger is the logging base of the library's classes. It composes
// a line from the class name, the function name and source line, the message
// and a tail "[HX:<letter>,trace=<trace>, k=v, ..., (<label>)]", and hands it
// to the wrapped ILogger. It holds no state that changes after construction,
// so any thread may log.
class LabelingLogger {
 public:
  // `logger` is not owned; a null logger discards every line. `name` is the
  // owning class's name, `label` an optional text naming the instance.
  LabelingLogger(ILogger* logger, std::string name, std::string label = std::string());
  virtual ~LabelingLogger() = default;

  // Log composes and hands over the line when `level` is 0; any other level
  // returns at once without composing anything. `kv` may be null.
  void Log(const std::shared_ptr<Context>& context, const LogKeyValues* kv,
           const std::string& function, int line, const std::string& message,
           const LogLevel& level) const;

  // get_severity_str returns the one-letter severity of `level`: I, D, I, W,
  // E, C for 0..5 and ? for anything else.
  static std::string get_severity_str(const LogLevel& level);

  const std::string& LoggerName() const { return name_; }
  const std::string& LoggerLabel() const { return label_; }
  ILogger* WrappedLogger() const { return logger_.load(std::memory_order_acquire); }

 protected:
  // SetWrappedLogger points the object at another sink (null: discard). A
  // line being composed meanwhile goes to the sink it started with; the
  // caller keeps the old sink alive until no such line can be running.
  void SetWrappedLogger(ILogger* logger) { logger_.store(logger, std::memory_order_release); }
  // log_inner composes the line whatever the level and hands it over.
  void log_inner(const std::shared_ptr<Context>& context, const LogKeyValues* kv,
                 const std::string& function, int line, const std::string& message,
                 const LogLevel& level) const;

 private:
  std::atomic<ILogger*> logger_;
  std::string name_;
  std::string label_;
};

// HX_LOG logs `message` at level 0 from inside a LabelingLogger subclass,
// with the calling function's name and line.
#define HX_LOG(ctx, message) \
  this->Log((ctx), nullptr, __func__, __LINE__, (message), ::halcyx::LogLevel::kNormal)
// HX_LOG_LEVEL is HX_LOG at an explicit level.
#define HX_LOG_LEVEL(ctx, level, message) \
  this->Log((ctx), nullptr, __func__, __LINE__, (message), (level))

// NoopLogger discards everything.
class NoopLogger : public ILogger {
 public:
  void Log(const std::shared_ptr<Context>& context, const std::string& text,
           const LogLevel& level) override;

  // logger is a shared instance for callers that need a logger that discards
  // everything.
  static NoopLogger logger;
};

// TraceLogger is a scope object whose destructor logs, at level 1, how long
// it lived: "- <message>" with the pair time=<ms>ms. Level 1 is not handed
// to the host, so such lines stay local.
class TraceLogger {
 public:
  TraceLogger(std::shared_ptr<Context> context, const LabelingLogger* logger, std::string function,
              int line, std::string message);
  ~TraceLogger();
  TraceLogger(const TraceLogger&) = delete;
  TraceLogger& operator=(const TraceLogger&) = delete;

 private:
  std::shared_ptr<Context> context_;
  const LabelingLogger* logger_;
  std::string function_;
  int32_t line_;
  std::string message_;
  SystemTimePoint start_;
};

// HeartbeatLogger counts the host's heartbeats and reports their rate at most
// once per ten seconds. It has no lock: only the host's main thread calls it.
class HeartbeatLogger {
 public:
  // `clock` gives the wall time (not owned); the library uses g_systemClock.
  explicit HeartbeatLogger(IClock* clock = g_systemClock);

  // Heartbeat counts one heartbeat. When more than ten seconds have passed
  // since the last report (the first call always reports), it calls `sink`
  // with "count: N; freq: R Hz; now: <time>" and then restarts the count.
  // An empty sink throws std::bad_function_call; when the sink throws, the
  // count and the report time keep their values.
  void Heartbeat(const std::function<void(const std::string&)>& sink);

  uint64_t Count() const { return count_; }
  int64_t LastReportNs() const { return last_report_ns_; }

 private:
  IClock* clock_;
  uint64_t count_ = 0;
  int64_t last_report_ns_ = 0;  // 0: never reported
};

// trimSrcFilename returns the part of `path` after the first occurrence of
// the library's source-root marker, or the whole path when it holds none.
std::string trimSrcFilename(const char* path);

}  // namespace halcyx
