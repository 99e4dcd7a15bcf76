// Set-up options for tests that care only about the two flags that choose
// a user's records.
#pragma once

#include "foundation/records.h"

namespace halcyx {
namespace test {

// FlagOptions returns default options with the anonymous and ephemeral
// flags set as given.
inline InitUserPersistentAuthOptions FlagOptions(bool is_anonymous, bool is_ephemeral) {
  InitUserPersistentAuthOptions options;
  options.is_anonymous = is_anonymous;
  options.is_ephemeral = is_ephemeral;
  return options;
}

}  // namespace test
}  // namespace halcyx
