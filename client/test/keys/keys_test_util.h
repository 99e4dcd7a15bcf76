// Small helpers shared by the key-type tests. Secret bytes are compared with
// EXPECT_TRUE(a == b), never EXPECT_EQ, so that a failure does not print them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "keys/device_key.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace keys_test {

// ExpectCrypto runs `fn` and checks that it throws CryptoException `code`
// whose text contains `text` (when not empty).
template <typename Fn>
void ExpectCrypto(Fn&& fn, int code, const std::string& text = "") {
  try {
    fn();
    ADD_FAILURE() << "no exception; expected CryptoException " << code;
  } catch (const tarnik::CryptoException& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    if (!text.empty()) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

// ExpectInternal runs `fn` and checks that it throws `Error` with `code`,
// `reason` and exactly `message`, and the text "code: message".
template <typename Error, typename Fn>
void ExpectInternal(Fn&& fn, int code, int reason, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.reason(), reason);
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(std::string(e.what()), std::to_string(code) + ": " + message);
  }
}

inline std::vector<uint8_t> ToVector(tarnik::ByteSpan bytes) { return bytes.to_vector(); }

inline std::string ToString(tarnik::ByteSpan bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline tarnik::ByteSpan TextBytes(const std::string& text) { return tarnik::ByteSpan(text); }

// ExpectSameKeys checks that two device keys hold the same four keys; a
// mismatch prints the public keys only.
inline void ExpectSameKeys(const DeviceKey& a, const DeviceKey& b) {
  EXPECT_EQ(a.GetSigningKeyPair().GetKeyPair(), b.GetSigningKeyPair().GetKeyPair());
  EXPECT_EQ(a.GetEncryptionKeyPair().GetKeyPair(), b.GetEncryptionKeyPair().GetKeyPair());
}

}  // namespace keys_test
}  // namespace halcyx
