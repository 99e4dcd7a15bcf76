/*
 * Turns a message into a thrown std::runtime_error, so control never returns.
 */
#include "foundation/throw_error.h"

#include <stdexcept>

namespace halcyx {

void halcyx_throw_error(const std::string& text) { throw std::runtime_error(text); }

}  // namespace halcyx
