// The thrower of plain runtime errors, for places that have no error code
// (the "not implemented" default bodies of the host interfaces, for one).
#pragma once

#include <string>

namespace halcyx {

// halcyx_throw_error throws std::runtime_error whose what() is `text`.
[[noreturn]] void halcyx_throw_error(const std::string& text);

}  // namespace halcyx
