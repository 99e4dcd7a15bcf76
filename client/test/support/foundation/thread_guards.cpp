/*
 * Runs a call that a thread guard should refuse and checks the code, the reason and both ends of
 * the message of the InternalError it throws.
 */
#include "support/foundation/thread_guards.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace halcyx {
namespace test {

void ExpectThreadRefusal(const std::function<void()>& call, const std::string& operation,
                         NeededThread needed) {
  const bool main = needed == NeededThread::kMain;
  const std::string tail =
      main ? "): must be called from the main thread" : "): must be called from a worker thread";
  try {
    call();
    ADD_FAILURE() << operation << ": no exception";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), main ? 64 : 65);
    const std::string& text = e.message();
    // A search that may start only at position 0 is a prefix test; the "(" stops a longer
    // operation name from passing for this one.
    EXPECT_EQ(text.rfind(operation + "(", 0), 0u) << text;
    EXPECT_TRUE(text.size() >= tail.size() &&
                text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
        << text;
  }
}

}  // namespace test
}  // namespace halcyx
