// Value records that cross the boundary between the host and the library.
//
// These are plain copyable values with no invariants beyond their field
// types; the library uses them as its own vocabulary for users, meetings,
// participants and bulletin-board posts. None is thread-safe by itself: a
// record belongs to whoever holds it.
//
// The text forms (printf, printf_short) appear inside log lines and are
// fixed character for character: numbers in decimal, hexadecimal in lower
// case, and a cut to the first n characters gives the whole text when it is
// shorter. Names, e-mail addresses and ids print as they are: they are
// private, not secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace halcyx {

// UserID is the identifier of a user account. It is a text in all but name,
// so it compares, hashes and prints as its text.
class UserID : public std::string {
 public:
  UserID() = default;
  explicit UserID(std::string text) : std::string(std::move(text)) {}
};

// HXDeviceID is the library's identifier of a device, a text.
class HXDeviceID : public std::string {
 public:
  HXDeviceID() = default;
  explicit HXDeviceID(std::string text) : std::string(std::move(text)) {}

  // ToHexString returns a text of exactly 32 characters unchanged (it is
  // taken to be hexadecimal already) and any other text as the hexadecimal
  // of its bytes.
  std::string ToHexString() const;
};

// MeetingType is the kind of meeting a MeetingDesc names.
enum MeetingType : int32_t {
  MeetingTypeMaster = 0,
  MeetingTypeBreakoutRoom = 1,
  MeetingTypeGreenRoom = 2,
};

// meetingTypToStr names a meeting type: "master", "boroom", "greenroom", and
// "???" for a value the host may send that the library does not know.
std::string meetingTypToStr(const MeetingType& type);

// MeetingDesc addresses a meeting. `meeting_number` is the meeting's number;
// `mid` identifies this meeting instance (its UUID) and is the key under which
// the library keeps the meeting. The type takes no part in a meeting's
// identity.
struct MeetingDesc {
  std::string meeting_number;
  std::string mid;
  MeetingType type = MeetingTypeMaster;

  // printf is "mid:" + `mid` + " typ: " + the type's name; printf_short cuts
  // `mid` to its first five characters. The meeting number is in neither.
  std::string printf() const;
  std::string printf_short() const;
};

// MeetingUserID is a participant's identifier within one meeting.
struct MeetingUserID : public std::vector<uint8_t> {
  MeetingUserID() = default;
  explicit MeetingUserID(std::vector<uint8_t> bytes) : std::vector<uint8_t>(std::move(bytes)) {}

  // toString gives the raw bytes as a text of the same length.
  std::string toString() const { return std::string(begin(), end()); }
  // printf gives the bytes in hexadecimal.
  std::string printf() const;
};

// ParticipantProfile is the host's profile of a participant: the user name
// and a value the library carries without interpreting it.
struct ParticipantProfile {
  std::string un;
  uint64_t opt = 0;

  bool operator==(const ParticipantProfile& other) const {
    return un == other.un && opt == other.opt;
  }
  bool operator!=(const ParticipantProfile& other) const { return !(*this == other); }
};

// MeetingParticipant is one participant as the host names it. Equality and
// order look at `u`, `hwid` and `uqid`; the profile takes no part.
struct MeetingParticipant {
  // MapKey is a participant's key in the library's hash maps and sorted sets.
  struct MapKey {
    std::vector<uint8_t> u;
    uint64_t uqid = 0;

    bool operator==(const MapKey& other) const { return u == other.u && uqid == other.uqid; }
    bool operator!=(const MapKey& other) const { return !(*this == other); }
    // Hash folds the bytes of `u`, then `uqid`, in 64-bit wrap-around.
    uint64_t Hash() const;
    // printf is "mu:[muid:" + hex of `u` + ",u:" + `uqid` + "]"; printf_short
    // cuts the hexadecimal to five characters.
    std::string printf() const;
    std::string printf_short() const;
  };

  MeetingUserID u;
  uint64_t uqid = 0;
  std::string hwid;  // hardware identifier of the participant's device
  ParticipantProfile profile;

  bool operator==(const MeetingParticipant& other) const {
    return u == other.u && hwid == other.hwid && uqid == other.uqid;
  }
  bool operator!=(const MeetingParticipant& other) const { return !(*this == other); }
  // operator< orders by `u` (unsigned bytes, a proper prefix first), then
  // `hwid`, then `uqid`.
  bool operator<(const MeetingParticipant& other) const;

  // size is the number of bytes of `u` and of characters of `hwid`, plus 8.
  size_t size() const { return u.size() + hwid.size() + 8; }
  MapKey ToMapKey() const { return MapKey{u, uqid}; }
  // MapKeyHash is ToMapKey().Hash() without copying `u`.
  uint64_t MapKeyHash() const;

  std::string printf() const;
  std::string printf_short() const;
};

// operator< orders map keys by `u` (unsigned bytes), then `uqid`.
bool operator<(const MeetingParticipant::MapKey& a, const MeetingParticipant::MapKey& b);

// ParticipantVerificationStatus says how far a participant's identity has
// been verified.
enum class ParticipantVerificationStatus : int32_t {
  PENDING = 0,
  NO_IDENTITY = 1,
  FAILED_VERIFICATION = 2,
  VERIFIED = 3,
};

// ContactHistoryStatus says what the user's own contact history knows of a
// participant.
enum class ContactHistoryStatus : int32_t {
  PENDING = 0,
  NO_IDENTITY = 1,
  UNKNOWN_CONTACT = 2,
  KNOWN_CONTACT_NEW_DEVICE = 3,
  KNOWN_CONTACT_AND_DEVICE = 4,
};

// ParticipantContactHistory is the contact history's record of a
// participant; the times are UTC nanoseconds.
struct ParticipantContactHistory {
  ContactHistoryStatus history_status = ContactHistoryStatus::PENDING;
  int64_t ctime = 0;
  int64_t mtime = 0;
  uint32_t meeting_count = 0;

  std::string printf() const;
};

// IdentityVisibility carries two flags. The first says whether the
// participant's identity may be shown to the others; the second is carried
// along and not interpreted. Equality looks at the first only.
struct IdentityVisibility {
  bool visible = false;
  bool flag_2 = false;

  bool operator==(const IdentityVisibility& other) const { return visible == other.visible; }
  bool operator!=(const IdentityVisibility& other) const { return !(*this == other); }
};

// IdentityInfo is a 32-bit value and three texts that the identity code fills
// and reads.
struct IdentityInfo {
  uint32_t value = 0;
  std::string text_1;
  std::string text_2;
  std::string text_3;

  bool operator==(const IdentityInfo& other) const {
    return value == other.value && text_1 == other.text_1 && text_2 == other.text_2 &&
           text_3 == other.text_3;
  }
  bool operator!=(const IdentityInfo& other) const { return !(*this == other); }
};

// VerifiedIdentityAttestationData is a participant's identity-provider
// attestation as the library verified it.
struct VerifiedIdentityAttestationData {
  std::string name;
  std::string email;
  std::string adn;  // account display name
  std::string iss;  // issuer
  std::string idp_type;

  bool operator==(const VerifiedIdentityAttestationData& other) const {
    return name == other.name && email == other.email && adn == other.adn && iss == other.iss &&
           idp_type == other.idp_type;
  }
  bool operator!=(const VerifiedIdentityAttestationData& other) const { return !(*this == other); }

  // printf shows the name and the e-mail address only as their lengths.
  std::string printf() const;
};

// ParticipantInfoUserIdentity is the identity part of a participant record.
class ParticipantInfoUserIdentity {
 public:
  ParticipantInfoUserIdentity() = default;
  // Sets visibility and info; every other field is empty, false or 0.
  ParticipantInfoUserIdentity(const IdentityVisibility& id_visibility, const IdentityInfo& id_info)
      : id_visibility_(id_visibility), id_info_(id_info) {}

  const IdentityVisibility& get_id_visibility() const { return id_visibility_; }
  void set_id_visibility(const IdentityVisibility& v) { id_visibility_ = v; }
  const IdentityInfo& get_id_info() const { return id_info_; }
  void set_id_info(const IdentityInfo& v) { id_info_ = v; }
  ParticipantVerificationStatus get_verification_status() const { return verification_status_; }
  void set_verification_status(ParticipantVerificationStatus v) { verification_status_ = v; }
  const VerifiedIdentityAttestationData& get_identity_attestation_data() const {
    return identity_attestation_data_;
  }
  void set_identity_attestation_data(VerifiedIdentityAttestationData&& v) {
    identity_attestation_data_ = std::move(v);
  }
  const std::string& get_email() const { return email_; }
  void set_email(const std::string& v) { email_ = v; }
  const std::string& get_adn() const { return adn_; }
  void set_adn(const std::string& v) { adn_ = v; }
  bool get_has_idp_attestation() const { return has_idp_attestation_; }
  void set_has_idp_attestation(bool v) { has_idp_attestation_ = v; }
  const ParticipantContactHistory& get_contact_history() const { return contact_history_; }
  void set_contact_history(const ParticipantContactHistory& v) { contact_history_ = v; }

  // operator== compares the first visibility flag, the verification status,
  // the attestation data, the identity info, the attestation flag and the
  // contact-history status; not the e-mail, the adn, the second visibility
  // flag or the history's times and count.
  bool operator==(const ParticipantInfoUserIdentity& other) const;
  bool operator!=(const ParticipantInfoUserIdentity& other) const { return !(*this == other); }

  // printf: status text, ", email:", email, ", adn:", adn, ", attested:" flag.
  std::string printf() const;

 private:
  IdentityVisibility id_visibility_;
  IdentityInfo id_info_;
  ParticipantVerificationStatus verification_status_ = ParticipantVerificationStatus::PENDING;
  VerifiedIdentityAttestationData identity_attestation_data_;
  std::string email_;
  std::string adn_;
  bool has_idp_attestation_ = false;
  ParticipantContactHistory contact_history_;
};

// ParticipantInfoUser is everything the library reports about one
// participant.
class ParticipantInfoUser {
 public:
  ParticipantInfoUser() = default;
  ParticipantInfoUser(const UserID& uid, const MeetingParticipant& participant,
                      const std::string& pkp_hash, const std::string& device_public_key_hex,
                      bool force_visible, const HXDeviceID& untrusted_hx_device_id,
                      const ParticipantInfoUserIdentity& identity)
      : uid_(uid),
        participant_(participant),
        pkp_hash_(pkp_hash),
        device_public_key_hex_(device_public_key_hex),
        force_visible_(force_visible),
        untrusted_hx_device_id_(untrusted_hx_device_id),
        identity_(identity) {}

  const UserID& get_uid() const { return uid_; }
  const MeetingParticipant& get_participant() const { return participant_; }
  std::string get_pkp_hash() const { return pkp_hash_; }  // raw bytes
  std::string get_device_public_key_hex() const { return device_public_key_hex_; }
  bool ForceVisible() const { return force_visible_; }
  HXDeviceID get_untrusted_hx_device_id() const { return untrusted_hx_device_id_; }
  ParticipantInfoUserIdentity get_identity() const { return identity_; }
  ParticipantInfoUserIdentity* mutable_identity() { return &identity_; }

  void set_device_public_key_hex(const std::string& hex) { device_public_key_hex_ = hex; }
  // set_participant stores `p` whole and returns a copy of what it stored.
  MeetingParticipant set_participant(const MeetingParticipant& p) {
    participant_ = p;
    return participant_;
  }
  void set_participant_contact_history(const ParticipantContactHistory& h) {
    identity_.set_contact_history(h);
  }

  std::string get_device_id() const { return participant_.hwid; }
  MeetingUserID get_meeting_uid() const { return participant_.u; }
  MeetingParticipant::MapKey ToMapKey() const { return participant_.ToMapKey(); }

  // SamePerson compares the participants (MeetingParticipant::operator==).
  bool SamePerson(const ParticipantInfoUser& other) const {
    return participant_ == other.participant_;
  }
  // SameComplete also compares the profiles and the identities; the uid, the
  // key-pack hash, the device key, force_visible and the announced device id
  // take no part.
  bool SameComplete(const ParticipantInfoUser& other) const;
  // IsEmpty is SameComplete against a default-made record.
  bool IsEmpty() const;
  bool operator<(const ParticipantInfoUser& other) const {
    return participant_ < other.participant_;
  }

  std::string printf() const;
  std::string printf_short() const;

 private:
  UserID uid_;
  MeetingParticipant participant_;
  std::string pkp_hash_;
  std::string device_public_key_hex_;
  bool force_visible_ = false;
  HXDeviceID untrusted_hx_device_id_;
  ParticipantInfoUserIdentity identity_;
};

// ParticipantInfo is the participant list the library hands to the host.
struct ParticipantInfo {
  std::vector<ParticipantInfoUser> keyed;   // hold the meeting key
  std::vector<ParticipantInfoUser> left;    // left the meeting
  std::vector<ParticipantInfoUser> kicked;  // removed
  ParticipantInfoUser own;                  // the local participant
  uint32_t reserved = 0;  // a change event: the keyed count; 0 otherwise
  uint32_t total_left = 0;
  uint32_t total_kicked = 0;
  bool is_locked = false;

  // printf gives one line per list ("keyed(# = N): [a, b]" and a newline),
  // then "is_locked: " and the flag.
  std::string printf() const;
};

// IdentityAttestationPostResult is the result of posting the user's identity
// attestation; success carries no data.
struct IdentityAttestationPostResult {};

// ParticipantRole is one of the host's roles of a participant.
enum ParticipantRole : uint8_t {
  ParticipantRoleAttendee = 0,
  ParticipantRoleHost = 1,
  ParticipantRoleCohost = 2,
  ParticipantRoleBOModerator = 3,
};

// ParticipantRoles is the host's role mask of a participant: bit r set means
// role r; 0 means no role is known. Bits above 3 pass through SetRaw and
// GetRaw unchanged and answer no query.
class ParticipantRoles {
 public:
  ParticipantRoles() = default;

  bool isRole(const ParticipantRole& r) const { return (mask_ & bit(r)) != 0; }
  void setRole(const ParticipantRole& r) { mask_ |= bit(r); }

  bool IsAttendee() const { return isRole(ParticipantRoleAttendee); }
  bool IsHost() const { return isRole(ParticipantRoleHost); }
  bool IsCohost() const { return isRole(ParticipantRoleCohost); }
  bool IsBOModerator() const { return isRole(ParticipantRoleBOModerator); }
  void SetAttendee() { setRole(ParticipantRoleAttendee); }
  void SetHost() { setRole(ParticipantRoleHost); }
  void SetCohost() { setRole(ParticipantRoleCohost); }
  void SetBOModerator() { setRole(ParticipantRoleBOModerator); }
  bool IsUnknown() const { return mask_ == 0; }

  void SetRaw(uint64_t mask) { mask_ = mask; }
  uint64_t GetRaw() const { return mask_; }

 private:
  // Only the four roles are meaningful; any other number selects no bit.
  static uint64_t bit(ParticipantRole r) { return r <= 3 ? uint64_t{1} << r : 0; }

  uint64_t mask_ = 0;
};

// BulletinBoardItem is one post on a meeting's bulletin board. The trailing
// field belongs to the host; the library sets it to 0 and never reads it.
struct BulletinBoardItem {
  BulletinBoardItem() = default;
  // The parts are taken by value, so that a payload handed over is moved.
  BulletinBoardItem(MeetingParticipant sender_in, std::string category_in,
                    std::vector<uint8_t> payload_in)
      : sender(std::move(sender_in)),
        category(std::move(category_in)),
        payload(std::move(payload_in)) {}

  MeetingParticipant sender;
  std::string category;
  std::vector<uint8_t> payload;
  uint64_t reserved = 0;
};

// BulletinBoardFilter says what to fetch from the board: null stands for
// every category or every author. It refers to values the caller keeps alive
// during the call.
struct BulletinBoardFilter {
  const std::string* category = nullptr;
  const MeetingParticipant* sender = nullptr;
};

// SSLVerifyInfo is the host's certificate-verification settings; the
// library only carries them.
struct SSLVerifyInfo {
  std::string caPath;
  std::string extraCAFolderPath;
  bool skipVerify = false;
  bool enabledCertPin = false;
  bool isJailBreak = false;

  std::string printf() const;
};

// DeviceType is the kind of a user's device.
enum DeviceType : int64_t {
  DeviceTypeNone = 0,
  DeviceTypeDesktop = 1,
  DeviceTypePhone = 2,
  DeviceTypeTablet = 3,
  DeviceTypePersonalRoom = 4,
  DeviceTypeBackupKey = 5,
};

// InitUserPersistentAuthOptions are the options of a user's set-up.
struct InitUserPersistentAuthOptions {
  bool is_ephemeral = false;
  bool is_anonymous = false;
  bool is_guest_retry = false;
  bool hide_email = false;
  std::string login_email;
  std::string idp_domain;
  std::string adn;
  std::string idp_extra;
  std::string extra_text;
  std::string email_opts;
  std::string device_name;
  DeviceType device_type = DeviceTypeNone;
};

// DeviceInfo is a device's text and a 64-bit value; the library only copies it.
struct DeviceInfo {
  std::string text;
  uint64_t value = 0;
};

// BasicUserDeviceInfo is one device of a user as it is shown to the user.
struct BasicUserDeviceInfo {
  std::string name;
  DeviceType type = DeviceTypeNone;
};

// joinStrings gives the elements of `parts` in order with `separator` between
// each two; an empty vector gives the empty text.
std::string joinStrings(const std::vector<std::string>& parts, const char* separator);

}  // namespace halcyx

namespace std {
// Unordered maps keyed by a participant use the record's own hash.
template <>
struct hash<halcyx::MeetingParticipant::MapKey> {
  size_t operator()(const halcyx::MeetingParticipant::MapKey& key) const {
    return static_cast<size_t>(key.Hash());
  }
};
}  // namespace std
