// A check of the thread guards' refusals, for tests of operations that run
// on one kind of thread only.
#pragma once

#include <functional>
#include <string>

namespace halcyx {
namespace test {

// The kind of thread a refused operation asked for.
enum class NeededThread { kMain, kWorker };

// ExpectThreadRefusal runs `call` and expects the guard's InternalError: code
// 1, reason 64 (main thread) or 65 (worker), and a message made of
// `operation`, a source line in parentheses and the guard's tail. The line is
// the check's own, so only the name and the tail are matched.
void ExpectThreadRefusal(const std::function<void()>& call, const std::string& operation,
                         NeededThread needed);

}  // namespace test
}  // namespace halcyx
