/*
 * Defines the library version and its two renderings, dotted text and protobuf message; 1.17.0
 * exports its patch 0 explicitly.
 */
#include "protocol/types/semver.h"

namespace halcyx {

const SemVer g_semversion{1, 17, 0};

std::string SemVer::printf() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

halcyxd::v1::SemVer SemVer::Export() const {
  halcyxd::v1::SemVer out;
  out.set_major(major);
  out.set_minor(minor);
  out.set_patch(patch);
  return out;
}

}  // namespace halcyx
