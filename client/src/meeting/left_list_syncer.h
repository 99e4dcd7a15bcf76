// The safety net for participants that vanish from a meeting without a
// notice: keyed participants without a key-pack post on the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "foundation/timed_dispatch.h"
#include "lpl/runner.h"
#include "meeting/rekey_controller.h"

namespace halcyx {

// IsKeyPackMapping tells whether the `size` bytes at `data` parse as a
// key-pack mapping; a size past what the parser can be given is not one.
bool IsKeyPackMapping(const uint8_t* data, size_t size);

// LeftListSyncer runs on the meeting's timed dispatcher every 60 s, and once
// at once when the board's "pkp" items are first readable; every run
// schedules the next one 60 s later, so the two starts make two sequences
// of runs. A run compares the list's keyed participants with the authors of
// the "pkp" posts whose payload parses as a key-pack mapping, and forces one
// rekey when any keyed participant has no such post; the leader's rekey
// then removes every one of them. A std::exception in a run is dropped
// without a log line and the next run still comes.
//
// It has no shutdown of its own: the meeting shuts the dispatcher down
// before it lets the syncer go. No lock of its own.
class LeftListSyncer : public Contextified, public LabelingLogger {
 public:
  // None of the references is owned; the meeting owns them all. Schedules
  // the first run 60 s ahead.
  LeftListSyncer(GlobalContext* gctx, const MeetingDesc& meeting, TimedDispatch& dispatch,
                 lpl::Runner& runner, RekeyController& rekey);
  ~LeftListSyncer() override;
  LeftListSyncer(const LeftListSyncer&) = delete;
  LeftListSyncer& operator=(const LeftListSyncer&) = delete;

  // OnBulletinBoardPKPsReady schedules a run at once, on its first call
  // only. Returns at once.
  void OnBulletinBoardPKPsReady();

 private:
  void run(const std::shared_ptr<Context>& ctx);
  void schedule(std::chrono::milliseconds delay);

  const MeetingDesc meeting_;
  TimedDispatch& dispatch_;
  lpl::Runner& runner_;
  std::once_flag first_run_;
  RekeyController& rekey_;
};

}  // namespace halcyx
