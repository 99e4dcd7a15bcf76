#include "identity/idp_requests.h"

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
  } catch (const std::nested_exception& wrapper) {
    return IsTransient(wrapper.nested_ptr());
  } catch (...) {
    return false;
  }
}

std::string ErrorBodyExcerpt(const std::string& body) { return body.substr(0, kBodyExcerptBytes); }

}  // namespace idp_internal
}  // namespace halcyx
