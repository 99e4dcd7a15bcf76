// The records in which the host speaks to the module. Every text is a
// Dru::CString; each field says whether its bytes are converted between the
// host's code page and UTF-8 on the way (such texts end at their first zero
// byte) or copied byte for byte (keys, values, payloads, key bytes).
//
// A host program includes this header: it needs nothing of the library.
#pragma once

#include <cstdint>
#include <vector>

#include "host_module/dru/dru_string.h"

namespace VxObCryptoNS {

using Dru::CString;

// HostMeetingKey names a meeting: its number, its id and its type (0 main,
// 1 breakout room, 2 green room; any other value counts as 0).
struct HostMeetingKey {
  CString meeting_number;  // converted
  CString mid;             // converted
  uint32_t type = 0;
};

// HostParticipant is a participant of a meeting with what the library
// verified of its identity.
struct HostParticipant {
  uint64_t uqid = 0;
  CString hwid;             // converted
  CString meeting_user_id;  // bytes, unchanged
  CString user_name;        // converted
  uint64_t opt = 0;
  // 0 pending, 1 no identity, 2 failed verification, 3 verified.
  uint32_t verification_status = 1;
  uint32_t has_idp_attestation = 0;
  // The verified identity, all converted.
  CString idp_type;
  CString name;
  CString email;
  CString iss;
  CString adn;
};

// HostParticipantInfo is a participant of the participant list.
struct HostParticipantInfo : HostParticipant {
  CString uid;    // converted
  CString extra;  // the library leaves it empty
};

// HostParticipantList is the library's participant list as the host sees
// it: who holds the meeting key, who left and who was removed.
struct HostParticipantList {
  std::vector<HostParticipantInfo> keyed;
  std::vector<HostParticipantInfo> left;
  std::vector<HostParticipantInfo> kicked;
};

// HostBoardItem is a bulletin-board post.
struct HostBoardItem {
  HostParticipant sender;
  CString kind;     // converted
  CString payload;  // bytes, unchanged
};

// HostMeetingValue is one meeting value.
struct HostMeetingValue {
  CString key;    // unchanged
  CString value;  // bytes, unchanged
};

// HostError is an error as the host hears it: the host's code, the
// library's own code beside it, and the message.
struct HostError {
  uint32_t host_code = 0;
  uint32_t library_code = 0;
  CString message;  // converted
};

// HostResult is a value or an error: `flag` is 1 when `value` is valid and 0
// when `error` is.
template <typename V>
struct HostResult {
  V value{};
  HostError error;
  uint32_t flag = 0;
};

// HostProxyServer is a proxy server of the host's settings; its type is 1 to
// 4, or 0 for none.
struct HostProxyServer {
  uint32_t type = 0;
  CString host;  // unchanged
  uint32_t port = 0;
  CString text_1;  // unchanged
  CString text_2;  // unchanged
};

// HostUserRecord names a user of the host; all four texts are converted.
struct HostUserRecord {
  CString text_1;  // the device's hardware id when the host signs a user in
  CString text_2;
  CString uid;     // the user id
  CString text_4;  // the key server's access token when the host signs a user in
};

// HostAuthOptions are the options of a user's set-up: the ephemeral and
// anonymous flags (non-zero is true) and the identity-provider texts, all
// converted.
struct HostAuthOptions {
  uint32_t ephemeral = 0;
  uint32_t anonymous = 0;
  CString login_email;
  CString idp_domain;
  CString adn;
  CString idp_snapshot_path;
};

// HostSSLVerifyInfo is the host's certificate-check setting; the module reads
// none of it.
struct HostSSLVerifyInfo {
  uint32_t skip_verify = 0;
  CString ca_path;  // converted
};

}  // namespace VxObCryptoNS
