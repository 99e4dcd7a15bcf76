// Reference computations straight from libcrypto, for tests that check the
// library's results against a derivation it had no part in.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halcyx {
namespace test {

// Base64Standard is the padded standard-alphabet text of `bytes`.
inline std::string Base64Standard(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::vector<uint8_t> Sha256Of(const std::string& bytes) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

inline std::vector<uint8_t> HmacSha256Of(const std::vector<uint8_t>& key,
                                         const std::vector<uint8_t>& message) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       out.data(), &len);
  out.resize(len);
  return out;
}

// HkdfSha256Of is RFC 5869 HKDF-SHA256 with a 32-byte output, written out as
// its two HMAC steps: extract with `salt` as the key, then the first expand
// block over `info` || 0x01.
inline std::vector<uint8_t> HkdfSha256Of(const std::vector<uint8_t>& ikm,
                                         const std::vector<uint8_t>& salt,
                                         const std::string& info) {
  const std::vector<uint8_t> prk = HmacSha256Of(salt, ikm);
  std::vector<uint8_t> block(info.begin(), info.end());
  block.push_back(0x01);
  return HmacSha256Of(prk, block);
}

}  // namespace test
}  // namespace halcyx
