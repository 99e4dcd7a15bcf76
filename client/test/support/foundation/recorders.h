// Stand-ins for the sinks that foundation's loggers and worker pools hand
// their lines and errors to: they keep what they receive for the test to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/call_wrappers.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"

namespace halcyx {
namespace test {

// CapturingLogger is an ILogger that keeps every line it receives, for tests
// that log from one thread only.
class CapturingLogger : public ILogger {
 public:
  struct Line {
    std::shared_ptr<Context> context;
    std::string text;
    LogLevel level;
  };

  void Log(const std::shared_ptr<Context>& context, const std::string& text,
           const LogLevel& level) override;

  std::vector<Line> lines;
};

// LockingLogger is an ILogger that keeps the text of every line it
// receives, for tests whose lines come from several threads.
class LockingLogger : public ILogger {
 public:
  void Log(const std::shared_ptr<Context>& context, const std::string& text,
           const LogLevel& level) override;

  std::vector<std::string> Lines() const;
  // WaitForLine waits until `count` lines hold `part`; false when
  // `real_timeout` passes first (a guard against a hung test).
  bool WaitForLine(const std::string& part, size_t count = 1,
                   std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;  // with mutex_
  std::vector<std::string> lines_;          // guarded by mutex_
};

// ReportedErrors keeps every error handed to the reporters it gives out,
// with the context each came with. Safe to use from any thread.
class ReportedErrors {
 public:
  // Reporter returns a callback that records into this object, which must
  // outlive it.
  ReportErrorCallback Reporter();

  std::vector<ErrorDesc> Errors() const;
  std::vector<std::shared_ptr<Context>> Contexts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ErrorDesc> errors_;                   // guarded by mutex_
  std::vector<std::shared_ptr<Context>> contexts_;  // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
