#include "protocol/local_records/device_secret_storage.h"

#include <ostream>

#include "foundation/errors.h"
#include "protocol/client/client-types.pb.h"

namespace halcyx {
namespace local_records {

namespace {

// StorageRecord is the wire record with its key bytes wiped on every way out.
struct StorageRecord {
  client::DeviceSecretStorage message;
  ~StorageRecord() {
    if (message.has_device_key()) WipeString(message.mutable_device_key());
  }
};

// SerializeWiped serialises a message holding private keys straight into
// SecretBytes, so no unwiped copy is left behind.
template <typename Message>
SecretBytes SerializeWiped(const Message& message) {
  std::string out;
  const bool ok = message.SerializeToString(&out);
  SecretBytes bytes(std::move(out));
  if (!ok) {
    throw ClientException(1, "SerializeToString failed", error_reason::kProtobufSerialize);
  }
  return bytes;
}

}  // namespace

void WipeDeviceKey(client::DeviceKey* key) noexcept {
  if (key->has_signing_private_key()) WipeString(key->mutable_signing_private_key());
  if (key->has_encryption_private_key()) WipeString(key->mutable_encryption_private_key());
}

DeviceSecrets::DeviceSecrets(const client::DeviceKey& device_key, std::string device_id)
    : device_key_(device_key), device_id_(std::move(device_id)) {}

// The generated move of a heap message swaps contents, so the source ends up
// with this object's former (already wiped) key rather than a copy.
DeviceSecrets::DeviceSecrets(DeviceSecrets&& other)
    : device_key_(std::move(other.device_key_)), device_id_(std::move(other.device_id_)) {
  WipeDeviceKey(&other.device_key_);
  other.device_key_.Clear();
}

DeviceSecrets& DeviceSecrets::operator=(DeviceSecrets&& other) {
  if (this != &other) {
    WipeDeviceKey(&device_key_);
    device_key_.Clear();
    device_key_.Swap(&other.device_key_);
    device_id_ = std::move(other.device_id_);
  }
  return *this;
}

DeviceSecrets::~DeviceSecrets() { WipeDeviceKey(&device_key_); }

DeviceSecrets DeviceSecrets::Parse(tarnik::ByteSpan stored) {
  StorageRecord record;
  if (!record.message.ParseFromArray(stored.data(), tarnik::checked_int(stored.size()))) {
    throw ProtobufParseException(record.message.GetTypeName());
  }
  DeviceSecrets out;
  // Parsing into the result's own key means a half-parsed key is wiped by the
  // result's destructor when the parse fails.
  if (!out.device_key_.ParseFromString(record.message.device_key())) {
    throw ProtobufParseException(out.device_key_.GetTypeName());
  }
  out.device_id_ = record.message.device_id();
  return out;
}

SecretBytes DeviceSecrets::Serialize() const {
  const SecretBytes key_bytes = SerializeWiped(device_key_);
  StorageRecord record;
  record.message.set_device_key(key_bytes.str());
  record.message.set_device_id(device_id_);
  return SerializeWiped(record.message);
}

std::ostream& operator<<(std::ostream& os, const DeviceSecrets& /*secrets*/) {
  return os << "DeviceSecrets(redacted)";
}

}  // namespace local_records
}  // namespace halcyx
