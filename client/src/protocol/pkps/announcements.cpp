#include "protocol/pkps/announcements.h"

#include "protocol/dizu/dizu.h"
#include "protocol/proto_field.h"

namespace halcyx {
namespace pkps {

using proto_field::AsString;

client::Lifespan MakeAnnouncementLifespan(int64_t start, int64_t end) {
  client::Lifespan out;
  out.set_start(start);
  out.set_end(end);
  return out;
}

client::DeviceKeyAnnouncement MakeDeviceKeyAnnouncement(
    const std::string& uid, const tarnik::signing::PublicKey& device_key,
    const tarnik::signing::DetachedSig& user_sig, const tarnik::signing::DetachedSig& server_sig,
    int64_t lifespan_start, int64_t lifespan_end) {
  client::DeviceKeyAnnouncement out;
  out.set_uid(uid);
  out.set_device_key(AsString(device_key.bytes()));
  out.set_user_sig(AsString(user_sig));
  out.set_server_sig(AsString(server_sig));
  *out.mutable_lifespan() = MakeAnnouncementLifespan(lifespan_start, lifespan_end);
  return out;
}

client::EncryptionKeyAnnouncement MakeEncryptionKeyAnnouncement(
    const tarnik::encryption::asymmetric::PublicKey& encryption_key,
    const tarnik::signing::DetachedSig& sig) {
  client::EncryptionKeyAnnouncement out;
  out.set_encryption_key(AsString(encryption_key.bytes()));
  out.set_sig(AsString(sig));
  return out;
}

client::EncryptionKeyAnnouncementSigMaterial MakeEncryptionKeySigMaterial(
    const EncryptionKeyContext& context, tarnik::ByteSpan encryption_key) {
  client::EncryptionKeyAnnouncementSigMaterial out;
  out.set_meeting_id(context.meeting_id);
  out.set_meeting_uuid(context.meeting_uuid);
  out.set_meeting_user_id(context.meeting_user_id);
  out.set_device_id(context.device_id);
  out.set_device_key(AsString(context.device_key.bytes()));
  out.set_encryption_key(AsString(encryption_key));
  return out;
}

tarnik::Hash32 EncryptionKeySigMaterialHash(const EncryptionKeyContext& context,
                                            tarnik::ByteSpan encryption_key) {
  return dizu::DizuHash(MakeEncryptionKeySigMaterial(context, encryption_key));
}

}  // namespace pkps
}  // namespace halcyx
