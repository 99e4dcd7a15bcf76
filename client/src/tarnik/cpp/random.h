#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halcyx {
namespace tarnik {
namespace random {

// random_bytes fills `length` bytes at `buffer` from libcrypto's generator,
// the one source of every key, seed and nonce of the library.
// A length of 0 returns without touching the generator. Throws
// CryptoException 22 when the generator fails and std::length_error for a
// length above INT32_MAX (nothing is written then).
void random_bytes(uint8_t* buffer, size_t length);
// Fills the vector over its present size.
void random_bytes(std::vector<uint8_t>& buffer);

}  // namespace random
}  // namespace tarnik
}  // namespace halcyx
