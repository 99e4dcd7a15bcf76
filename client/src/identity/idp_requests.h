// What the identity-provider client and the delegation look-up share about
// retrying: the waits between attempts and which failures are worth another
// attempt later.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "foundation/clock.h"
#include "foundation/context.h"

namespace halcyx {
namespace idp_internal {

// FirstRetryDelay is `configured_ns`, or 0 while the library's testing flag
// is set.
int64_t FirstRetryDelay(int64_t configured_ns);

// IsTransient tells whether `error`, or an exception nested in it, is a
// cancellation, a missed answer deadline or a transport failure: an outcome
// of this moment, not an answer about the provider or domain asked.
bool IsTransient(const std::exception_ptr& error);

// ErrorBodyExcerpt is at most the first 256 bytes of an answer's body, for
// error texts: a whole body may carry anything the other side chose to put
// there.
std::string ErrorBodyExcerpt(const std::string& body);

}  // namespace idp_internal
}  // namespace halcyx
