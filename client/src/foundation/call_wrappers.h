// Build switches, the retry-delay wrapper and the reporting wrapper that the
// public operations run their bodies in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/errors.h"

namespace halcyx {

// getIsTesting tells whether this is a test build of the library; this build
// is not, so it returns false. Tests inject clocks instead of shortening
// delays through it.
bool getIsTesting();

// getIsHxChat tells whether the library runs inside the chat client; false in
// this build.
bool getIsHxChat();

// retryTimeOrZeroDuringTests returns `delay`, or zero when getIsTesting() is
// true. Every retry and back-off delay of the library passes through it.
std::chrono::milliseconds retryTimeOrZeroDuringTests(std::chrono::milliseconds delay);

// splitCMakeStringArray splits `text` at every ",": "a,b" gives {"a", "b"},
// "a," gives {"a", ""}, ",," three empty texts and "" one empty text.
// Elements are not trimmed.
std::vector<std::string> splitCMakeStringArray(std::string text);

using ReportErrorCallback = std::function<void(const std::shared_ptr<Context>&, const ErrorDesc&)>;

// runWithReportCallbackErr runs `operation` and returns true when it returns.
// When it throws anything (an empty `operation` counts as throwing), the
// exception is turned into an ErrorDesc with ExceptionToErrorDesc under the
// name `operation_name`, handed to `report` together with `ctx`, and false is
// returned: nothing of the operation's exception leaves. `report` must be
// set; an exception thrown by `report` itself passes out.
bool runWithReportCallbackErr(const std::shared_ptr<Context>& ctx,
                              const std::string& operation_name,
                              const std::function<void()>& operation,
                              const ReportErrorCallback& report);

}  // namespace halcyx
