// Faults of the crypto layer that fuzzing found, each kept as the smallest
// input that showed it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace tarnik {
namespace {

// The header check read the version and type bytes of a value shorter than
// its header when the expected whole size was just as short (0 or 1), since
// the size comparison then passed. Each value lies at the very end of its own
// allocation, so the sanitizer build sees any read past it.
TEST(KeyHeaderBounds, ValueShorterThanItsHeaderIsRefusedWhateverTheExpectedSize) {
  struct Case {
    const char* name;
    size_t value_size;
    size_t whole_size;
  } cases[] = {
      {"empty, expected 0", 0, 0},
      {"version byte only, expected 1", 1, 1},
      {"empty, expected 34", 0, 34},
      {"version byte only, expected 34", 1, 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.value_size]);
    if (c.value_size > 0) bytes[0] = keyform::kVersion;
    const ByteSpan value(c.value_size == 0 ? nullptr : bytes.get(), c.value_size);
    try {
      (void)keyform::check_header(value, keyform::kEd25519Public, c.whole_size, "k");
      ADD_FAILURE() << "accepted";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.code(), static_cast<int>(TarnikError::INCORRECT_LENGTH));
      EXPECT_EQ(std::string(e.what()).rfind("k size is " + std::to_string(c.value_size), 0), 0u)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace tarnik
}  // namespace halcyx
