#include "foundation/module_objects.h"

#include <atomic>

namespace halcyx {
namespace module_objects {

namespace {
// Trivially destructible, so it stays readable through the exit handlers.
std::atomic<long> g_alive{0};
}  // namespace

void Made() noexcept { g_alive.fetch_add(1, std::memory_order_acq_rel); }

bool Ended() noexcept { return g_alive.fetch_sub(1, std::memory_order_acq_rel) == 1; }

bool AnyAlive() noexcept { return g_alive.load(std::memory_order_acquire) > 0; }

}  // namespace module_objects
}  // namespace halcyx
