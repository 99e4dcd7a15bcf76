#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {
namespace aesgcm {

// InitializationVector is the 96-bit GCM nonce of one frame. The media layer
// chooses it; the package carries it unchanged.
using InitializationVector = std::array<uint8_t, 12>;

// Tag is the 128-bit GCM authentication tag.
using Tag = std::array<uint8_t, 16>;

namespace lowlevel {

// encrypt runs AES-256-GCM over `plaintext` with `aad` as additional data,
// writes plaintext.size() ciphertext bytes at `out` (which may equal the
// plaintext's start), stores that length in `*out_len` and returns the tag.
// Throws CryptoException 5 when an input is 2^31 bytes or longer or a
// libcrypto step fails, 9 when the cipher context cannot be made or keyed;
// `*out_len` is then untouched. A null `out` with a nonempty plaintext, or a
// null `out_len`, is a std::logic_error.
Tag encrypt(uint8_t* out, size_t* out_len, ByteSpan plaintext, ByteSpan aad, const SecretKey& key,
            const InitializationVector& iv);

// decrypt opens `ciphertext` with the first 12 bytes of `iv`, `aad` and the
// 16 bytes at `tag`, writes the plaintext at `out` and its length in
// `*out_len`. Throws CryptoException 6 when the tag does not verify or a
// decryption step fails, 42 when the IV length cannot be set, 9 when the
// cipher context cannot be made or keyed; the bytes written at `out` are then
// wiped and `*out_len` is untouched. Lengths above INT32_MAX raise
// std::length_error; an `iv` shorter than 12 bytes, a null `tag`, `out_len`
// or (for a nonempty ciphertext) `out` is a std::logic_error.
void decrypt(uint8_t* out, size_t* out_len, ByteSpan ciphertext, ByteSpan iv, ByteSpan aad,
             const SecretKey& key, const uint8_t* tag);

}  // namespace lowlevel

namespace testing {

// CipherCacheStats counts, for the calling thread, how often a cipher context
// had to be keyed (a key not in the thread's cache) and how often a cached one
// was reused. Tests read it to see that a stream under one key pays for the
// key schedule once.
struct CipherCacheStats {
  uint64_t keyings = 0;
  uint64_t reuses = 0;
};
CipherCacheStats cipher_cache_stats() noexcept;

// clear_cipher_cache frees and wipes the calling thread's cached contexts, as
// thread exit does.
void clear_cipher_cache() noexcept;

}  // namespace testing

}  // namespace aesgcm
}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
