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
// when the last rekey is at least the rekey timeout (10 s) old (or there
// was none); departures share one rekey at the last rekey plus the timeout;
// a forced rekey is due at once.
//
// A failed rekey is forced again after a pause that starts at 300 ms and
// doubles with each failure in a row, up to 10 s; a rekey that succeeds
// resets it. The fifth failure in a row is reported to the host once, with
// IRekeyer::OnHalcyxError (code 1). The pause is a wait on the clock, so
// Shutdown ends it at once.
//
// Every time (the last rekey, deadlines, pauses) is the monotonic time of
// the user's clock, so a step of the wall clock neither brings a rekey
// forward nor holds it back.
//
// `mutex_` guards every member below it and is a leaf. The rekey itself
// runs without it, so requests never wait for a rekey to end.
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

  // The pause after a failed rekey: the first, its limit, and the failure
  // in a row that is reported to the host.
  static constexpr int64_t kFirstRetryPauseNs = 300'000'000;
  static constexpr int64_t kMaxRetryPauseNs = 10'000'000'000;
  static constexpr int kFailuresReported = 5;

 private:
  friend class RekeyControllerTestAccess;

  void rekeyLoop();
  int64_t now() const;
  // dueAfterLastLocked is the last rekey plus the timeout; now when there
  // was no rekey yet.
  int64_t dueAfterLastLocked() const;
  // afterFailure reports the fifth failure in a row, then waits the pause
  // and forces the next rekey. False when Shutdown ended the pause.
  bool afterFailure(const std::shared_ptr<Context>& ctx);

  IRekeyer* const rekeyer_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool shutdown_ = false;                 // guarded by mutex_
  bool started_ = false;                  // guarded by mutex_
  int64_t last_rekey_ns_ = 0;             // guarded by mutex_; the clock's monotonic time
  std::unique_ptr<int64_t> deadline_ns_;  // guarded by mutex_; null: none pending
  int64_t rekey_timeout_s_ = 10;          // guarded by mutex_
  // The back-off after failed rekeys.
  bool rekeyed_ = false;                         // guarded by mutex_; last_rekey_ns_ is set
  int failures_in_a_row_ = 0;                    // worker thread only
  int64_t retry_pause_ns_ = kFirstRetryPauseNs;  // worker thread only
};

}  // namespace halcyx
