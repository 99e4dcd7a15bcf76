#include "foundation/call_wrappers.h"

#include <exception>

namespace halcyx {

bool getIsTesting() { return false; }

bool getIsHxChat() { return false; }

std::chrono::milliseconds retryTimeOrZeroDuringTests(std::chrono::milliseconds delay) {
  return getIsTesting() ? std::chrono::milliseconds(0) : delay;
}

std::vector<std::string> splitCMakeStringArray(std::string text) {
  std::vector<std::string> out;
  for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',')) {
    out.push_back(text.substr(0, comma));
    text.erase(0, comma + 1);
  }
  out.push_back(std::move(text));
  return out;
}

bool runWithReportCallbackErr(const std::shared_ptr<Context>& ctx,
                              const std::string& operation_name,
                              const std::function<void()>& operation,
                              const ReportErrorCallback& report) {
  std::exception_ptr failure;
  try {
    operation();  // an empty function throws std::bad_function_call
    return true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Reported outside the handler, so that a report that throws does not do
  // so while the operation's exception is still being handled.
  report(ctx, ExceptionToErrorDesc(operation_name, failure));
  return false;
}

}  // namespace halcyx
