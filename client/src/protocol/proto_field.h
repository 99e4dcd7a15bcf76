// Bytes as the value of a protobuf `bytes` field, and messages that hold
// secrets serialised into a wiping buffer.
#pragma once

#include <string>

#include "foundation/errors.h"
#include "tarnik/cpp/secret_buffer.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace proto_field {

inline std::string AsString(tarnik::ByteSpan bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// SerializeSecret serialises a message that holds secrets straight into a
// SecretBuffer, so that no plain copy of them is left behind. A failure of the
// protobuf runtime throws ClientException 1 "SerializeToString failed".
template <typename Message>
tarnik::SecretBuffer SerializeSecret(const Message& message) {
  tarnik::SecretBuffer out(message.ByteSizeLong());
  if (!message.SerializeToArray(out.data(), tarnik::checked_int(out.size()))) {
    throw ClientException(1, "SerializeToString failed", error_reason::kProtobufSerialize);
  }
  return out;
}

}  // namespace proto_field
}  // namespace halcyx
