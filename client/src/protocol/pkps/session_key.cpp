#include "protocol/pkps/session_key.h"

#include <string>

#include "protocol/dizu/dizu.h"
#include "protocol/proto_field.h"

namespace halcyx {
namespace pkps {

using proto_field::AsString;

client::SessionKeyDIZU MakeSessionKeyDIZU(tarnik::ByteSpan meeting_info_1,
                                          tarnik::ByteSpan meeting_info_2,
                                          tarnik::ByteSpan meeting_user_id,
                                          uint32_t sender_discriminator) {
  client::SessionKeyDIZU out;
  out.set_meeting_id(AsString(meeting_info_1));
  out.set_meeting_uuid(AsString(meeting_info_2));
  out.set_meeting_user_id(AsString(meeting_user_id));
  out.set_sender_discriminator(sender_discriminator);
  return out;
}

tarnik::Hash32 SessionKeySalt(tarnik::ByteSpan meeting_info_1, tarnik::ByteSpan meeting_info_2,
                              tarnik::ByteSpan meeting_user_id, uint32_t sender_discriminator) {
  return dizu::DizuHash(
      MakeSessionKeyDIZU(meeting_info_1, meeting_info_2, meeting_user_id, sender_discriminator));
}

}  // namespace pkps
}  // namespace halcyx
