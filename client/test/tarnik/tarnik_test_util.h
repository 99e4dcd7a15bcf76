// Small helpers shared by the crypto-layer tests: the code of a thrown
// CryptoException, fixed-size byte arrays from hex, counting byte sequences
// and an independent SHA-256.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/span.h"
#include "tarnik/vector_file.h"

namespace halcyx {
namespace tarnik {
namespace testdata {

// CodeOf runs `f` and returns the code of the CryptoException it throws, 0
// when it returns normally. Any other exception escapes and fails the test.
template <typename F>
int32_t CodeOf(F&& f) {
  try {
    f();
  } catch (const CryptoException& e) {
    return e.code();
  }
  return 0;
}

// Fixed reads `text` as exactly N bytes; another length fails the test.
template <size_t N>
std::array<uint8_t, N> Fixed(const std::string& text) {
  const auto bytes = FromHex(text);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy(bytes.begin(), bytes.begin() + std::min(N, bytes.size()), out.begin());
  return out;
}

// Sequence returns `n` bytes counting up from `first`.
inline std::vector<uint8_t> Sequence(uint8_t first, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// Sha256 digests with libcrypto directly, not through the code under test.
inline Hash32 Sha256(const std::vector<uint8_t>& data) {
  Hash32 out{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr), 1);
  return out;
}

}  // namespace testdata
}  // namespace tarnik
}  // namespace halcyx
