// When a meeting performs its full rekeys, and the thread that performs
// them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "meeting/rekeyer.h"

namespace halcyx {

// RekeyController holds at most one pending rekey deadline and runs the
// rekey on its thread "rekey_worker" when it is due. Joins may rekey only
// when the last rekey is at least the rekey timeout (10 s) old; departures
// share one rekey at the last rekey plus the timeout; a forced rekey is due
// at once; a failed rekey is forced again 300 ms later. All times come from
// the user's clock.
//
// `mutex_` guards every member below it. The rekey itself runs without it,
// so requests never wait for a rekey to end.
class RekeyController : public Contextified,
                        public LabelingLogger,
                        public std::enable_shared_from_this<RekeyController> {
 public:
  // `rekeyer` (not owned) is the meeting, which outlives the controller.
  RekeyController(GlobalContext* gctx, IRekeyer* rekeyer);
  // A controller still running is shut down first.
  ~RekeyController() override;
  RekeyController(const RekeyController&) = delete;
  RekeyController& operator=(const RekeyController&) = delete;

  // Setup starts the worker once; after Shutdown it starts nothing.
  void Setup(const std::shared_ptr<Context>& ctx);
  // Shutdown stops and joins the worker; later calls do nothing.
  void Shutdown(const std::shared_ptr<Context>& ctx);
  // ForceRekey makes a rekey due now.
  void ForceRekey(const std::shared_ptr<Context>& ctx);
  // ScheduleRekeyForJoin makes a rekey due and answers true when the last
  // one is at least the rekey timeout old; otherwise it changes nothing.
  bool ScheduleRekeyForJoin();
  // ScheduleRekeyForLeave makes a rekey due at the last rekey plus the
  // timeout, unless one is pending at that time or earlier.
  void ScheduleRekeyForLeave();
  // SetRekeyTimeout replaces the 10 s timeout.
  void SetRekeyTimeout(std::chrono::seconds timeout);

 private:
  void rekeyLoop();
  int64_t now() const;

  IRekeyer* const rekeyer_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool shutdown_ = false;                 // guarded by mutex_
  bool started_ = false;                  // guarded by mutex_
  int64_t last_rekey_ns_ = 0;             // guarded by mutex_; the clock's UTC time
  std::unique_ptr<int64_t> deadline_ns_;  // guarded by mutex_; null: none pending
  int64_t rekey_timeout_s_ = 10;          // guarded by mutex_
};

}  // namespace halcyx
