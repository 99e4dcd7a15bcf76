#include "meeting/meeting_key_manager.h"

#include <string>

#include "foundation/errors.h"

namespace halcyx {

namespace {

[[noreturn]] void notYetBuilt(const char* manager, const char* operation) {
  throw InternalError(1, std::string(manager) + "::" + operation + ": not yet built",
                      error_reason::kNone);
}

}  // namespace

IMeetingKeyManager::~IMeetingKeyManager() = default;

MeetingKeyManager::MeetingKeyManager(GlobalContext* gctx, const MeetingDesc& meeting,
                                     RekeyController* rekey, IMeetingValueSetter* setter,
                                     SecretKeySeedBag* seeds)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "MeetingKeyManager"),
      meeting_(meeting),
      rekey_(rekey),
      setter_(setter),
      seeds_(seeds) {}

MeetingKeyManager::~MeetingKeyManager() = default;

std::shared_ptr<SecretKeySeed> MeetingKeyManager::GetSKSForNewParticipant(
    const std::shared_ptr<Context>& /*ctx*/) {
  notYetBuilt("MeetingKeyManager", "GetSKSForNewParticipant");
}

void MeetingKeyManager::OnParticipantLeft(const std::shared_ptr<Context>& /*ctx*/) {
  rekey_->ScheduleRekeyForLeave();
}

std::shared_ptr<SecretKeySeed> MeetingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& /*ctx*/) {
  notYetBuilt("MeetingKeyManager", "GetNextFullRekeySKS");
}

LegacyMeetingKeyManager::LegacyMeetingKeyManager(GlobalContext* gctx, const MeetingDesc& meeting,
                                                 RekeyController* rekey,
                                                 IMeetingValueSetter* setter, SecretKeySeeds* seeds)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "MeetingKeyManager"),
      meeting_(meeting),
      rekey_(rekey),
      setter_(setter),
      seeds_(seeds) {}

LegacyMeetingKeyManager::~LegacyMeetingKeyManager() = default;

std::shared_ptr<SecretKeySeed> LegacyMeetingKeyManager::GetSKSForNewParticipant(
    const std::shared_ptr<Context>& /*ctx*/) {
  notYetBuilt("LegacyMeetingKeyManager", "GetSKSForNewParticipant");
}

void LegacyMeetingKeyManager::OnParticipantLeft(const std::shared_ptr<Context>& /*ctx*/) {
  rekey_->ScheduleRekeyForLeave();
}

std::shared_ptr<SecretKeySeed> LegacyMeetingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& /*ctx*/) {
  notYetBuilt("LegacyMeetingKeyManager", "GetNextFullRekeySKS");
}

}  // namespace halcyx
