// Helpers shared by the protocol tests: hex forms of wire bytes, the exact
// bytes a message feeds to SHA-256 under the canonical hash, an independent
// SHA-256 to check the digest against, fixed keys and signatures with
// recognisable bytes, and checks of the errors the readers throw.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/records.h"
#include "protocol/dizu/dizu.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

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

// Parse reads a message from grouped hex; failing to parse is a test failure.
template <typename Message>
Message Parse(const std::string& hex) {
  Message m;
  EXPECT_TRUE(m.ParseFromString(Unhex(hex))) << hex;
  return m;
}

// Rep repeats the hex of one byte `count` times.
inline std::string Rep(const char* byte_hex, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += byte_hex;
  return out;
}

inline std::string HashHex(const halcyx::tarnik::Hash32& h) {
  return Hex(std::string(h.begin(), h.end()));
}

// Muid makes a meeting user id of the bytes `hex` names.
inline halcyx::MeetingUserID Muid(const std::string& hex) {
  const std::string bytes = Unhex(hex);
  return halcyx::MeetingUserID(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// FixedKey is the signing pair whose seed is 32 x `seed_byte`, so that every
// run signs the same bytes.
inline halcyx::tarnik::signing::KeyPair FixedKey(uint8_t seed_byte) {
  std::array<uint8_t, 32> seed;
  seed.fill(seed_byte);
  return halcyx::tarnik::signing::generate_keypair_from_seed(
      halcyx::tarnik::encryption::symmetric::SecretKey(seed));
}

// SeededKey is the signing pair whose seed counts up from `first`.
inline halcyx::tarnik::signing::KeyPair SeededKey(uint8_t first) {
  halcyx::tarnik::encryption::symmetric::SecretKey seed;
  for (size_t i = 0; i < seed.size(); ++i) seed.mutable_data()[i] = static_cast<uint8_t>(first + i);
  return halcyx::tarnik::signing::generate_keypair_from_seed(seed);
}

// PairOfSeed is the signing pair of the 32-byte seed `seed_hex`.
inline halcyx::tarnik::signing::KeyPair PairOfSeed(const char* seed_hex) {
  const std::string seed = Unhex(seed_hex);
  halcyx::tarnik::encryption::symmetric::SecretKey key;
  std::copy(seed.begin(), seed.end(), key.mutable_data());
  return halcyx::tarnik::signing::generate_keypair_from_seed(key);
}

// KeyOf is the tagged signing public key 01 01 then 32 x `fill`.
inline halcyx::tarnik::signing::PublicKey KeyOf(const char* fill) {
  return halcyx::tarnik::signing::PublicKey::from_bytes(
      halcyx::tarnik::ByteSpan(Unhex("0101" + Rep(fill, 32))));
}

// SigOf is a signature of 64 x `fill`.
inline halcyx::tarnik::signing::DetachedSig SigOf(uint8_t fill) {
  halcyx::tarnik::signing::DetachedSig sig;
  sig.fill(fill);
  return sig;
}

inline std::string SigBytes(const halcyx::tarnik::signing::DetachedSig& sig) {
  return std::string(sig.begin(), sig.end());
}

// VerifiesIndependently checks `sig` with libsodium alone over the message
// the labelled signature is defined on: SHA-256 of the label, then the hash.
inline bool VerifiesIndependently(const std::string& sig,
                                  const halcyx::tarnik::signing::PublicKey& key,
                                  const std::string& label, const std::string& hash) {
  if (sig.size() != crypto_sign_BYTES || hash.size() != 32) return false;
  unsigned char message[64];
  SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), message);
  std::copy(hash.begin(), hash.end(), message + 32);
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()), message,
                                     sizeof(message), key.raw().data()) == 0;
}

// CryptoCode runs `f` and returns the code of the CryptoException it throws,
// or 0 when it throws none.
template <typename F>
int CryptoCode(F f) {
  try {
    f();
  } catch (const halcyx::tarnik::CryptoException& e) {
    return e.code();
  }
  return 0;
}

inline void ExpectCryptoError(const std::function<void()>& f, int code) {
  try {
    f();
    ADD_FAILURE() << "accepted";
  } catch (const halcyx::tarnik::CryptoException& e) {
    EXPECT_EQ(e.code(), code);
  }
}

// ExpectParseError checks that `f` refuses to parse a message of `type`.
inline void ExpectParseError(const std::function<void()>& f, const std::string& type) {
  try {
    f();
    ADD_FAILURE() << "parsed";
  } catch (const halcyx::ProtobufParseException& e) {
    EXPECT_EQ(e.code(), 6001);
    EXPECT_EQ(e.message(), "parsing message error: " + type);
  }
}

inline void ExpectHeartbeatError(const std::function<void()>& f, int reason,
                                 const std::string& detail) {
  try {
    f();
    ADD_FAILURE() << "accepted";
  } catch (const halcyx::HeartbeatException& e) {
    EXPECT_EQ(e.code(), 7001);
    EXPECT_EQ(e.failure_reason(), reason);
    EXPECT_EQ(e.message(), "HeartbeatException: " + detail);
  }
}

// Varint, Tag, Delimited and VarintField write protobuf wire bytes by hand,
// independently of the runtime under test.
inline void Varint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

inline void Tag(std::string* out, int number, int wire_type) {
  Varint(out, static_cast<uint64_t>(number) << 3 | static_cast<uint64_t>(wire_type));
}

inline void Delimited(std::string* out, int number, const std::string& body) {
  Tag(out, number, 2);
  Varint(out, body.size());
  out->append(body);
}
inline void VarintField(std::string* out, int number, uint64_t v) {
  Tag(out, number, 0);
  Varint(out, v);
}

}  // namespace types_test
