/*
 * Copies bytes one for one between strings, vectors and 32-byte hashes; the iterator ranges carry
 * the length, so zero bytes inside are kept.
 */
#include "foundation/proto_bytes.h"

#include <algorithm>

namespace halcyx {

std::vector<uint8_t> protoBytesToBytes(const std::string& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string bytesToProtoBytes(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string hashToProtoBytes(const std::array<uint8_t, 32>& hash) {
  return std::string(hash.begin(), hash.end());
}

std::array<uint8_t, 32> protoBytesToHash(const std::string& bytes) {
  std::array<uint8_t, 32> hash{};
  // Checked before the copy because std::copy has no bound on its target: 33 bytes would write
  // past the array, and 31 would leave a zero last byte.
  if (bytes.size() != hash.size()) {
    throw InternalError(1,
                        "protoBytesToHash: unexpected input length " +
                            std::to_string(bytes.size()) +
                            " expected: " + std::to_string(hash.size()),
                        error_reason::kHashLength);
  }
  std::copy(bytes.begin(), bytes.end(), hash.begin());
  return hash;
}

}  // namespace halcyx
