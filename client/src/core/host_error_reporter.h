// The error reporter that hands the failures of background work to the host.
#pragma once

#include "foundation/call_wrappers.h"

namespace halcyx {

class Manager;

// hostErrorReporter returns the reporter that the owner of a worker pool
// installs so that failed tasks reach the host: each error becomes an
// OnHalcyxErrorTask queued on `manager` (not owned; it must outlive every
// pool holding the reporter) with the context given. A refusal of the
// manager (after its shutdown, say) passes to the caller, which drops it. A
// null manager gives an empty reporter: nothing is reported.
ReportErrorCallback hostErrorReporter(Manager* manager);

}  // namespace halcyx
