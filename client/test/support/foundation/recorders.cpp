/*
 * Keeps what loggers and error callbacks are handed so that a test can read it back; the locking
 * recorders append under a mutex and give out copies, so a reader never walks a vector that
 * another thread may be growing.
 */
#include "support/foundation/recorders.h"

namespace halcyx {
namespace test {

void CapturingLogger::Log(const std::shared_ptr<Context>& context, const std::string& text,
                          const LogLevel& level) {
  lines.push_back(Line{context, text, level});
}

void LockingLogger::Log(const std::shared_ptr<Context>&, const std::string& text, const LogLevel&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(text);
  }
  logged_.notify_all();
}

std::vector<std::string> LockingLogger::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool LockingLogger::WaitForLine(const std::string& part, size_t count,
                                std::chrono::milliseconds real_timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with mutex_ held, first before any sleep, so lines logged before the call
  // count too. A line counts once however often it holds `part`.
  return logged_.wait_for(lock, real_timeout, [&] {
    size_t found = 0;
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) ++found;
    }
    return found >= count;
  });
}

ReportErrorCallback ReportedErrors::Reporter() {
  return [this](const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
    // One lock covers both appends, so index i of errors_ and of contexts_ belongs to the same
    // report.
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
    contexts_.push_back(ctx);
  };
}

std::vector<ErrorDesc> ReportedErrors::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<std::shared_ptr<Context>> ReportedErrors::Contexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contexts_;
}

}  // namespace test
}  // namespace halcyx
