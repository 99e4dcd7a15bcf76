/*
 * Gives the value records their log texts, order, equality and hash. The texts nest: a participant
 * list prints its users, and each user prints its participant and identity. Two notions of
 * sameness sit side by side: a MeetingParticipant is told apart by user bytes, hardware id and
 * uqid, while its MapKey leaves the hardware id out. SameComplete builds on the first and adds
 * profile and identity.
 */
#include "foundation/records.h"

#include "foundation/clock.h"
#include "foundation/enum_names.h"
#include "foundation/hex.h"

namespace halcyx {

namespace {

// first cuts `text` to its first `n` characters; a shorter text stays whole.
std::string first(const std::string& text, size_t n) { return text.substr(0, n); }

// One step of the record hash, in 64-bit wrap-around.
uint64_t fold(uint64_t h, uint64_t value) {
  // Shifted copies of h go into the sum, so the order of the values counts. The constant makes a
  // zero value change a zero h: fold(0, 0) is 0x9E3779B9 and fold(0, 1) is 0x9E3779BA.
  return h ^ (value + 0x9E3779B9u + (h << 6) + (h >> 2));
}

std::string number(uint64_t n) { return std::to_string(n); }

}  // namespace

std::string meetingTypToStr(const MeetingType& type) {
  switch (type) {
    case MeetingTypeMaster:
      return "master";
    case MeetingTypeBreakoutRoom:
      return "boroom";
    case MeetingTypeGreenRoom:
      return "greenroom";
  }
  // Reached by a number outside the enum, since the switch has no default.
  return "???";
}

std::string HXDeviceID::ToHexString() const {
  // The length alone decides, the characters are not looked at: 32 characters pass unchanged,
  // while 16 are encoded to 32 digits.
  if (size() == 32) return *this;
  return hexEncode(static_cast<const std::string&>(*this));
}

std::string MeetingDesc::printf() const { return "mid:" + mid + " typ: " + meetingTypToStr(type); }

std::string MeetingDesc::printf_short() const {
  return "mid:" + first(mid, 5) + " typ: " + meetingTypToStr(type);
}

std::string MeetingUserID::printf() const {
  return hexEncode(static_cast<const std::vector<uint8_t>&>(*this));
}

// --- participants -------------------------------------------------------------

bool MeetingParticipant::operator<(const MeetingParticipant& other) const {
  // std::vector<uint8_t> compares as unsigned bytes with a proper prefix
  // first, and std::string compares its characters as unsigned too.
  if (u != other.u) return u < other.u;
  // The three fields are the ones operator== compares, so neither of two participants is less than
  // the other exactly when they are equal. Sorted containers rely on that.
  if (hwid != other.hwid) return hwid < other.hwid;
  return uqid < other.uqid;
}

std::string MeetingParticipant::printf() const {
  return "mp:[u:" + u.printf() + ",uqid:" + number(uqid) + ",hwid:" + hwid + ",un:" + profile.un +
         "]";
}

std::string MeetingParticipant::printf_short() const {
  // The cut comes after the hex encoding, so five characters show two and a half bytes of the user
  // id. The profile's opt appears in this form and not in printf.
  return "mp:[u:" + first(u.printf(), 5) + ",uqid:" + number(uqid) + ",opt:" + number(profile.opt) +
         ",hwid:" + first(hwid, 5) + ",un:" + profile.un + "]";
}

namespace {

// Folds the bytes into h first, then h and uqid into a fresh k. Hash and MapKeyHash both come
// here, so a participant and its MapKey give the same number. Empty bytes leave h at 0, while a
// single zero byte makes it 0x9E3779B9.
uint64_t mapKeyHash(const std::vector<uint8_t>& u, uint64_t uqid) {
  uint64_t h = 0;
  for (uint8_t b : u) h = fold(h, b);
  uint64_t k = 0;
  k = fold(k, h);
  k = fold(k, uqid);
  return k;
}

}  // namespace

uint64_t MeetingParticipant::MapKey::Hash() const { return mapKeyHash(u, uqid); }

uint64_t MeetingParticipant::MapKeyHash() const { return mapKeyHash(u, uqid); }

std::string MeetingParticipant::MapKey::printf() const {
  return "mu:[muid:" + hexEncode(u) + ",u:" + number(uqid) + "]";
}

std::string MeetingParticipant::MapKey::printf_short() const {
  return "mu:[muid:" + first(hexEncode(u), 5) + ",u:" + number(uqid) + "]";
}

// Two participants that differ in hwid alone give equivalent keys here, although
// MeetingParticipant's own order separates them.
bool operator<(const MeetingParticipant::MapKey& a, const MeetingParticipant::MapKey& b) {
  if (a.u != b.u) return a.u < b.u;
  return a.uqid < b.uqid;
}

// --- participant records --------------------------------------------------------

std::string ParticipantContactHistory::printf() const {
  return "ParticipantContactHistory: history_status: " + to_string(history_status) +
         " ctime: " + fmtTimeMs(ctime) + " mtime: " + fmtTimeMs(mtime) +
         " meeting_count: " + number(meeting_count);
}

std::string VerifiedIdentityAttestationData::printf() const {
  return "VerifiedIdentityAttestationData[name:" + number(name.size()) +
         ", email:" + number(email.size()) + ", adn: " + adn + ", iss:" + iss +
         ", idp_type:" + idp_type + "]";
}

bool ParticipantInfoUserIdentity::operator==(const ParticipantInfoUserIdentity& other) const {
  return id_visibility_ == other.id_visibility_ &&
         verification_status_ == other.verification_status_ &&
         identity_attestation_data_ == other.identity_attestation_data_ &&
         id_info_ == other.id_info_ && has_idp_attestation_ == other.has_idp_attestation_ &&
         contact_history_.history_status == other.contact_history_.history_status;
}

std::string ParticipantInfoUserIdentity::printf() const {
  return to_string(verification_status_) + ", email:" + email_ + ", adn:" + adn_ +
         ", attested:" + bool_text(has_idp_attestation_);
}

bool ParticipantInfoUser::SameComplete(const ParticipantInfoUser& other) const {
  // The profile needs its own comparison because the participant's operator== ignores it.
  return participant_ == other.participant_ && participant_.profile == other.participant_.profile &&
         identity_ == other.identity_;
}

bool ParticipantInfoUser::IsEmpty() const {
  // A static object, not a heap one kept for the process: a module that is
  // unloaded leaves nothing of it behind.
  static const ParticipantInfoUser kEmpty;
  // Inherits what SameComplete leaves out: a record with nothing set but a uid, a device key or an
  // e-mail still counts as empty.
  return SameComplete(kEmpty);
}

std::string ParticipantInfoUser::printf() const {
  // The contact status prints as its number, so KNOWN_CONTACT_AND_DEVICE shows as cs:4.
  const auto cs = static_cast<int32_t>(identity_.get_contact_history().history_status);
  return "ParticipantInfoUser[uid:" + uid_ + ", hxid:" + untrusted_hx_device_id_.ToHexString() +
         ", pkp_hash:" + hexEncode(pkp_hash_) + ", dpk:" + device_public_key_hex_ +
         ", cs:" + std::to_string(cs) + ", " + participant_.printf() + ", " + identity_.printf() +
         "]";
}

std::string ParticipantInfoUser::printf_short() const {
  const auto cs = static_cast<int32_t>(identity_.get_contact_history().history_status);
  // The verification status stands in as a number because this form leaves out the identity's own
  // text, and with it the e-mail and adn.
  const auto vs = static_cast<int32_t>(identity_.get_verification_status());
  return "ParticipantInfoUser[uid:" + first(uid_, 5) +
         ", hxid:" + first(untrusted_hx_device_id_.ToHexString(), 12) +
         ", pkp_hash:" + first(hexEncode(pkp_hash_), 5) +
         ", dpk:" + first(device_public_key_hex_, 8) + ",cs:" + std::to_string(cs) +
         ", vs:" + std::to_string(vs) + ", " + participant_.printf_short() + "]";
}

std::string ParticipantInfo::printf() const {
  std::string out;
  // Pairs each label with a pointer to its list, so the user records are not copied for printing.
  // The array order fixes the order of the lines.
  const std::pair<const char*, const std::vector<ParticipantInfoUser>*> lists[] = {
      {"keyed", &keyed}, {"left", &left}, {"kicked", &kicked}};
  for (const auto& list : lists) {
    std::vector<std::string> entries;
    entries.reserve(list.second->size());
    for (const auto& user : *list.second) entries.push_back(user.printf());
    // An empty list still gets its line, as in "left(# = 0): []".
    out += std::string(list.first) + "(# = " + number(list.second->size()) + "): [" +
           joinStrings(entries, ", ") + "]\n";
  }
  return out + "is_locked: " + bool_text(is_locked);
}

std::string SSLVerifyInfo::printf() const {
  return "caPath: " + caPath + " extraCAFolderPath: " + extraCAFolderPath +
         " skipVerify: " + bool_text(skipVerify) + " enabledCertPin: " + bool_text(enabledCertPin) +
         " isJailBreak: " + bool_text(isJailBreak);
}

std::string joinStrings(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Writing the separator before each part but the first leaves none at the end: "a" and "b"
    // with ", " give "a, b". Empty parts keep their separators.
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace halcyx
