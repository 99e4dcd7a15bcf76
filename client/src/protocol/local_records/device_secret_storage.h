// The device's long-term secrets as the device-secret caches keep them (in the
// host's memory store under a "dkc_" name, or in a map in the process): the
// stored form of its device key and its device identifier, in one record.
#pragma once

#include <iosfwd>
#include <string>

#include "protocol/client/pkps.pb.h"
#include "protocol/local_records/secret_bytes.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace local_records {

// DeviceSecrets is one device's key record (`client::DeviceKey`, private
// halves included) and device identifier (its stored bytes unchanged). The
// private halves are wiped on destruction and after a move; it prints
// redacted. Copying is refused so the keys do not multiply unnoticed.
class DeviceSecrets {
 public:
  DeviceSecrets() = default;
  DeviceSecrets(const client::DeviceKey& device_key, std::string device_id);
  DeviceSecrets(DeviceSecrets&& other);
  DeviceSecrets& operator=(DeviceSecrets&& other);
  DeviceSecrets(const DeviceSecrets&) = delete;
  DeviceSecrets& operator=(const DeviceSecrets&) = delete;
  ~DeviceSecrets();

  // Parse reads a stored `client.DeviceSecretStorage`: its `device_key` is
  // parsed as a `client.DeviceKey` and its `device_id` taken as it stands.
  // Malformed bytes throw ProtobufParseException 6001 "parsing message error:
  // client.DeviceSecretStorage"; a `device_key` that does not parse throws
  // the same with "client.DeviceKey". Every copy of the key bytes made on the
  // way is wiped, on failure too.
  static DeviceSecrets Parse(tarnik::ByteSpan stored);

  // Serialize returns the record to store: `device_key` the serialised key
  // record, `device_id` the identifier (both set, also when empty). Throws
  // ClientException 1 "SerializeToString failed" when the protobuf runtime
  // fails.
  SecretBytes Serialize() const;

  const client::DeviceKey& device_key() const noexcept { return device_key_; }
  const std::string& device_id() const noexcept { return device_id_; }

  friend std::ostream& operator<<(std::ostream& os, const DeviceSecrets& secrets);

 private:
  client::DeviceKey device_key_;
  std::string device_id_;
};

// WipeDeviceKey overwrites the private halves that `key` holds.
void WipeDeviceKey(client::DeviceKey* key) noexcept;

}  // namespace local_records
}  // namespace halcyx
