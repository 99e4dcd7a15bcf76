// A guard for the stretches of the list's worker that wait on the host
// without the runner mutex.
#pragma once

#include <mutex>

namespace halcyx {
namespace lpl {

// Relock releases the runner mutex held by `lock` and takes it back on every
// way out of the scope, exceptions included.
class Relock {
 public:
  explicit Relock(std::unique_lock<std::mutex>& lock) : lock_(lock) { lock_.unlock(); }
  ~Relock() { lock_.lock(); }
  Relock(const Relock&) = delete;
  Relock& operator=(const Relock&) = delete;

 private:
  std::unique_lock<std::mutex>& lock_;
};

}  // namespace lpl
}  // namespace halcyx
