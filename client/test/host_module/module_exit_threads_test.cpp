// A host process that calls exit in the middle of a meeting, its module
// objects never ended with TermModule: the library's threads still run
// while the exit handlers do, so whatever process-wide state they read must
// outlive those handlers. Under the sanitizers a table freed at exit and
// read afterwards ends the process with an error report instead of
// status 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "host_module/conf_crypto.h"
#include "host_module/module_entry.h"
#include "support/host_module/module_engine.h"

namespace halcyx {
namespace test {
namespace {

namespace VX = VxObCryptoNS;

// ObjectEngines makes each participant's engine over a module object of
// its own, as a host makes it (InitModule, then the meeting part by name);
// the objects are never ended, as a host that exits does not end them.
EngineFactory ObjectEngines() {
  EngineFactory factory = ModuleEngines();
  factory.create = [] {
    Dru::IDruMessageQueueClient* client = InitModule();
    auto* part =
        client != nullptr
            ? static_cast<VX::IVxObCrypto*>(client->QueryInterface(VX::kMeetingInterfaceName))
            : nullptr;
    return static_cast<IHalcyx*>(new ModuleEngine(part));
  };
  // The objects are of this build, so the library behind each adapter is
  // reachable for the bench's set-up.
  factory.inner = [](IHalcyx* engine) -> IHalcyx* {
    auto* module = dynamic_cast<ModuleEngine*>(engine);
    auto* conf = module != nullptr ? dynamic_cast<VX::VxObConfCrypto*>(module->Adapter()) : nullptr;
    return conf != nullptr ? conf->Library() : nullptr;
  };
  return factory;
}

// ExitInMeeting sets two users up, joins them to one meeting, waits until
// both engines hold it, names the leader and exits with status 0 from the
// test's thread while the host's main thread, its heartbeats and the
// library's threads run on; ends the process with status 1 when the meeting
// does not come.
void ExitInMeeting() {
  // Never destroyed: the process exits with everything running.
  auto* bench = new MeetingBench(ObjectEngines());
  const MeetingDesc desc = TestHost::Meeting("m1");
  std::vector<Member*> members;
  for (const char* name : {"alice", "bob"}) members.push_back(&bench->Add(name));
  for (Member* m : members) {
    if (bench->Join(*m, desc) == nullptr) std::_Exit(1);
  }
  bench->Host().Server().SetLeader(desc.mid, members[0]->p->Record());
  std::fprintf(stderr, "exiting in the meeting\n");
  // A thread that crashes on freed state while the exit handlers run can
  // leave the sanitizer's report waiting on a lock the exit holds: the
  // alarm ends such a child, which then fails by its signal.
  alarm(120);
  std::exit(0);
}

TEST(ModuleExitThreadsTest, ExitDuringAMeetingWithoutTermModuleEndsCleanly) {
  // The child runs the test binary afresh, so the parent's threads are not
  // forked into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitInMeeting(), ::testing::ExitedWithCode(0), "exiting in the meeting");
}

}  // namespace
}  // namespace test
}  // namespace halcyx
