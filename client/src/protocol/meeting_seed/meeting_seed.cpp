#include "protocol/meeting_seed/meeting_seed.h"

#include <openssl/crypto.h>

#include <limits>
#include <ostream>
#include <string>

#include "foundation/errors.h"
#include "protocol/client/client-types.pb.h"

namespace halcyx {
namespace meeting_seed {

namespace {

void Wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
}

// SeedGuard wipes the seed held by a message when it goes out of scope, on
// the failure paths too.
class SeedGuard {
 public:
  explicit SeedGuard(client::MeetingSeed* m) : m_(m) {}
  ~SeedGuard() { Wipe(m_->mutable_seed()); }
  SeedGuard(const SeedGuard&) = delete;
  SeedGuard& operator=(const SeedGuard&) = delete;

 private:
  client::MeetingSeed* m_;
};

}  // namespace

SeedPlaintext::SeedPlaintext(SeedPlaintext&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SeedPlaintext& SeedPlaintext::operator=(SeedPlaintext&& other) noexcept {
  if (this != &other) {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SeedPlaintext::~SeedPlaintext() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::ostream& operator<<(std::ostream& os, const SeedPlaintext&) {
  return os << "SeedPlaintext(redacted)";
}

SeedPlaintext SerializeMeetingSeed(const tarnik::encryption::symmetric::SecretKey& seed,
                                   uint32_t generation, bool switch_immediately) {
  client::MeetingSeed message;
  SeedGuard guard(&message);
  message.set_seed(reinterpret_cast<const char*>(seed.data()), seed.size());
  message.set_generation(generation);
  message.set_switch_immediately(switch_immediately);
  // Serialised straight into the vector so that no other copy of the seed is
  // left behind in a temporary string.
  std::vector<uint8_t> bytes(message.ByteSizeLong());
  if (!message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    throw ClientException(1, "SerializeToString failed", error_reason::kProtobufSerialize);
  }
  return SeedPlaintext(std::move(bytes));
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
  if (!metadata.ParseFromString(*value)) return 0;
  return metadata.generation();
}

}  // namespace meeting_seed
}  // namespace halcyx
