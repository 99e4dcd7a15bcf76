#include "tarnik/cpp/security_code.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "tarnik/cpp/sha256.h"

namespace halcyx {
namespace tarnik {
namespace digits {

namespace {

constexpr uint64_t kGroupModulus = 10000000000ULL;  // ten decimal digits
constexpr size_t kGroups = 4;

uint64_t load_le64(const uint8_t* p) {
  uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

}  // namespace

std::string hash_to_digits(const Hash32& hash, const std::string& label) {
  // Hashing the label first gives a fixed-size prefix, so no choice of label
  // can shift where the hash bytes begin.
  const Hash32 label_hash = sha256::internal_tarnik_only::sha256(ByteSpan(label));
  std::array<uint8_t, 64> joined;
  std::copy(label_hash.begin(), label_hash.end(), joined.begin());
  std::copy(hash.begin(), hash.end(), joined.begin() + 32);
  const Hash32 digest = sha256::internal_tarnik_only::sha256(ByteSpan(joined));

  std::string out;
  out.reserve(kSecurityCodeDigits);
  for (size_t i = 0; i < kGroups; ++i) {
    const uint64_t group = load_le64(digest.data() + 8 * i) % kGroupModulus;
    char text[11];
    std::snprintf(text, sizeof(text), "%010llu", static_cast<unsigned long long>(group));
    out.append(text, 10);
  }
  return out;
}

}  // namespace digits
}  // namespace tarnik
}  // namespace halcyx
