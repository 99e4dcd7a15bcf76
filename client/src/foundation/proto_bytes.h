// Conversions between byte vectors, protobuf `bytes` fields (byte strings)
// and 32-byte hashes, and message serialisation with the library's error.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/hex.h"

namespace halcyx {

// protoSerializeToString serialises any generated message. A failure of the
// protobuf runtime throws ClientException code 1 "SerializeToString failed".
template <typename Message>
std::string protoSerializeToString(const Message& message) {
  std::string out;
  if (!message.SerializeToString(&out)) {
    throw ClientException(1, "SerializeToString failed", error_reason::kProtobufSerialize);
  }
  return out;
}

// protoParseFromString parses `bytes` as a `Message`. Bytes that do not
// parse throw ProtobufParseException 6001 "parsing message error: " and the
// message's full type name ("client.LPLHeartbeat").
template <typename Message>
Message protoParseFromString(const std::string& bytes) {
  Message message;
  if (!message.ParseFromString(bytes)) throw ProtobufParseException(message.GetTypeName());
  return message;
}

// EncodeForExternal gives the lower-case hex of the serialised message.
template <typename Message>
std::string EncodeForExternal(const Message& message) {
  return hexEncode(protoSerializeToString(message));
}

std::vector<uint8_t> protoBytesToBytes(const std::string& bytes);
std::string bytesToProtoBytes(const std::vector<uint8_t>& bytes);
std::string hashToProtoBytes(const std::array<uint8_t, 32>& hash);

// protoBytesToHash copies a 32-byte field into a hash. Any other length
// throws InternalError code 1 naming the length.
std::array<uint8_t, 32> protoBytesToHash(const std::string& bytes);

}  // namespace halcyx
