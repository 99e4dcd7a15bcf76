#include "identity/idp_manager.h"

#include <type_traits>

namespace halcyx {
namespace {

// The manager is only declared so far; its header must stand on its own and
// the user's context must be able to hold it.
static_assert(std::is_base_of<IIdpManager, IdpManager>::value,
              "the user's context holds the manager as an IIdpManager");
static_assert(std::has_virtual_destructor<IdpManager>::value, "owned through its interface");

}  // namespace
}  // namespace halcyx
