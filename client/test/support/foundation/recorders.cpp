#include "support/foundation/recorders.h"

namespace halcyx {
namespace test {

void CapturingLogger::Log(const std::shared_ptr<Context>& context, const std::string& text,
                          const LogLevel& level) {
  lines.push_back(Line{context, text, level});
}

void LockingLogger::Log(const std::shared_ptr<Context>&, const std::string& text, const LogLevel&) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(text);
}

std::vector<std::string> LockingLogger::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

ReportErrorCallback ReportedErrors::Reporter() {
  return [this](const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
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
