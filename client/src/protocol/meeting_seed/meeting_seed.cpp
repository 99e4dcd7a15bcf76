/*
 * Turns a meeting seed and its generation into protobuf bytes and back. Both seed functions pass
 * the secret through a protobuf message, which does not wipe its strings, so each sets up a
 * SeedGuard before the seed enters the message. The generation record holds no secret and uses
 * plain strings. Its reader falls back to 0 on bad input, where the seed reader throws.
 */
#include "protocol/meeting_seed/meeting_seed.h"

#include <limits>
#include <string>

#include "foundation/errors.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/proto_field.h"

namespace halcyx {
namespace meeting_seed {

namespace {

// SeedGuard wipes the seed held by a message when it goes out of scope, on
// the failure paths too.
class SeedGuard {
 public:
  explicit SeedGuard(client::MeetingSeed* m) : m_(m) {}
  // mutable_seed hands over the message's own string rather than a copy, so the bytes wiped are
  // the ones the message holds.
  ~SeedGuard() { tarnik::wipe_string(m_->mutable_seed()); }
  SeedGuard(const SeedGuard&) = delete;
  SeedGuard& operator=(const SeedGuard&) = delete;

 private:
  client::MeetingSeed* m_;
};

}  // namespace

SeedPlaintext SerializeMeetingSeed(const tarnik::encryption::symmetric::SecretKey& seed,
                                   uint32_t generation, bool switch_immediately) {
  client::MeetingSeed message;
  // Locals are destroyed in reverse order, so the guard wipes while the message is still alive,
  // and after the returned buffer has been built.
  SeedGuard guard(&message);
  message.set_seed(reinterpret_cast<const char*>(seed.data()), seed.size());
  message.set_generation(generation);
  message.set_switch_immediately(switch_immediately);
  return proto_field::SerializeSecret(message);
}

OpenedSeed ReadMeetingSeed(tarnik::ByteSpan plaintext) {
  client::MeetingSeed message;
  SeedGuard guard(&message);
  // The parser takes an int size; anything larger cannot be a seed record.
  if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !message.ParseFromArray(plaintext.data(), static_cast<int>(plaintext.size()))) {
    throw ProtobufParseException(message.GetTypeName());
  }
  OpenedSeed out;
  // A seed of the wrong length throws here, so the caller never gets a partly filled OpenedSeed.
  out.seed =
      tarnik::encryption::symmetric::SecretKey::from_bytes(message.seed(), "MeetingSeed.seed");
  out.generation = message.generation();
  out.switch_immediately = message.switch_immediately();
  return out;
}

std::string SerializeSeedMetadata(uint32_t generation) {
  client::MeetingSeedMetadata metadata;
  metadata.set_generation(generation);
  std::string out;
  if (!metadata.SerializeToString(&out)) {
    throw ClientException(1, "SerializeToString failed", error_reason::kProtobufSerialize);
  }
  return out;
}

uint32_t ReadSeedGeneration(const std::optional<std::string>& value) {
  if (!value) return 0;
  client::MeetingSeedMetadata metadata;
  // Unreadable bytes, a missing value and a recorded generation 0 all look the same to the caller.
  if (!metadata.ParseFromString(*value)) return 0;
  return metadata.generation();
}

}  // namespace meeting_seed
}  // namespace halcyx
