#include "core/host_error_reporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/manager.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/worker_pool.h"
#include "support/core/test_main_thread.h"

namespace halcyx {
namespace {

using Ctx = std::shared_ptr<Context>;

TEST(HostErrorReporter, QueuesTheErrorForTheHostAndPassesARefusalOn) {
  test::TestMainThread main;
  const ReportErrorCallback report = hostErrorReporter(main.manager());
  const Ctx worker = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  report(worker, ErrorDesc{3002, "no leader", nullptr});
  EXPECT_EQ(main.Pushes(), 1u);
  EXPECT_TRUE(main.app().Errors().empty());
  main.RunQueue();
  ASSERT_EQ(main.app().Errors().size(), 1u);
  EXPECT_EQ(main.app().Errors()[0].code, 3002);
  EXPECT_EQ(main.app().Errors()[0].message, "no leader");

  main.manager()->Shutdown(main.ctx());
  EXPECT_THROW(report(worker, ErrorDesc{1, "late", nullptr}), VexoAppManagerShutdownException);
  EXPECT_FALSE(hostErrorReporter(nullptr));
}

// A pool over the task manager's reporter: a failing task reaches the host's
// error callback once the main thread drains; after the manager's shutdown
// the failure is dropped and the pool goes on.
TEST(HostErrorReporterThreads, FailingPoolTaskReachesTheHost) {
  test::TestMainThread main;
  WorkerThreadPool pool(&NoopLogger::logger, hostErrorReporter(main.manager()),
                        Context::SourceApplication::kDefault, 1);
  pool.Start("reporting");
  pool.PushTask(nullptr, [](const Ctx&) { throw std::runtime_error("boom"); });
  // With one thread this task runs after the report has been queued.
  pool.PushTask(nullptr, [](const Ctx&) {}).get();
  main.RunQueue();
  ASSERT_EQ(main.app().Errors().size(), 1u);
  EXPECT_EQ(main.app().Errors()[0].code, 1);
  EXPECT_EQ(main.app().Errors()[0].message, "error during workerLoop: boom");

  main.manager()->Shutdown(main.ctx());
  pool.PushTask(nullptr, [](const Ctx&) { throw std::runtime_error("unheard"); });
  bool ran = false;
  pool.PushTask(nullptr, [&](const Ctx&) { ran = true; }).get();
  EXPECT_TRUE(ran);
  pool.Stop();
  EXPECT_EQ(main.app().Errors().size(), 1u);
}

}  // namespace
}  // namespace halcyx
