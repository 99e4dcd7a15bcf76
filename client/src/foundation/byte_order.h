// Conversions between host order and network (big-endian) order. The
// library targets little-endian hosts, so each is a plain byte reversal.
#pragma once

#include <cstdint>

namespace halcyx {

inline uint16_t hxhtons(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint16_t hxntohs(uint16_t v) { return hxhtons(v); }

inline uint32_t hxhtonl(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
inline uint32_t hxntohl(uint32_t v) { return hxhtonl(v); }

inline uint64_t hton64(uint64_t v) {
  return (static_cast<uint64_t>(hxhtonl(static_cast<uint32_t>(v))) << 32) |
         hxhtonl(static_cast<uint32_t>(v >> 32));
}

}  // namespace halcyx
