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

// forget_cached_keys retires every key that the per-thread cipher caches
// hold. A thread keeps the keyed contexts of the last few keys it used, so
// that a stream under one key pays for the key schedule once; call this when
// keys go out of use (a rekey, the end of a meeting) so that their schedules
// do not stay behind. The calling thread's contexts are freed and wiped at
// once; every other thread frees and wipes its own at the start of its next
// encrypt or decrypt, whatever key that call uses. A thread that never calls
// again keeps them until it ends. Any thread may call this at any time; the
// next frame under a key still in use is keyed afresh.
void forget_cached_keys() noexcept;

}  // namespace aesgcm
}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
