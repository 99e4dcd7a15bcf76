// A key manager for tests that deals every seed from the meeting's own seed
// stores, so that rekeys and newcomers can be driven without the key
// policy.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "meeting/meeting.h"
#include "meeting/meeting_key_manager.h"

namespace halcyx {

// DealingKeyManager answers a meeting's key requests from its seed stores,
// chosen by the meeting's ratchet flag at each call:
// - GetNextFullRekeySKS stores and returns a fresh seed of the next full
//   generation (ratchet: the full generation after the newest one held, 256
//   first; legacy: the store's GenerateNext, with its errors). It publishes
//   no "mkg". With `refuse_full` set it returns null.
// - GetSKSForNewParticipant returns the newest seed held, null before the
//   first.
// - OnParticipantLeft only counts: rekeys happen when the test asks.
// The meeting (which owns it once installed) must outlive it.
class DealingKeyManager : public IMeetingKeyManager {
 public:
  explicit DealingKeyManager(Meeting& meeting) : meeting_(meeting) {}
  ~DealingKeyManager() override;

  std::shared_ptr<SecretKeySeed> GetSKSForNewParticipant(
      const std::shared_ptr<Context>& ctx) override;
  void OnParticipantLeft(const std::shared_ptr<Context>& ctx) override;
  std::shared_ptr<SecretKeySeed> GetNextFullRekeySKS(const std::shared_ptr<Context>& ctx) override;

  // on_newcomer, when set before the meeting first asks, runs at the start
  // of every GetSKSForNewParticipant; what it throws is that call's.
  std::function<void()> on_newcomer;
  std::atomic<bool> refuse_full{false};
  std::atomic<int> full_calls{0};
  std::atomic<int> newcomer_calls{0};
  std::atomic<int> left_calls{0};

 private:
  Meeting& meeting_;
};

}  // namespace halcyx
