// Printed names of the library's enumerations, the printers of a few small
// records, and the small records and parsers that sit beside them.
//
// Log lines, error texts and the printers of the public records show
// enumeration values by these names. A value outside an enumeration's list
// prints as a fixed text with the number in it, never fails: such values
// arrive from the host and from stored data and must still be loggable.
// Every operation here works only on its arguments and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "foundation/records.h"

namespace halcyx {

// --- Sigchain, device and participant vocabulary ---

enum class SigchainAppKeyIndex : uint64_t {
  EMAIL = 0,
  VOICEMAIL = 1,
  APPLICATION_2 = 2,
  APPLICATION_3 = 3,
};

enum class GroupMemberType : int64_t {
  NONE = 0,
  USER = 1,
  GROUP = 2,
};

enum class ChainType : int64_t {
  NONE = 0,
  USER = 1,
  EMAIL = 2,
  ACCOUNT = 3,
  ADN = 4,
  MEMBERSHIP = 5,
  GROUP = 6,
  GROUPKEYS = 7,
  GROUP_DIR = 8,
};

enum class LinkType : int64_t {
  NONE = 0,
  USER_ROOT = 1,
  USER_DEVICE_ADD = 2,
  USER_DEVICE_APPROVE = 3,
  USER_DEVICE_REVOKE = 4,
  USER_DEVICE_ROTATE = 5,
  USER_PER_USER_KEY_ROTATE = 6,
  USER_EMAIL_CHANGE = 7,
  USER_ACCOUNT_CHANGE = 8,
  USER_DEVICE_RENAME = 9,
  ADN_ROOT = 10,
  ADN_ACCOUNT_ID_CHANGE = 11,
  ACCOUNT_ROOT = 12,
  ACCOUNT_ADN_CHANGE = 13,
  ACCOUNT_IDP_CHANGE = 14,
  MEMBERSHIP_ROOT = 15,
  MEMBERSHIP_CHANGE_MEMBERS = 16,
  EMAIL_ROOT = 17,
  EMAIL_ID_CHANGE = 18,
  ACCOUNT_SETTINGS = 19,
  GROUP_ROOT = 20,
  GROUP_ROSTER = 21,
  GROUP_APPROVE_MEMBERS = 22,
  GROUP_SELF_JOIN = 23,
  GROUP_SETTINGS = 24,
  GROUP_EMAIL_CHANGE = 25,
  GROUPKEYS_ROOT = 26,
  GROUPKEYS_UPDATE = 27,
  GROUPKEYS_ROTATION_REQUIRED = 28,
  MEMBERSHIP_ADD_GROUPS = 29,
};

enum class SigType : int64_t {
  NONE = 0,
  INTRODUCING = 1,
  PREVIOUSLY_VALID = 2,
};

std::string to_string(const SigchainAppKeyIndex& value);
std::string to_string(const GroupMemberType& value);
std::string to_string(const ChainType& value);
std::string to_string(const LinkType& value);
std::string to_string(const SigType& value);
// ContactHistoryStatus and ParticipantVerificationStatus belong to the
// participant records.
std::string to_string(const ContactHistoryStatus& value);
std::string to_string(const ParticipantVerificationStatus& value);
// DeviceType is the host record's enumeration: 0 "NONE" to 5 "BACKUP_KEY".
std::string to_string(const DeviceType& value);

// to_string of a bool is "true" or "false". It is a template so that only a
// real bool reaches it: an integer or pointer handed to an unqualified
// to_string inside this namespace must not quietly print as a truth value.
const std::string& bool_text(bool value);
template <typename T, typename std::enable_if_t<std::is_same<T, bool>::value, int> = 0>
std::string to_string(const T& value) {
  return bool_text(value);
}

// to_string of a vector of texts is "[" + joinStrings(parts, ",") + "]".
std::string to_string(const std::vector<std::string>& parts);

// to_string of the set-up options prints the four flags, the e-mail options
// text, the device name and the device type. The e-mail options text holds
// the user's address, so only its length is shown.
std::string to_string(const InitUserPersistentAuthOptions& options);

// cloud_id_to_string names a key-server cloud: 0 "COMMERCIAL", 2 "GOVERNMENT",
// anything else (1 included) "<unknown Cloud ID: N>".
std::string cloud_id_to_string(uint32_t cloud_id);

// parse_device_type returns `value` as a DeviceType when it is 1 to 5, else
// DeviceTypeNone.
DeviceType parse_device_type(int64_t value);

// parse_group_member_type returns `value` when it is 1 or 2, else NONE.
GroupMemberType parse_group_member_type(int64_t value);

// UserAndDevice pairs a user with one of its devices. Nothing in the library
// builds or reads one; only the types and the order of the members are fixed.
struct UserAndDevice {
  UserAndDevice(const UserID& uid, const std::string& text_1, const std::string& text_2,
                const std::string& text_3, const std::string& text_4, const DeviceInfo& device)
      : uid(uid), text_1(text_1), text_2(text_2), text_3(text_3), text_4(text_4), device(device) {}

  UserID uid;
  std::string text_1;
  std::string text_2;
  std::string text_3;
  std::string text_4;
  DeviceInfo device;
};

// --- The mail interface's vocabulary ---

namespace quillo {

enum class ManifestValidationPoint : uint64_t {
  CREATE_MANIFEST = 1,
  DOCTOR = 2,
  DECRYPT = 3,
};

enum class EntityType : uint32_t {
  UNKNOWN = 0,
  E2E_USER = 1,
  E2E_GROUP = 2,
  EXTERNAL = 3,
  PLMS = 4,
  SERVER_DH = 5,
  PLAINTEXT_GROUP = 6,
  VIRTUAL_USER = 7,
};

enum class EmailVerificationStatus : uint32_t {
  FATAL = 0,
  WARN = 1,
  SUCCESS = 2,
};

enum class EmailE2EEStatus : uint32_t {
  NOT_E2EE = 0,
  IS_E2EE = 1,
};

enum class EmailIdentityStatus : int32_t {
  NO_IDENTITY = 0,
  VALID_IDENTITY = 1,
  VALID_IDENTITY_MISSING_KEYS = 2,
  MAILING_LIST_NO_IDENTITY = 3,
  VIRTUAL_USER_NO_IDENTITY = 4,
};

enum class KeyResolutionMethod : uint32_t {
  ExternalDisallowed = 0,
  ExternalPlaintext = 1,
  ExternalPasswordEncrypted = 2,
  Draft = 3,
  ExternalIgnore = 4,
};

enum class MailboxType : uint32_t {
  NONE = 0,
  INCOMING = 1,
  OUTGOING = 2,
  SENT = 3,
};

enum class KeyType : uint32_t {
  NONE = 0,
  DEVICE = 1,
  PER_USER_EMAIL_SEED = 2,
  EXTERNAL_PLAINTEXT = 3,
  EXTERNAL_PASSWORD_ENCRYPTED = 4,
  PLMS = 5,
  DH_SEED = 6,
  PER_GROUP_EMAIL_SEED = 7,
};

enum class UserSettingType : uint32_t {
  SIGNATURE = 0,
  VACATION_RESPONSE = 1,
};

enum class ManifestVersionObsolescence : int32_t {
  OKAY = 0,
  OBSOLETE = 1,
};

// Codes of an e-mail verification's `code` member.
constexpr uint32_t kEmailVerificationSuccess = 0;
constexpr uint32_t kEmailVerificationRevokedKeyActiveDevice = 1;
constexpr uint32_t kEmailVerificationRevokedDevice = 2;
constexpr uint32_t kEmailVerificationUnsigned = 3;

// EntityResolution prints as the entity type's name, "@", the identifier.
struct EntityResolution {
  EntityType type = EntityType::UNKNOWN;
  std::string id;
};

struct EmailVerification {
  EmailVerificationStatus status = EmailVerificationStatus::FATAL;
  uint32_t code = 0;
  std::string msg;
  EmailE2EEStatus e2ee_status = EmailE2EEStatus::NOT_E2EE;
  std::string delegate_signer;
  bool signer_is_not_delegate = false;
  EntityResolution claimed_signer_resolution;
  EntityResolution current_signer_resolution;
  std::unordered_map<std::string, EntityResolution> verified_recipient_resolutions;
};

struct KeyResolutionOptions {
  KeyResolutionMethod method = KeyResolutionMethod::ExternalDisallowed;
  bool force_latest = false;
  int64_t password_expiration_seconds = 0;
};

// DecryptOptions: only the mailbox type is part of the interface here.
struct DecryptOptions {
  MailboxType mailbox_type = MailboxType::NONE;
};

// get_current_manifest_version is the mail manifest version this build
// writes: 20.
int get_current_manifest_version();

}  // namespace quillo

namespace voicemail {

enum class EntityType : uint32_t {
  UNKNOWN = 0,
  E2E_USER = 1,
  E2E_GROUP = 2,
};

}  // namespace voicemail

std::string to_string(const quillo::ManifestValidationPoint& value);
std::string to_string(const quillo::EntityType& value);
std::string to_string(const quillo::EmailVerificationStatus& value);
std::string to_string(const quillo::EmailE2EEStatus& value);
std::string to_string(const quillo::EmailIdentityStatus& value);
std::string to_string(const quillo::KeyResolutionMethod& value);
std::string to_string(const quillo::MailboxType& value);
std::string to_string(const quillo::KeyType& value);
std::string to_string(const quillo::UserSettingType& value);
std::string to_string(const quillo::ManifestVersionObsolescence& value);
std::string to_string(const voicemail::EntityType& value);

std::string to_string(const quillo::EntityResolution& value);
// "status=" ... "; verified_recipient_resolutions=[key: resolution, ...]",
// the map in its own iteration order.
std::string to_string(const quillo::EmailVerification& value);
// "method: " name "; force_latest: " flag "; password_expiration_seconds: " N "s".
std::string to_string(const quillo::KeyResolutionOptions& value);
// The mailbox type's name alone.
std::string to_string(const quillo::DecryptOptions& value);

// email_verification_status_code_to_string names a verification code:
// "kEmailVerificationSuccess" for 0 to "kEmailVerificationUnsigned" for 3,
// "<unknown code N>" for anything else.
std::string email_verification_status_code_to_string(const uint32_t& code);

}  // namespace halcyx
