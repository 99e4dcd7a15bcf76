#pragma once

#include <cstdint>
#include <string>

#include "protocol/client/pkps.pb.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace pkps {

// The builders below fix which fields are set: every signature over these
// records and the key-pack hash depend on exactly that. None sets field 14 or
// 15.

// MakeAnnouncementLifespan returns a validity period with both bounds
// present, 0 included: a bound of 0 is written to the wire but left out of the
// canonical hash.
client::Lifespan MakeAnnouncementLifespan(int64_t start, int64_t end);

// MakeDeviceKeyAnnouncement returns the announcement as a participant posts
// it: `uid`, the 34-byte tagged device key, the device key's signature on the
// meeting-binding request, the key server's signature on the binding (read
// through ReadSignatureField, so exactly 64 bytes) and the lifespan the key
// server granted. Cannot fail.
client::DeviceKeyAnnouncement MakeDeviceKeyAnnouncement(
    const std::string& uid, const tarnik::signing::PublicKey& device_key,
    const tarnik::signing::DetachedSig& user_sig, const tarnik::signing::DetachedSig& server_sig,
    int64_t lifespan_start, int64_t lifespan_end);

// MakeEncryptionKeyAnnouncement returns the announcement of `encryption_key`
// (34 bytes tagged) with the device key's 64-byte signature over
// EncryptionKeySigMaterialHash. Cannot fail.
client::EncryptionKeyAnnouncement MakeEncryptionKeyAnnouncement(
    const tarnik::encryption::asymmetric::PublicKey& encryption_key,
    const tarnik::signing::DetachedSig& sig);

// EncryptionKeyContext is what a reader knows of the announcing participant
// without the announcement: the meeting descriptor's identifier and UUID, the
// participant's meeting user id bytes and device identifier, and its device
// key.
struct EncryptionKeyContext {
  std::string meeting_id;
  std::string meeting_uuid;
  std::string meeting_user_id;
  std::string device_id;
  tarnik::signing::PublicKey device_key;
};

// MakeEncryptionKeySigMaterial returns the material the device key signs for
// `encryption_key`, with all six fields set even where a value is empty (an
// empty one then drops out of the hash). `encryption_key` is taken as the
// bytes stand, so a reader can rebuild the material from a received field.
client::EncryptionKeyAnnouncementSigMaterial MakeEncryptionKeySigMaterial(
    const EncryptionKeyContext& context, tarnik::ByteSpan encryption_key);

// EncryptionKeySigMaterialHash returns the canonical hash of that material:
// the hash signed under "Halcyx-1-ClientOnly-Sig-EncryptionKeyAnnouncement".
tarnik::Hash32 EncryptionKeySigMaterialHash(const EncryptionKeyContext& context,
                                            tarnik::ByteSpan encryption_key);

}  // namespace pkps
}  // namespace halcyx
