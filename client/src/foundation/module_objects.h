// The module objects a host holds. While one lives, the library's threads
// may still run, also through the exit handlers of a host that exits
// without ending it, so process-wide state those threads read is kept until
// the last module object ends rather than until the exit handlers.
#pragma once

namespace halcyx {
namespace module_objects {

// Made counts a module object the host was given. Never throws.
void Made() noexcept;

// Ended counts one that the host ended; true when it was the last one
// alive. Never throws.
bool Ended() noexcept;

// AnyAlive tells whether a module object is alive. Never throws.
bool AnyAlive() noexcept;

}  // namespace module_objects
}  // namespace halcyx
