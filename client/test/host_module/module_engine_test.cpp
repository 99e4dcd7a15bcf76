// The module engine of the test host, where it decides something of its
// own: the leave reasons it hands the session, and the operations the
// module has no door for.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "host_module/conf_session.h"
#include "support/host_module/module_engine.h"

namespace halcyx {
namespace test {
namespace {

// A leave reason the host hears from the test host reaches the library as
// it was, through the host's numbers and the session's mapping back.
TEST(ModuleEngineTest, LeaveReasonsComeBackThroughTheSession) {
  for (int32_t reason : {0, 1, 2}) {
    const auto library = static_cast<ParticipantLeftReason>(reason);
    EXPECT_EQ(VxObCryptoNS::VxObConfSession::hostLeftReason(ModuleEngine::hostLeaveReason(library)),
              library)
        << reason;
  }
  EXPECT_EQ(ModuleEngine::hostLeaveReason(static_cast<ParticipantLeftReason>(7)), 3u);
}

// What the module has no door for fails loudly, naming the operation,
// rather than passing for an answer; before Init the other calls do
// nothing.
TEST(ModuleEngineTest, OperationsWithoutADoorThrowNamingThemselves) {
  ModuleEngine engine;
  const MeetingDesc desc = TestHost::Meeting("m1");
  const auto expectNoDoor = [](const char* name, const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << name << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  };
  unsigned char buffer[64] = {};
  unsigned long length = 0;
  expectNoDoor("Encrypt", [&] {
    engine.Encrypt(buffer, length, buffer, 1, desc, MeetingUserID(), 0, 1);
  });
  expectNoDoor("Decrypt", [&] {
    engine.Decrypt(buffer, length, buffer, 1, desc, MeetingUserID(), 0, 1);
  });
  expectNoDoor("CreateE2EEMeetingCrypto", [&] { engine.CreateE2EEMeetingCrypto(desc); });
  expectNoDoor("SetMeetingOption",
               [&] { engine.SetMeetingOption(desc, MeetingOptionType_RATCHET, true); });
  expectNoDoor("GetPairwiseMeetingKey",
               [&] { engine.GetPairwiseMeetingKey(desc, MeetingParticipant()); });

  EXPECT_FALSE(engine.IsInited());
  EXPECT_EQ(engine.Library(), nullptr);
  engine.Heartbeat();
  engine.JoinMeeting(UserID("uid-alice"), "", desc, MeetingParticipant());
  EXPECT_EQ(engine.SessionCount(), 0u);
  EXPECT_FALSE(engine.GetMeetingKey(desc, 1).HasResult());
}

}  // namespace
}  // namespace test
}  // namespace halcyx
