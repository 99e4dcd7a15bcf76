/*
 * Converts through localtime_r into storage the caller owns, so concurrent calls share no result
 * buffer.
 */
#include "foundation/local_time.h"

namespace halcyx {

std::unique_ptr<struct tm> hxlocalTime(const time_t* t) {
  auto out = std::make_unique<struct tm>();
  if (localtime_r(t, out.get()) == nullptr) return nullptr;
  return out;
}

}  // namespace halcyx
