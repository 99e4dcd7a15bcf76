// How a meeting's full rekeys are asked for.
#pragma once

#include <memory>

#include "foundation/context.h"
#include "foundation/errors.h"

namespace halcyx {

// IRekeyer is what the rekey controller drives: the meeting. The
// declaration order of the virtual operations is the order of their slots.
class IRekeyer {
 public:
  virtual ~IRekeyer();
  // Rekey performs one full rekey; it may throw, and is then retried.
  virtual void Rekey(const std::shared_ptr<Context>& ctx) = 0;
  // OnHalcyxError hands an error to the host.
  virtual void OnHalcyxError(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) = 0;
};

}  // namespace halcyx
