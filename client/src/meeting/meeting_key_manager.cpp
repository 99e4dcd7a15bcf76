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

MeetingKeyManager::~MeetingKeyManager() = default;

std::shared_ptr<SecretKeySeed> MeetingKeyManager::GetSKSForNewParticipant(
    const std::shared_ptr<Context>& /*ctx*/) {
  notYetBuilt("MeetingKeyManager", "GetSKSForNewParticipant");
}

std::shared_ptr<SecretKeySeed> MeetingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& /*ctx*/) {
  notYetBuilt("MeetingKeyManager", "GetNextFullRekeySKS");
}

LegacyMeetingKeyManager::~LegacyMeetingKeyManager() = default;

std::shared_ptr<SecretKeySeed> LegacyMeetingKeyManager::GetSKSForNewParticipant(
    const std::shared_ptr<Context>& /*ctx*/) {
  notYetBuilt("LegacyMeetingKeyManager", "GetSKSForNewParticipant");
}

std::shared_ptr<SecretKeySeed> LegacyMeetingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& /*ctx*/) {
  notYetBuilt("LegacyMeetingKeyManager", "GetNextFullRekeySKS");
}

}  // namespace halcyx
