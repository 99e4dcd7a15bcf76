// ScopeExit runs a function when it goes out of scope, however the scope is
// left.
#pragma once

#include <utility>

namespace halcyx {

// ScopeExit runs `fn` from its destructor; `fn` must not throw.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { fn_(); }

 private:
  F fn_;
};

}  // namespace halcyx
