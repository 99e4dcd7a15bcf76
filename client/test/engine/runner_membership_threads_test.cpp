// The membership operations of a joined meeting's runner: what their thread
// guards refuse, and what admission, removal, profile updates and the
// lookups answer before any broadcast.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/meeting_bench.h"

namespace halcyx {
namespace {

// Each call builds a fresh context, so no two runner calls in a test share one.
std::shared_ptr<Context> worker() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

// The user ID is derived from the name: Record("bob", 3) carries "uid-bob", which the lookup test
// expects back.
ParticipantInfoUser Record(const std::string& name, uint64_t uqid, const std::string& key = "k") {
  MeetingParticipant p = test::HostIdentity::FromName(name, uqid).Participant();
  return ParticipantInfoUser(UserID("uid-" + name), p, "", key, false, HXDeviceID(),
                             ParticipantInfoUserIdentity());
}

// Works only for errors whose info is an InternalErrorExceptionInfo, since the cast result is
// dereferenced at once.
int32_t Reason(const InternalError& e) {
  return std::dynamic_pointer_cast<InternalErrorExceptionInfo>(e.info())->reason;
}

class RunnerMembershipThreadsTest : public test::OneMemberMeetingTest {};

TEST_F(RunnerMembershipThreadsTest, GuardsRefuseOtherThreadsAndChangeNothing) {
  const auto main = Context::NewMainThreadContext(Context::SourceApplication::kDefault);
  const ParticipantInfoUser bob = Record("bob", 3);
  struct Case {
    // The name the error message begins with, not always the method called:
    // RemoveParticipantByMapKey also reports itself as "removeParticipant".
    const char* operation;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"AddKeyedParticipant", [&] { runner_->AddKeyedParticipant(main, bob); }},
      {"removeParticipant",
       [&] { runner_->RemoveParticipant(main, bob, ParticipantLeftReasonLeft); }},
      {"removeParticipant",
       [&] { runner_->RemoveParticipantByMapKey(main, bob.ToMapKey(), ParticipantLeftReasonLeft); }},
      {"IsQueuedForRemoval", [&] { runner_->IsQueuedForRemoval(main, bob.get_participant()); }},
      {"OnParticipantProfileUpdate", [&] { runner_->OnParticipantProfileUpdate(main, bob); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.operation << ": no error";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.code(), 1) << c.operation;
      EXPECT_EQ(Reason(e), 65) << c.operation;
      // rfind with position 0 can match only at the start, so 0 means the message begins with the
      // name; the "(" makes sure the name ends there.
      EXPECT_EQ(e.message().rfind(std::string(c.operation) + "(", 0), 0u) << e.message();
    }
  }
  // The refused calls must have left no trace: bob is neither known nor queued. The questions come
  // from a worker context because the main one would be refused again.
  EXPECT_FALSE(runner_->UIDForParticipant(worker(), bob.get_participant()).has_value());
  EXPECT_FALSE(runner_->IsQueuedForRemoval(worker(), bob.get_participant()));
}

TEST_F(RunnerMembershipThreadsTest, AdmissionRemovalAndLookups) {
  const ParticipantInfoUser bob = Record("bob", 3, "key-bob");
  runner_->AddKeyedParticipant(worker(), bob);
  runner_->AddKeyedParticipant(worker(), bob);  // already keyed: nothing
  EXPECT_EQ(runner_->UIDForParticipant(worker(), bob.get_participant()), UserID("uid-bob"));
  // Admitted into the pending state only: not keyed before a broadcast.
  EXPECT_TRUE(runner_->GetKeyedParticipants().empty());

  // Only the profile's name changes, so the update still finds the admitted bob. Carol was not
  // added, and her update throws with code 2.
  ParticipantInfoUser renamed = bob;
  MeetingParticipant p = bob.get_participant();
  p.profile.un = "Robert";
  renamed.set_participant(p);
  runner_->OnParticipantProfileUpdate(worker(), renamed);
  try {
    runner_->OnParticipantProfileUpdate(worker(), Record("carol", 4));
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.message(), "OnParticipantProfileUpdate: participant not found");
  }

  // A key the current state does not hold is dropped; a record is queued.
  runner_->RemoveParticipantByMapKey(worker(), bob.ToMapKey(), ParticipantLeftReasonLeft);
  EXPECT_FALSE(runner_->IsQueuedForRemoval(worker(), bob.get_participant()));
  runner_->RemoveParticipant(worker(), bob, ParticipantLeftReasonLeft);
  EXPECT_TRUE(runner_->IsQueuedForRemoval(worker(), bob.get_participant()));

  // Passes by not throwing, although "any" differs from the "key-bob" the record was built with.
  runner_->CheckDeviceKey(worker(), UserID("uid-bob"), bob.get_device_id(), "any");
  try {
    runner_->GetKeyedParticipantPKPHash(worker(), bob.get_participant());
    ADD_FAILURE() << "no error";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(Reason(e), 151);
    // The message ends with the participant's own printf text, so the expected string is built
    // from the same participant that was looked up.
    EXPECT_EQ(e.message(),
              "GetKeyedParticipantPKPHash: unable to find keyed participant PKP hash: mp: " +
                  bob.get_participant().printf());
  }
}

}  // namespace
}  // namespace halcyx
