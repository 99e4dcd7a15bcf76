// Bytes as the value of a protobuf `bytes` field.
#pragma once

#include <string>

#include "tarnik/cpp/span.h"

namespace halcyx {
namespace proto_field {

inline std::string AsString(tarnik::ByteSpan bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace proto_field
}  // namespace halcyx
