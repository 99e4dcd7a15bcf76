// The logger that hands the library's log lines to the host.
#pragma once

#include <memory>
#include <string>

#include "foundation/logging.h"

namespace halcyx {

class Manager;

// VexoAppLogger forwards lines of level 0 to the host's log callback as an
// OnHalcyxLogTask: run at once for a main-thread context, queued for the next
// heartbeat otherwise. Other levels are dropped. Log never throws: a manager
// that refuses the task (after its shutdown, say) loses the line. Any thread
// may log; the manager does the locking.
class VexoAppLogger : public ILogger {
 public:
  // `manager` is not owned.
  explicit VexoAppLogger(Manager* manager) : manager_(manager) {}

  void Log(const std::shared_ptr<Context>& context, const std::string& text,
           const LogLevel& level) override;

 private:
  Manager* manager_;
};

}  // namespace halcyx
