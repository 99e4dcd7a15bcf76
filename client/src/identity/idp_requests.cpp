#include "identity/idp_requests.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/async_value.h"
#include "foundation/call_wrappers.h"
#include "foundation/errors.h"

namespace halcyx {
namespace idp_internal {

namespace {

constexpr size_t kBodyExcerptBytes = 256;

}  // namespace

int64_t FirstRetryDelay(int64_t configured_ns) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(configured_ns));
  const auto kept = retryTimeOrZeroDuringTests(ms);
  return kept.count() == 0 ? 0 : configured_ns;
}

int64_t FillDeadline::AttemptWait(int64_t attempt_ns) const {
  if (!at_ns_) return attempt_ns;
  const int64_t left = SaturatingAdd(*at_ns_, -clock_->MonotonicTime());
  return std::max<int64_t>(0, std::min(attempt_ns, left));
}

bool FillDeadline::PassedAfter(int64_t delay_ns) const {
  return at_ns_ &&
         SaturatingAdd(clock_->MonotonicTime(), std::max<int64_t>(delay_ns, 0)) >= *at_ns_;
}

bool IsTransientStatus(int64_t status) {
  // A server's or a proxy's trouble (5xx, 407) and a request to slow down
  // (429) say nothing lasting about the provider; a 404 or a 401 does.
  return (status >= 500 && status <= 599) || status == 429 || status == 407;
}

bool IsTransient(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ContextCanceledException&) {
    return true;
  } catch (const AsyncValueTimeoutError&) {
    return true;
  } catch (const CurlError&) {
    return true;
  } catch (const HTTPResponseException& e) {
    return IsTransientStatus(e.http_info()->http_status);
  } catch (const std::nested_exception& wrapper) {
    return IsTransient(wrapper.nested_ptr());
  } catch (...) {
    return false;
  }
}

std::string ErrorBodyExcerpt(const std::string& body) { return body.substr(0, kBodyExcerptBytes); }

}  // namespace idp_internal
}  // namespace halcyx
