#pragma once

#include <cstdint>
#include <string>

#include "protocol/halcyxd/v1/types.pb.h"

namespace halcyx {

// SemVer is the library's three-part version number.
struct SemVer {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  // printf gives the three numbers in decimal joined by dots, e.g. "1.17.0".
  std::string printf() const;

  // Export returns the message that key-server requests and telemetry events
  // carry, with all three required parts set (also when 0).
  halcyxd::v1::SemVer Export() const;
};

// g_semversion is this library's version.
extern const SemVer g_semversion;

}  // namespace halcyx
