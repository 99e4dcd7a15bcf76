#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halcyx {
namespace tarnik {
namespace random {

// random_bytes fills `length` bytes at `buffer` from libcrypto's generator.
// A length of 0 returns without touching the generator. Throws
// CryptoException 22 when the generator fails and std::length_error for a
// length above INT32_MAX (nothing is written then).
void random_bytes(uint8_t* buffer, size_t length);
// Fills the vector over its present size.
void random_bytes(std::vector<uint8_t>& buffer);

namespace testing {
// The generator's contract is RAND_bytes's: return 1 on success.
using Generator = int (*)(unsigned char* buffer, int length);
// set_generator makes random_bytes draw from `generator` (nullptr restores
// libcrypto's) and returns the one it replaces. Only tests call this; it lets
// them see a failing generator and count calls.
Generator set_generator(Generator generator) noexcept;
}  // namespace testing

}  // namespace random
}  // namespace tarnik
}  // namespace halcyx
