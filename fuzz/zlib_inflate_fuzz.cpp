// Compressed values from other participants (chain links and other large
// meeting values): inflate with its output limit, and the deflate-inflate
// round trip of whatever the input is.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/compression.h"
#include "foundation/errors.h"
#include "fuzz_support.h"

namespace {

// Larger outputs are only checked against the limit: compressing megabytes
// again at the highest level would slow every run down.
constexpr size_t kRoundTripLimit = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  try {
    const std::vector<uint8_t> output = halcyx::zlibInflate(input);
    FUZZ_CHECK(output.size() <= halcyx::kMaxInflatedSize, "inflate passed its limit");
    if (output.size() <= kRoundTripLimit) {
      FUZZ_CHECK(halcyx::zlibInflate(halcyx::zlibDeflate(output)) == output,
                 "an inflated value does not survive deflate and inflate");
    }
  } catch (const halcyx::CompressionException& e) {
    FUZZ_CHECK(e.code() == 2, "zlibInflate: unexpected code");
  }

  FUZZ_CHECK(halcyx::zlibInflate(halcyx::zlibDeflate(input)) == input,
             "the input does not survive deflate and inflate");
  return 0;
}
