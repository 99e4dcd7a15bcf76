// The module-level meetings of the session routing benchmark, kept for the
// whole run like the shared meetings.
#pragma once

namespace halcyx {
namespace bench {

// EndSessionRoutes leaves the routing benchmark's meetings and ends its
// participant, if they were made; main calls it once the benchmarks ran.
void EndSessionRoutes();

}  // namespace bench
}  // namespace halcyx
