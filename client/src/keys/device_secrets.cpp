#include "keys/device_secrets.h"

#include <ostream>

#include "foundation/errors.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/proto_field.h"

namespace halcyx {

namespace {

// StorageRecord is the wire record with its key bytes wiped on every way out.
struct StorageRecord {
  client::DeviceSecretStorage message;
  StorageRecord() = default;
  StorageRecord(const StorageRecord&) = delete;
  StorageRecord& operator=(const StorageRecord&) = delete;
  ~StorageRecord() {
    if (message.has_device_key()) tarnik::wipe_string(message.mutable_device_key());
  }
};

}  // namespace

DeviceSecrets DeviceSecrets::Parse(tarnik::ByteSpan stored) {
  StorageRecord record;
  if (!record.message.ParseFromArray(stored.data(), tarnik::checked_int(stored.size()))) {
    throw ProtobufParseException(record.message.GetTypeName());
  }
  // An absent key reads as empty bytes, which the stored-form parser refuses.
  return DeviceSecrets(DeviceKey::Parse(tarnik::ByteSpan(record.message.device_key())),
                       record.message.device_id());
}

tarnik::SecretBuffer DeviceSecrets::Serialize() const {
  const tarnik::SecretBuffer key_bytes(device_key_.Serialize());
  StorageRecord record;
  record.message.set_device_key(key_bytes.data(), key_bytes.size());
  record.message.set_device_id(device_id_);
  return proto_field::SerializeSecret(record.message);
}

std::ostream& operator<<(std::ostream& os, const DeviceSecrets& /*secrets*/) {
  return os << "DeviceSecrets(redacted)";
}

}  // namespace halcyx
