/*
 * Throws the error for a missing task input; `interface_name` must be non-null, since it is
 * appended as C text.
 */
#include "core/task_helpers.h"

namespace halcyx {

void ThrowMissingInterface(const std::string& task, const char* interface_name) {
  throw InternalError(1, task + ": the task input has no " + interface_name, error_reason::kNone);
}

}  // namespace halcyx
