// A small non-cryptographic random-number generator for log trace
// identifiers. Never use it for keys, nonces or anything an attacker must
// not predict.
#pragma once

#include <cstdint>

namespace halcyx {

// InsecureRand steps the process-wide generator and returns its new state,
// a value from 1 to 2^31-2. Safe from any thread.
uint32_t InsecureRand();

// InsecureRand(n) steps the generator and returns a value from 1 to n.
// `n` must be at least 1; 0 is treated as 1 rather than dividing by zero.
uint32_t InsecureRand(uint32_t n);

// InsecureRandSeed replaces the generator's state with `seed` mod 2^31-1
// (1 when that is 0). The library seeds itself from the operating system on
// first use; this exists so tests can check the sequence.
void InsecureRandSeed(uint32_t seed);

}  // namespace halcyx
