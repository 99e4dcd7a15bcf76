// The device's long-term secrets as the device-secret caches keep them (in the
// host's memory store under a "dkc_" name, or in a map in the process): the
// stored form of its device key and its device identifier, in one record.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>

#include "keys/device_key.h"
#include "tarnik/cpp/secret_buffer.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// DeviceSecrets is one device's key and device identifier (its stored bytes
// unchanged). The key's private halves are wiped on destruction; it prints
// redacted. Copying is refused so the keys do not multiply unnoticed.
class DeviceSecrets {
 public:
  DeviceSecrets(DeviceKey device_key, std::string device_id)
      : device_key_(std::move(device_key)), device_id_(std::move(device_id)) {}
  DeviceSecrets(DeviceSecrets&&) = default;
  DeviceSecrets& operator=(DeviceSecrets&&) = default;
  DeviceSecrets(const DeviceSecrets&) = delete;
  DeviceSecrets& operator=(const DeviceSecrets&) = delete;

  // Parse reads a stored `client.DeviceSecretStorage`: its `device_key` is
  // read as DeviceKey::Parse reads a stored device key, its `device_id` taken
  // as it stands. Throws ProtobufParseException 6001 "parsing message error:
  // client.DeviceSecretStorage" for bytes that do not parse, and whatever
  // DeviceKey::Parse throws for the key: a record without one (a device id
  // alone) fails its size check (CryptoException 31 "from_string: PrivateKey
  // k"), a key of the old format throws OldDeviceKeyException. The copy of
  // the key bytes in the parsed record is wiped on every way out.
  static DeviceSecrets Parse(tarnik::ByteSpan stored);

  // Serialize returns the record to store: `device_key` the key's stored
  // form, `device_id` the identifier (both set, also when empty). Throws
  // ClientException 1 "SerializeToString failed" when the protobuf runtime
  // fails.
  tarnik::SecretBuffer Serialize() const;

  const DeviceKey& device_key() const noexcept { return device_key_; }
  const std::string& device_id() const noexcept { return device_id_; }

  friend std::ostream& operator<<(std::ostream& os, const DeviceSecrets& secrets);

 private:
  DeviceKey device_key_;
  std::string device_id_;
};

}  // namespace halcyx
