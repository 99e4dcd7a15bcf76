#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {

// Sealing is XChaCha20-Poly1305 (IETF) in detached mode. The associated data
// of every seal is SHA-256(context) followed by a 32-byte associated value, so
// the opener must know key, context and value; nonce and tag travel with the
// sealed bytes.
constexpr size_t kTagSize = 16;
constexpr size_t kNonceSize = 24;
constexpr size_t kSealHeaderSize = kTagSize + kNonceSize;  // tag, then nonce
constexpr size_t kBindingSize = 32;                        // R and B of the bound form
// Plain sealed form: tag (16) | nonce (24) | ciphertext (n).
constexpr size_t kPlainOverhead = kSealHeaderSize;
// Bound sealed form: ciphertext of plaintext || R (n + 32) | tag (16) |
// nonce (24) | commitment B (32).
constexpr size_t kBoundOverhead = kBindingSize + kSealHeaderSize + kBindingSize;

using AssociatedValue = std::array<uint8_t, 32>;
using SealHeader = std::array<uint8_t, kSealHeaderSize>;

// encrypt seals `plaintext` under `key`, `context` and `associated` with a
// fresh random nonce; the result is n + 40 bytes. Throws CryptoException 22
// when the random source fails, 5 when encryption fails, 1 when libsodium
// fails to start, 2 to 4 when libcrypto refuses to start.
std::vector<uint8_t> encrypt(const SecretKey& key, std::string_view context,
                             const AssociatedValue& associated, ByteSpan plaintext);

// SealRun seals a run of values under one context, as a rekey seals a seed
// for every participant: the context's hash is worked out once, and the
// nonces are drawn from the random source up to 64 at a time instead of one
// call per seal. Every seal is what encrypt makes (same layout, same
// associated data, a fresh random nonce used once); the nonces not used are
// wiped when the run ends. A run is used by one thread at a time.
class SealRun {
 public:
  static constexpr size_t kMaxBatch = 64;

  // SealRun expects about `expected` seals (at least one is assumed), which
  // sizes the first draw. Throws as the context's hash fails.
  SealRun(std::string_view context, size_t expected);
  ~SealRun();
  SealRun(const SealRun&) = delete;
  SealRun& operator=(const SealRun&) = delete;

  // encrypt seals `plaintext` under `key` and `associated`, and fails as the
  // free encrypt does; a failed seal still uses up its nonce.
  std::vector<uint8_t> encrypt(const SecretKey& key, const AssociatedValue& associated,
                               ByteSpan plaintext);

 private:
  void refill();

  Hash32 context_hash_;
  size_t batch_;
  std::array<uint8_t, kMaxBatch * kNonceSize> nonces_{};
  size_t next_ = 0;  // of the nonces drawn, the first not handed out
  size_t drawn_ = 0;
};

// decrypt opens a plain sealed value and returns the plaintext. Throws
// CryptoException 19 when `sealed` is shorter than 40 bytes (nothing is
// decrypted then), 6 when authentication fails: wrong key, context or
// associated value, or damaged bytes. No plaintext is returned on failure.
std::vector<uint8_t> decrypt(const SecretKey& key, std::string_view context,
                             const AssociatedValue& associated, ByteSpan sealed);

// encrypt_with_bound_key seals `plaintext` followed by a fresh random 32-byte
// secret R, with the commitment B = HMAC-SHA256(R, associated ||
// SHA-256(plaintext)) as associated value, and appends B: n + 104 bytes.
// Throws CryptoException 19 when n + 104 would overflow, 56 when HMAC fails,
// and as encrypt otherwise.
std::vector<uint8_t> encrypt_with_bound_key(const SecretKey& key, std::string_view context,
                                            const AssociatedValue& associated, ByteSpan plaintext);

// decrypt_with_bound_key opens a bound sealed value and returns the
// plaintext. Throws CryptoException 19 when `sealed` is shorter than 104
// bytes, 6 when authentication fails (wrong key or context, damaged bytes, a
// swapped commitment), 20 when the commitment does not match the opened
// plaintext and `associated` (a wrong associated value). The opened bytes are
// wiped on every failure.
std::vector<uint8_t> decrypt_with_bound_key(const SecretKey& key, std::string_view context,
                                            const AssociatedValue& associated, ByteSpan sealed);

// The implementations of the bound form.
std::vector<uint8_t> tarnik_encrypt_with_bound_key(const SecretKey& key, std::string_view context,
                                                   const AssociatedValue& associated,
                                                   ByteSpan plaintext);
std::vector<uint8_t> tarnik_decrypt_with_bound_key(const SecretKey& key, std::string_view context,
                                                   const AssociatedValue& associated,
                                                   ByteSpan sealed);

// tarnik_encrypt_in_place encrypts `data` in place under a fresh nonce and
// returns the seal header (tag, then nonce). `key` must be 32 bytes, else
// CryptoException 31. Fails as encrypt otherwise.
SealHeader tarnik_encrypt_in_place(MutableByteSpan data, const AssociatedValue& associated,
                                   std::string_view context, ByteSpan key);

// tarnik_decrypt_in_place opens `data` in place with the tag and nonce of
// `header`. Throws CryptoException 31 when `associated` or `key` is not 32
// bytes or `header` not 40, 6 when authentication fails; `data` is then zeroed.
void tarnik_decrypt_in_place(MutableByteSpan data, ByteSpan associated, std::string_view context,
                             ByteSpan key, ByteSpan header);

namespace lowlevel {

// xchacha20poly1305_encrypt_in_place encrypts `data` in place and returns the
// 16-byte tag. Throws CryptoException 31 when `key` is not 32 bytes or `nonce`
// not 24, 5 when encryption fails, 1 when libsodium fails to start.
std::array<uint8_t, kTagSize> xchacha20poly1305_encrypt_in_place(MutableByteSpan data,
                                                                 ByteSpan associated_data,
                                                                 ByteSpan key, ByteSpan nonce);
// xchacha20poly1305_decrypt_in_place checks `tag` and decrypts `data` in
// place. Throws CryptoException 31 when `key`, `nonce` or `tag` has the wrong
// length, 6 when the tag does not verify (`data` is then zeroed), 1 when
// libsodium fails to start.
void xchacha20poly1305_decrypt_in_place(MutableByteSpan data, ByteSpan associated_data,
                                        ByteSpan key, ByteSpan nonce, ByteSpan tag);

}  // namespace lowlevel
}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
