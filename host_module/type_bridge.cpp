/*
 * Converts texts, byte strings, records, enum numbers and error codes between the host's types and
 * the library's. The record conversions are assembled from a few helpers: names and labels go
 * through the code page conversion, while ids, payloads and proxy strings are copied as bytes.
 * Numbers that stand for enums pass a clamp before they are cast, so neither side meets a value
 * outside the known set. Failures travel one way, from an exception or a bad argument to an
 * ErrorDesc and from there to a HostError. The functions share no state and can be called in any
 * order.
 */
#include "host_module/type_bridge.h"

#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "host_module/dru/dru_convert.h"

namespace VxObCryptoNS {

using halcyx::BulletinBoardItem;
using halcyx::ErrorDesc;
using halcyx::MeetingDesc;
using halcyx::MeetingParticipant;
using halcyx::MeetingUserID;
using halcyx::ParticipantInfo;
using halcyx::ParticipantInfoUser;
using halcyx::VxObProxyServer;

namespace {

// cutEnd is where `text` ends at its first zero byte.
const char* cutEnd(const std::string& text) {
  // memchr gives null when there is no zero byte, and then the end is the full size; "ab\0cd"
  // gives data() + 2.
  const void* zero = std::memchr(text.data(), '\0', text.size());
  return zero == nullptr ? text.data() + text.size() : static_cast<const char*>(zero);
}

// Takes 64 bits so that the range test sees the number before it is narrowed: 3 stays 3, while 4
// and -1 both become 1.
uint32_t verificationStatus(int64_t status) {
  return status >= 0 && status <= 3 ? static_cast<uint32_t>(status) : 1;
}

// No string can be this long, so the value cannot be mistaken for a real length, 0 included.
constexpr size_t kNotAscii = static_cast<size_t>(-1);

// asciiLength is the length of `text` up to its first zero byte when every
// byte before it is ASCII, which the host's code page and UTF-8 both spell
// alike, so that it needs no converter; kNotAscii otherwise.
size_t asciiLength(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then a byte such as 0xE9 would be negative and slip past the
    // 0x80 test.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) return i;
    if (c >= 0x80) return kNotAscii;
  }
  return text.size();
}

}  // namespace

// Every meeting call converts several texts, mostly ASCII: those are cut
// and copied, any other goes through the converter, whose own buffer
// becomes the result, cut at its first zero byte, rather than being copied.
std::string toLibraryText(const CString& text) {
  const size_t ascii = asciiLength(text.str());
  if (ascii != kNotAscii) return std::string(text.str().data(), ascii);
  Dru::A2Dru<Dru::kCodePageDefault, Dru::kCodePageUtf8> converted(text.c_str());
  std::string bytes = std::move(converted.str());
  // cutEnd never points past the end of `bytes`, so this resize can only shorten the text.
  bytes.resize(static_cast<size_t>(cutEnd(bytes) - bytes.data()));
  return bytes;
}

// The mirror of toLibraryText, with the two code pages swapped; both directions must cut at the
// same place for a text to survive a round trip.
CString toHostText(const std::string& text) {
  const size_t ascii = asciiLength(text);
  if (ascii != kNotAscii) return CString(text.data(), ascii);
  Dru::A2Dru<Dru::kCodePageUtf8, Dru::kCodePageDefault> converted(text.c_str());
  std::string bytes = std::move(converted.str());
  bytes.resize(static_cast<size_t>(cutEnd(bytes) - bytes.data()));
  return CString(std::move(bytes));
}

std::string getHostAppDataPath() {
  Dru::CFileName folder;
  folder.GetSpecialDirectory(Dru::CFileName::kFolderAppData, 1);
  // A folder left empty by the lookup has ASCII length 0 and comes back as an empty string.
  return toLibraryText(folder);
}

std::string hostConfigStr(const halcyx::VexoAppConfigStrTyp& kind) {
  if (kind == halcyx::VexoAppConfigStrTyp_Default) return getHostAppDataPath();
  return std::string();
}

bool fromHostBuffer(const uint8_t* bytes, uint32_t length, std::string* out) {
  // Null with length 0 is a valid empty buffer, but it is answered here so that assign never
  // receives a null pointer.
  if (bytes == nullptr) {
    if (length != 0) return false;
    out->clear();
    return true;
  }
  // The explicit length keeps zero bytes inside the buffer, and assign replaces whatever `*out`
  // held.
  out->assign(reinterpret_cast<const char*>(bytes), length);
  return true;
}

bool hostLength(const std::string& bytes, uint32_t* length) {
  // Without this test a size of 4294967296 would be narrowed to 0 and reported as an empty result.
  // `*length` is left unwritten on failure.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return false;
  *length = static_cast<uint32_t>(bytes.size());
  return true;
}

HostMeetingKey toHostMeetingKey(const MeetingDesc& desc) {
  HostMeetingKey key;
  key.meeting_number = toHostText(desc.meeting_number);
  key.mid = toHostText(desc.mid);
  key.type = clampMeetingType(desc.type);
  return key;
}

MeetingDesc fromHostMeetingKey(const HostMeetingKey& key) {
  MeetingDesc desc;
  desc.meeting_number = toLibraryText(key.meeting_number);
  desc.mid = toLibraryText(key.mid);
  // Clamped before the cast, so the enum receives only 0, 1 or 2 whatever number the host wrote.
  desc.type = static_cast<halcyx::MeetingType>(clampMeetingType(key.type));
  return desc;
}

HostParticipant toHostParticipant(const MeetingParticipant& participant) {
  HostParticipant out;
  out.uqid = participant.uqid;
  out.hwid = toHostText(participant.hwid);
  // The cast selects the byte-vector overload of toHostBytes: the id is copied whole, zero bytes
  // included, and never treated as text.
  out.meeting_user_id = toHostBytes(static_cast<const std::vector<uint8_t>&>(participant.u));
  out.user_name = toHostText(participant.profile.un);
  out.opt = participant.profile.opt;
  return out;
}

MeetingParticipant fromHostParticipant(const HostParticipant& participant) {
  MeetingParticipant out;
  out.u = MeetingUserID(fromHostByteVector(participant.meeting_user_id));
  out.uqid = participant.uqid;
  out.hwid = toLibraryText(participant.hwid);
  out.profile.un = toLibraryText(participant.user_name);
  out.profile.opt = participant.opt;
  return out;
}

HostParticipantInfo toHostParticipantInfo(const ParticipantInfoUser& user) {
  HostParticipantInfo out;
  // Assigns only the HostParticipant part of `out`, which reuses toHostParticipant; the fields
  // that HostParticipantInfo adds are filled in below.
  static_cast<HostParticipant&>(out) = toHostParticipant(user.get_participant());
  const halcyx::ParticipantInfoUserIdentity& identity = user.get_identity();
  out.has_idp_attestation = identity.get_has_idp_attestation() ? 1 : 0;
  const halcyx::VerifiedIdentityAttestationData& data = identity.get_identity_attestation_data();
  out.name = toHostText(data.name);
  out.email = toHostText(data.email);
  out.adn = toHostText(data.adn);
  out.iss = toHostText(data.iss);
  out.idp_type = toHostText(data.idp_type);
  out.verification_status =
      verificationStatus(static_cast<int64_t>(identity.get_verification_status()));
  out.uid = toHostText(user.get_uid());
  return out;
}

namespace {
std::vector<HostParticipantInfo> toHostInfos(const std::vector<ParticipantInfoUser>& users) {
  // Sized up front and filled by index, so entry i of the result belongs to user i and an empty
  // list stays empty.
  std::vector<HostParticipantInfo> out(users.size());
  for (size_t i = 0; i < users.size(); ++i) out[i] = toHostParticipantInfo(users[i]);
  return out;
}
}  // namespace

HostParticipantList toHostParticipantList(const ParticipantInfo& info) {
  HostParticipantList out;
  out.keyed = toHostInfos(info.keyed);
  out.left = toHostInfos(info.left);
  out.kicked = toHostInfos(info.kicked);
  return out;
}

HostBoardItem toHostBoardItem(const BulletinBoardItem& item) {
  HostBoardItem out;
  out.sender = toHostParticipant(item.sender);
  out.kind = toHostText(item.category);
  out.payload = toHostBytes(item.payload);
  return out;
}

BulletinBoardItem fromHostBoardItem(const HostBoardItem& item) {
  // Only `kind` is converted as text; the payload keeps every byte, so it may hold binary data.
  return BulletinBoardItem(fromHostParticipant(item.sender), toLibraryText(item.kind),
                           fromHostByteVector(item.payload));
}

// The 64-bit parameter lets any 32-bit number, signed or not, arrive unchanged. 4294967297 gives 0
// here, whereas narrowing it first would have produced 1.
uint32_t clampMeetingType(int64_t type) {
  return type == 1 || type == 2 ? static_cast<uint32_t>(type) : 0;
}

// The two pointers form one range, which relies on data() and str() giving the same buffer.
std::string cutAtZero(const CString& text) { return std::string(text.data(), cutEnd(text.str())); }

halcyx::ErrorDesc currentErrorDesc(const char* operation) {
  return halcyx::ExceptionToErrorDesc(operation, std::current_exception());
}

uint32_t clampProxyType(int64_t type) {
  return type >= 1 && type <= 4 ? static_cast<uint32_t>(type) : 0;
}

// The proxy strings take the byte helpers in both directions, so they are neither converted nor
// cut at a zero byte.
VxObProxyServer fromHostProxyServer(const HostProxyServer& server) {
  VxObProxyServer out;
  out.type = static_cast<halcyx::VxObProxyType>(clampProxyType(server.type));
  out.host = fromHostBytes(server.host);
  out.port = server.port;
  out.text_1 = fromHostBytes(server.text_1);
  out.text_2 = fromHostBytes(server.text_2);
  return out;
}

HostProxyServer toHostProxyServer(const VxObProxyServer& server) {
  HostProxyServer out;
  out.type = clampProxyType(server.type);
  out.host = toHostBytes(server.host);
  out.port = server.port;
  out.text_1 = toHostBytes(server.text_1);
  out.text_2 = toHostBytes(server.text_2);
  return out;
}

// The pairs follow no formula, so a new library code needs its own case: 1001 gives 17 but 1002
// gives 6, and the unlisted 3003 gives 100. The listed codes all map to different host codes, so
// only 100 is ambiguous.
uint32_t hostCodeOf(int32_t library_code) {
  switch (library_code) {
    case 1: return 16;
    case 2: return 5;
    case 1001: return 17;
    case 1002: return 6;
    case 1003: return 7;
    case 1004: return 8;
    case 1005: return 9;
    case 1006: return 10;
    case 2001: return 11;
    case 2002: return 18;
    case 3001: return 19;
    case 3002: return 20;
    case 3004: return 21;
    case 3005: return 12;
    case 3006: return 22;
    case 5001: return 13;
    case 6001: return 23;
    case 6002: return 24;
    case 7001: return 14;
    case 7002: return 25;
    case 7003: return 26;
    case 7004: return 15;
    case 20004: return 1000;
    case 20005: return 1001;
    case 20006: return 1002;
    default: return 100;
  }
}

HostError hostErrorCode(const ErrorDesc& error) {
  HostError out;
  out.host_code = hostCodeOf(error.code);
  // Keeps the original number for the codes that hostCodeOf folds into 100. The cast wraps a
  // negative code: -1 becomes 4294967295.
  out.library_code = static_cast<uint32_t>(error.code);
  out.message = toHostText(error.message);
  return out;
}

namespace {

// The library's code of a host argument that cannot be used.
constexpr int32_t kBadArgumentCode = 2;

}  // namespace

// hostCodeOf turns code 2 into 5, so through hostErrorCode the host sees a bad argument as host
// code 5 with library code 2.
ErrorDesc badArgument(const char* operation, const char* what) {
  ErrorDesc error;
  error.code = kBadArgumentCode;
  error.message = std::string(operation) + ": " + what;
  return error;
}

// Empty on purpose: passed to guarded as `fail`, it lets a caught failure end there.
void dropped(const ErrorDesc& /*error*/) {}

}  // namespace VxObCryptoNS
