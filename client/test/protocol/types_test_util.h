// Helpers shared by the schema tests: hex forms of wire bytes, the exact bytes
// a message feeds to SHA-256 under the canonical hash, and an independent
// SHA-256 to check the digest against.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <string>

#include "protocol/dizu/dizu.h"

namespace types_test {

inline std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Unhex reads lower- or upper-case hex; blanks are skipped so that vectors can
// be written in groups.
inline std::string Unhex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit in test vector");
  };
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int n = nibble(c);
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<char>(high * 16 + n));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex length in test vector");
  return out;
}

// Compact removes the blanks of a grouped hex vector.
inline std::string Compact(const std::string& hex) { return Hex(Unhex(hex)); }

// Encoding returns, as hex, exactly the bytes the message's canonical hash
// feeds to SHA-256.
template <typename Message>
std::string Encoding(const Message& m) {
  std::string captured;
  dizu::DizuHasher h;
  h.CaptureInto(&captured);
  m.DizuHashInner(h);
  h.Final();
  return Hex(captured);
}

inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return Hex(std::string(reinterpret_cast<const char*>(out), sizeof(out)));
}

template <typename Message>
std::string DigestHex(const Message& m) {
  const auto d = dizu::DizuHash(m);
  return Hex(std::string(d.begin(), d.end()));
}

// ExpectDizu checks the captured encoding against `hex` and the digest against
// an independent SHA-256 of those bytes.
template <typename Message>
void ExpectDizu(const Message& m, const std::string& hex) {
  const std::string expected = Compact(hex);
  EXPECT_EQ(Encoding(m), expected);
  EXPECT_EQ(DigestHex(m), Sha256Hex(Unhex(expected)));
}

template <typename Message>
std::string Wire(const Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return Hex(out);
}

}  // namespace types_test
