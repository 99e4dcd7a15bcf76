// The meeting leader's key policy: which seed a newcomer gets, what a
// departure sets off, and how the next full generation is made.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "keys/secret_key_seed.h"
#include "meeting/meeting_value_setter.h"
#include "meeting/rekey_controller.h"
#include "meeting/seed_stores.h"

namespace halcyx {

// IMeetingKeyManager is one meeting's key policy; the meeting makes one,
// chosen by its ratchet flag. The declaration order of the virtual
// operations is the order of their slots.
class IMeetingKeyManager {
 public:
  virtual ~IMeetingKeyManager();
  // GetSKSForNewParticipant is the seed for a participant that joins
  // between full rekeys, or null when a full rekey keys it instead.
  virtual std::shared_ptr<SecretKeySeed> GetSKSForNewParticipant(
      const std::shared_ptr<Context>& ctx) = 0;
  // OnParticipantLeft: a participant left the meeting.
  virtual void OnParticipantLeft(const std::shared_ptr<Context>& ctx) = 0;
  // GetNextFullRekeySKS makes, stores and publishes the next full
  // generation and returns its seed.
  virtual std::shared_ptr<SecretKeySeed> GetNextFullRekeySKS(
      const std::shared_ptr<Context>& ctx) = 0;
};

// KeyManagerParts is what both key managers are made of: the meeting, its
// rekey controller, its acknowledged setter and the seed store of their
// scheme (none owned; the meeting owns them all). A departure schedules its
// rekey in either scheme.
template <typename Seeds>
class KeyManagerParts : public IMeetingKeyManager, public Contextified, public LabelingLogger {
 public:
  KeyManagerParts(GlobalContext* gctx, const MeetingDesc& meeting, RekeyController* rekey,
                  IMeetingValueSetter* setter, Seeds* seeds)
      : Contextified(gctx),
        LabelingLogger(gctx->GetLogOrNull(), "MeetingKeyManager"),
        meeting_(meeting),
        rekey_(rekey),
        setter_(setter),
        seeds_(seeds) {}

  // OnParticipantLeft schedules the departure's rekey.
  void OnParticipantLeft(const std::shared_ptr<Context>& /*ctx*/) override {
    rekey_->ScheduleRekeyForLeave();
  }

 protected:
  const MeetingDesc meeting_;
  RekeyController* const rekey_;
  IMeetingValueSetter* const setter_;
  Seeds* const seeds_;
};

// MeetingKeyManager is the policy of ratcheting meetings: newcomers get the
// next ratchet step, departures a full rekey.
//
// Built so far: departures. The seed operations are not built yet and
// throw InternalError code 1 naming them.
class MeetingKeyManager : public KeyManagerParts<SecretKeySeedBag> {
 public:
  using KeyManagerParts::KeyManagerParts;
  ~MeetingKeyManager() override;

  std::shared_ptr<SecretKeySeed> GetSKSForNewParticipant(
      const std::shared_ptr<Context>& ctx) override;
  std::shared_ptr<SecretKeySeed> GetNextFullRekeySKS(const std::shared_ptr<Context>& ctx) override;

 private:
  std::mutex mutex_;
  uint32_t current_full_generation_ = 0;  // guarded by mutex_
  int64_t hold_off_deadline_ns_ = 0;      // guarded by mutex_
};

// LegacyMeetingKeyManager is the policy of meetings without the ratchet:
// every generation is a fresh seed.
//
// Built so far: departures. The seed operations are not built yet and
// throw InternalError code 1 naming them.
class LegacyMeetingKeyManager : public KeyManagerParts<SecretKeySeeds> {
 public:
  using KeyManagerParts::KeyManagerParts;
  ~LegacyMeetingKeyManager() override;

  std::shared_ptr<SecretKeySeed> GetSKSForNewParticipant(
      const std::shared_ptr<Context>& ctx) override;
  std::shared_ptr<SecretKeySeed> GetNextFullRekeySKS(const std::shared_ptr<Context>& ctx) override;
};

}  // namespace halcyx
