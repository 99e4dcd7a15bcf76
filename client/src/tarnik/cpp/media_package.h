#pragma once

// Media packages: one AES-256-GCM sealed frame with a small self-describing
// header. With H the width of the length field (1, 2 or 4), A the length of
// the additional data and n the ciphertext length, a package is
//
//   [0, H)                 n, big-endian
//   H                      IV length, always 12 when written
//   [H + 1, H + 13)        IV
//   H + 13                 A (0 to 255); 4 in the end-to-end form
//   [H + 14, H + 14 + A)   additional data; end-to-end form: the key
//                          generation, 32-bit big-endian
//   n bytes                ciphertext
//   16 bytes               GCM tag
//
// so H + 30 + A + n bytes, H + 34 + n in the end-to-end form. Packages cross
// between clients: every byte of this layout is fixed.
//
// Readers locate fields through the IV-length and A bytes, so they accept an
// IV length other than 12 for locating; the cipher always takes the 12 bytes
// that start the IV field.
//
// The pointer forms do not know the output's capacity: the caller provides at
// least ciphertext_size_estimate_e2ee (or the non-end-to-end estimate) bytes
// to a writer and plaintext_size_estimate bytes to a reader. The span and
// vector forms know it and check it before writing.
//
// Every operation is stateless from the caller's view and may run on any
// number of threads at once.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnik/cpp/aesgcm.h"
#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {
namespace aesgcm {

// AADHeader is the type byte of an entry of non-end-to-end additional data;
// the type fixes the length of the body that follows it. Type bytes of 3 or
// more are malformed.
enum class AADHeader : uint8_t {
  NoBody = 0,  // body of 0 bytes
  Body64 = 1,  // body of 64 bytes
  Body32 = 2,  // body of 32 bytes
};

// ciphertext_size_estimate_e2ee returns H + n + 50, 16 bytes more than the
// end-to-end package of an n-byte plaintext. Throws CryptoException 41 when
// `length_field_size` is not 1, 2 or 4, 43 when the sum does not fit size_t.
size_t ciphertext_size_estimate_e2ee(size_t length_field_size, size_t plaintext_len);

// ciphertext_size_estimate_for_non_e2ee returns H + n + A + 46, 16 bytes more
// than the package. Fails as ciphertext_size_estimate_e2ee.
size_t ciphertext_size_estimate_for_non_e2ee(size_t length_field_size, size_t plaintext_len,
                                             uint8_t aad_len);

// plaintext_size_estimate returns the plaintext length of `package` as its
// IV-length and A bytes give it. Throws 41 for a bad H, 40 when the package
// is too short for its header, IV, additional data and tag.
size_t plaintext_size_estimate(size_t length_field_size, const uint8_t* package,
                               size_t package_len);

// encrypt_and_package_e2ee seals `plaintext` under `key` and `iv` with the
// 4-byte big-endian `generation` as additional data and writes the package at
// `out`, its length in `*out_len`. Throws 41 for a bad H, 40 when n does not
// fit the length field (after encryption), 5 or 9 from the cipher; `*out_len`
// is then untouched and the buffer may be partly written.
void encrypt_and_package_e2ee(size_t length_field_size, uint8_t* out, size_t* out_len,
                              const uint8_t* plaintext, size_t plaintext_len, const SecretKey& key,
                              const InitializationVector& iv, uint32_t generation);

// The same into `out`, whose size is its capacity: a package longer than
// `out` throws 43 before anything is written.
void encrypt_and_package_e2ee(size_t length_field_size, MutableByteSpan out, size_t* out_len,
                              ByteSpan plaintext, const SecretKey& key,
                              const InitializationVector& iv, uint32_t generation);

// The vector form leaves exactly the package in `out`.
void encrypt_and_package_e2ee(size_t length_field_size, std::vector<uint8_t>& out,
                              const std::vector<uint8_t>& plaintext, const SecretKey& key,
                              const InitializationVector& iv, uint32_t generation);

// encrypt_and_package_with_aad is the writer with caller-given additional
// data. Fails as encrypt_and_package_e2ee, and with 43 when `aad` is 256
// bytes or longer (nothing is written then).
void encrypt_and_package_with_aad(size_t length_field_size, uint8_t* out, size_t* out_len,
                                  const uint8_t* plaintext, size_t plaintext_len,
                                  const SecretKey& key, const InitializationVector& iv,
                                  ByteSpan aad);
void encrypt_and_package_with_aad(size_t length_field_size, MutableByteSpan out, size_t* out_len,
                                  ByteSpan plaintext, const SecretKey& key,
                                  const InitializationVector& iv, ByteSpan aad);

// get_generation reads the key generation from the first 4 bytes of the
// additional data, before decryption, so that the reader can pick the key; the
// decryption that follows authenticates it. Throws 41 for a bad H, 40 when
// the package is too short to hold the additional data and one byte more, or
// the additional data is shorter than 4 bytes.
uint32_t get_generation(size_t length_field_size, const uint8_t* package, size_t package_len);
uint32_t get_generation(size_t length_field_size, const std::vector<uint8_t>& package);

// get_iv returns a copy of the IV field, as long as its length byte says.
// Throws 41 for a bad H, 40 when the field does not lie within the package.
std::vector<uint8_t> get_iv(size_t length_field_size, const uint8_t* package, size_t package_len);

// get_aad_non_e2ee returns a view into `package` of the body of the first
// additional-data entry of type `type`, or an empty view when there is none.
// Throws 41 for a bad H, 40 when the additional data cannot be located (as in
// get_generation), holds a type byte of 3 or more, or an entry runs past it.
ByteSpan get_aad_non_e2ee(size_t length_field_size, const uint8_t* package, size_t package_len,
                          AADHeader type);

// decrypt_package opens `package` under `key`, writes the plaintext at `out`
// and its length in `*out_len`. Throws 41 for a bad H, 40 when a length byte
// points outside the package or the package does not end exactly after the
// tag, 6 when the tag does not verify. On failure `*out_len` is untouched and
// every byte the decryption wrote at `out` is wiped, so no unauthenticated
// plaintext stays behind.
void decrypt_package(size_t length_field_size, uint8_t* out, size_t* out_len,
                     const uint8_t* package, size_t package_len, const SecretKey& key);

// The same into `out`, whose size is its capacity: a plaintext longer than
// `out` throws 43 before anything is written. On any failure the whole of
// `out` is wiped.
void decrypt_package(size_t length_field_size, MutableByteSpan out, size_t* out_len,
                     ByteSpan package, const SecretKey& key);

// The vector form leaves exactly the plaintext in `out`; on failure `out` is
// wiped and emptied.
void decrypt_package(size_t length_field_size, std::vector<uint8_t>& out,
                     const std::vector<uint8_t>& package, const SecretKey& key);

}  // namespace aesgcm
}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
