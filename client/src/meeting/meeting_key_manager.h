// The meeting leader's key policy: which seed a newcomer gets, what a
// departure sets off, and how the next full generation is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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
//
// "mkg" (the bare serialised client.MeetingSeedMetadata, unsigned) is a
// hint: any participant may write it, so what it names never decides more
// than the seeds this leader holds allow, and bytes that do not parse count
// as generation 0. This meeting only ever changes it by a read and a write
// conditional on the bytes read, both under mkg_mutex_, so its two callers
// (the rekey thread and the meeting's pool) never interleave there. A write
// refused because the store moved is tried again on condition of what the
// store holds then, a few times; a generation stored meanwhile that is at
// least as far along stays.
//
// mkg_mutex_ is held across the host reads and the acknowledged writes,
// which wait for the host's main thread; it cannot deadlock, since the main
// thread never takes it (the write's echo reaches the setter straight from
// the main thread) and the manager's callers hold no lock that the main
// thread needs. A store that keeps refusing holds it for kMkgWriteAttempts
// times kMkgWriteTimeout at most. Lock order: mkg_mutex_, then the
// manager's own mutex, then the seed store's and the rekey controller's
// (all leaves).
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

  // SetListGeneration names where the generation the meeting's list last
  // showed signed comes from (the runner's, for a new leader that holds
  // none of its seeds): the next full generation is made past it. Call
  // before the manager is used; without one it counts as 0.
  void SetListGeneration(std::function<uint32_t()> list_generation) {
    list_generation_ = std::move(list_generation);
  }

  // How long one write of "mkg" waits for its echo, and how many writes
  // one publication makes at most.
  static constexpr std::chrono::seconds kMkgWriteTimeout{5};
  static constexpr int kMkgWriteAttempts = 3;

 protected:
  // listGeneration is what SetListGeneration names, 0 without it.
  uint32_t listGeneration() const { return list_generation_ ? list_generation_() : 0; }

  // publish writes `generation` as "mkg" on condition that the store holds
  // `expected` (empty: a plain write, since an absent value cannot be named)
  // and tells whether the store took it. When the write is not echoed in
  // time it reads "mkg" back: holding the value, it was taken; holding a
  // generation at least as far along, that stays and the call answers
  // false; else the write is made again on condition of what is stored,
  // up to kMkgWriteAttempts writes. Call with mkg_mutex_ held. What the
  // setter throws besides SetMeetingValueException, and the host read's
  // errors, pass out.
  bool publish(const std::shared_ptr<Context>& ctx, uint32_t generation,
               std::vector<uint8_t> expected);

  const MeetingDesc meeting_;
  RekeyController* const rekey_;
  IMeetingValueSetter* const setter_;
  Seeds* const seeds_;
  // Serialises the read-modify-write of "mkg"; see the class comment.
  std::mutex mkg_mutex_;
  std::function<uint32_t()> list_generation_;
};

// MeetingKeyManager is the policy of ratcheting meetings: newcomers get the
// next ratchet step, departures a full rekey. For 2 s after a full rekey
// (not after the first generation) newcomers get that full generation
// itself, so that they do not step it on before the others switch to it.
// The hold-off runs on the clock's monotonic time.
class MeetingKeyManager : public KeyManagerParts<SecretKeySeedBag> {
 public:
  using KeyManagerParts::KeyManagerParts;
  ~MeetingKeyManager() override;

  // kHoldOffNs is how long after a full rekey newcomers get its generation.
  static constexpr int64_t kHoldOffNs = 2'000'000'000;

  // GetSKSForNewParticipant returns, during the hold-off, the seed of the
  // current full generation ("mkg" unchanged). Otherwise it takes the newest
  // generation held, or the one "mkg" names when that is a later step of the
  // same full generation, derives and keeps the seed of its next ratchet
  // step, publishes that step in "mkg" and returns it. It forces a full
  // rekey and returns null instead, the newcomer then being keyed by that
  // rekey, when no seed is held, when that full generation's ratchet is used
  // up, when "mkg" names a later full generation within one full generation
  // of the newest held or the list's (the step would move it back), and when
  // the step cannot be published. Throws what the "mkg" read
  // throws and what the setter throws besides a refused or lost write. Not
  // on the host's main thread.
  std::shared_ptr<SecretKeySeed> GetSKSForNewParticipant(
      const std::shared_ptr<Context>& ctx) override;
  // GetNextFullRekeySKS makes a fresh seed for the next full generation,
  // keeps it, publishes it in "mkg", starts the hold-off and returns it. The
  // generation follows the newest seed held or the list's generation,
  // whichever is higher, or the generation "mkg" names when that is higher
  // still but at most one full generation past (a rekey whose box this
  // client may have missed): so 256 in a new meeting, and never more than
  // two full generations past the higher of the two.
  // A generation that cannot be published is still returned (its boxes
  // carry it). Throws what the "mkg" read throws, what the setter throws
  // besides a refused or lost write, and InternalError 1 when no full
  // generation is left after 0xffffff00. Not on the host's main thread.
  std::shared_ptr<SecretKeySeed> GetNextFullRekeySKS(const std::shared_ptr<Context>& ctx) override;

 private:
  // heldOffSeed is the current full generation's seed while the hold-off
  // runs, null after it.
  std::shared_ptr<SecretKeySeed> heldOffSeed(const std::shared_ptr<Context>& ctx);
  uint32_t latestHeld();

  std::mutex mutex_;
  uint32_t current_full_generation_ = 0;  // guarded by mutex_
  int64_t hold_off_deadline_ns_ = 0;      // guarded by mutex_; the clock's monotonic time
};

// LegacyMeetingKeyManager is the policy of meetings without the ratchet:
// every generation is a fresh seed.
class LegacyMeetingKeyManager : public KeyManagerParts<SecretKeySeeds> {
 public:
  using KeyManagerParts::KeyManagerParts;
  ~LegacyMeetingKeyManager() override;

  // GetSKSForNewParticipant returns null when the rekey controller makes a
  // full rekey due for the newcomer (the last one is at least the rekey
  // timeout old), and when no seed is held yet (it then forces a full
  // rekey), else a copy of the newest seed held.
  std::shared_ptr<SecretKeySeed> GetSKSForNewParticipant(
      const std::shared_ptr<Context>& ctx) override;
  // GetNextFullRekeySKS stores a fresh seed for the generation after the
  // newest one held, the list's generation and the one "mkg" names, the
  // last counting only up to one past the higher of the other two
  // (SecretKeySeeds::GenerateNextAfter), publishes
  // it in "mkg" and returns a copy; unpublished, it is still returned.
  // Throws what the "mkg" read throws, what the setter throws besides a
  // refused or lost write, and InternalError 1 when the next generation
  // would pass 0xFFFFFFFF (nothing is stored or written then). Not on the
  // host's main thread.
  std::shared_ptr<SecretKeySeed> GetNextFullRekeySKS(const std::shared_ptr<Context>& ctx) override;
};

}  // namespace halcyx
