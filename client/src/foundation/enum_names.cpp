/*
 * Turns enumeration values and a few small records into text for log lines and error messages. An
 * enumeration printer switches over the known values and returns a fixed name; a value with no
 * case leaves the switch and goes to one shared helper, which puts the number into a fallback
 * text. The record printers build on these, so a bad enumeration value inside a record shows up in
 * the middle of the record's text. Two parsers go the other way and turn unlisted numbers into the
 * "none" value. No state is shared beyond two constant strings, and no call order is needed.
 */
#include "foundation/enum_names.h"

namespace halcyx {

namespace {

// Other-value texts carry the number as the enumeration's own width gives it:
// a signed one keeps its minus sign, an unsigned one prints the large number.
template <typename Enum>
std::string Unknown(const char* prefix, const Enum& value, const char* suffix = ">") {
  // The cast to the underlying type is needed because a scoped enumeration does not convert to an
  // integer by itself. ChainType -1 gives "<Invalid ChainType value: -1>", while a uint32_t
  // enumeration holding the same bits prints 4294967295. std::to_string is qualified because the
  // unqualified name finds this namespace's own overloads, which take no plain integers.
  return prefix + std::to_string(static_cast<std::underlying_type_t<Enum>>(value)) + suffix;
}

}  // namespace

// Returns a reference to one of two function-local constants, so callers can keep it without
// copying. They are built on the first call, which the language makes thread-safe, so it also
// works while other files' globals are still being initialised.
const std::string& bool_text(bool value) {
  static const std::string kTrue = "true";
  static const std::string kFalse = "false";
  return value ? kTrue : kFalse;
}

// The switch has no default, here and in the other enumeration printers, so a compiler with switch
// warnings on can report an enumerator that has no case. Keep the fallback after the switch when
// adding values. For example, 4 prints "<unknown sigchain appkey index: 4>".
std::string to_string(const SigchainAppKeyIndex& value) {
  switch (value) {
    case SigchainAppKeyIndex::EMAIL:
      return "EMAIL";
    case SigchainAppKeyIndex::VOICEMAIL:
      return "VOICEMAIL";
    case SigchainAppKeyIndex::APPLICATION_2:
      return "APPLICATION_2";
    case SigchainAppKeyIndex::APPLICATION_3:
      return "APPLICATION_3";
  }
  return Unknown("<unknown sigchain appkey index: ", value);
}

// Values from parse_group_member_type always have a name here; the fallback is reached only by a
// number cast to the enumeration some other way.
std::string to_string(const GroupMemberType& value) {
  switch (value) {
    case GroupMemberType::NONE:
      return "NONE";
    case GroupMemberType::USER:
      return "USER";
    case GroupMemberType::GROUP:
      return "GROUP";
  }
  return Unknown("<unknown group member type: ", value);
}

std::string to_string(const ChainType& value) {
  switch (value) {
    case ChainType::NONE:
      return "NONE";
    case ChainType::USER:
      return "USER";
    case ChainType::EMAIL:
      return "EMAIL";
    case ChainType::ACCOUNT:
      return "ACCOUNT";
    case ChainType::ADN:
      return "ADN";
    case ChainType::MEMBERSHIP:
      return "MEMBERSHIP";
    case ChainType::GROUP:
      return "GROUP";
    case ChainType::GROUPKEYS:
      return "GROUPKEYS";
    case ChainType::GROUP_DIR:
      return "GROUP_DIR";
  }
  return Unknown("<Invalid ChainType value: ", value);
}

// Numbers are not grouped by name prefix: ACCOUNT_SETTINGS is 19, after the EMAIL links, and
// MEMBERSHIP_ADD_GROUPS is 29, far from 15 and 16. A range test on the number therefore cannot
// stand in for the separate cases.
std::string to_string(const LinkType& value) {
  switch (value) {
    case LinkType::NONE:
      return "NONE";
    case LinkType::USER_ROOT:
      return "USER_ROOT";
    case LinkType::USER_DEVICE_ADD:
      return "USER_DEVICE_ADD";
    case LinkType::USER_DEVICE_APPROVE:
      return "USER_DEVICE_APPROVE";
    case LinkType::USER_DEVICE_REVOKE:
      return "USER_DEVICE_REVOKE";
    case LinkType::USER_DEVICE_ROTATE:
      return "USER_DEVICE_ROTATE";
    case LinkType::USER_PER_USER_KEY_ROTATE:
      return "USER_PER_USER_KEY_ROTATE";
    case LinkType::USER_EMAIL_CHANGE:
      return "USER_EMAIL_CHANGE";
    case LinkType::USER_ACCOUNT_CHANGE:
      return "USER_ACCOUNT_CHANGE";
    case LinkType::USER_DEVICE_RENAME:
      return "USER_DEVICE_RENAME";
    case LinkType::ADN_ROOT:
      return "ADN_ROOT";
    case LinkType::ADN_ACCOUNT_ID_CHANGE:
      return "ADN_ACCOUNT_ID_CHANGE";
    case LinkType::ACCOUNT_ROOT:
      return "ACCOUNT_ROOT";
    case LinkType::ACCOUNT_ADN_CHANGE:
      return "ACCOUNT_ADN_CHANGE";
    case LinkType::ACCOUNT_IDP_CHANGE:
      return "ACCOUNT_IDP_CHANGE";
    case LinkType::MEMBERSHIP_ROOT:
      return "MEMBERSHIP_ROOT";
    case LinkType::MEMBERSHIP_CHANGE_MEMBERS:
      return "MEMBERSHIP_CHANGE_MEMBERS";
    case LinkType::EMAIL_ROOT:
      return "EMAIL_ROOT";
    case LinkType::EMAIL_ID_CHANGE:
      return "EMAIL_ID_CHANGE";
    case LinkType::ACCOUNT_SETTINGS:
      return "ACCOUNT_SETTINGS";
    case LinkType::GROUP_ROOT:
      return "GROUP_ROOT";
    case LinkType::GROUP_ROSTER:
      return "GROUP_ROSTER";
    case LinkType::GROUP_APPROVE_MEMBERS:
      return "GROUP_APPROVE_MEMBERS";
    case LinkType::GROUP_SELF_JOIN:
      return "GROUP_SELF_JOIN";
    case LinkType::GROUP_SETTINGS:
      return "GROUP_SETTINGS";
    case LinkType::GROUP_EMAIL_CHANGE:
      return "GROUP_EMAIL_CHANGE";
    case LinkType::GROUPKEYS_ROOT:
      return "GROUPKEYS_ROOT";
    case LinkType::GROUPKEYS_UPDATE:
      return "GROUPKEYS_UPDATE";
    case LinkType::GROUPKEYS_ROTATION_REQUIRED:
      return "GROUPKEYS_ROTATION_REQUIRED";
    case LinkType::MEMBERSHIP_ADD_GROUPS:
      return "MEMBERSHIP_ADD_GROUPS";
  }
  return Unknown("<Invalid LinkType value: ", value);
}

std::string to_string(const SigType& value) {
  switch (value) {
    case SigType::NONE:
      return "NONE";
    case SigType::INTRODUCING:
      return "INTRODUCING";
    case SigType::PREVIOUSLY_VALID:
      return "PREVIOUSLY_VALID";
  }
  return Unknown("<Invalid SigType value: ", value);
}

// The listed names are in angle brackets too, so brackets alone do not mark a bad value. "<unknown
// contact>" is a listed status, whereas "<unknown status N>" means the number N has no case.
std::string to_string(const ContactHistoryStatus& value) {
  switch (value) {
    case ContactHistoryStatus::PENDING:
      return "<pending>";
    case ContactHistoryStatus::NO_IDENTITY:
      return "<no identity>";
    case ContactHistoryStatus::UNKNOWN_CONTACT:
      return "<unknown contact>";
    case ContactHistoryStatus::KNOWN_CONTACT_NEW_DEVICE:
      return "<known contact, new device>";
    case ContactHistoryStatus::KNOWN_CONTACT_AND_DEVICE:
      return "<known contact and device>";
  }
  return Unknown("<unknown status ", value);
}

// Shares "<pending>", "<no identity>" and the fallback text with ContactHistoryStatus, so a log
// line must say by other means which of the two it shows.
std::string to_string(const ParticipantVerificationStatus& value) {
  switch (value) {
    case ParticipantVerificationStatus::PENDING:
      return "<pending>";
    case ParticipantVerificationStatus::NO_IDENTITY:
      return "<no identity>";
    case ParticipantVerificationStatus::FAILED_VERIFICATION:
      return "<failed verification>";
    case ParticipantVerificationStatus::VERIFIED:
      return "<verified>";
  }
  return Unknown("<unknown status ", value);
}

std::string to_string(const DeviceType& value) {
  switch (value) {
    case DeviceTypeNone:
      return "NONE";
    case DeviceTypeDesktop:
      return "DESKTOP";
    case DeviceTypePhone:
      return "PHONE";
    case DeviceTypeTablet:
      return "TABLET";
    // This text differs from the enumerator's name, so a log search has to use the text.
    case DeviceTypePersonalRoom:
      return "PERSONAL_VEXO_ROOM";
    case DeviceTypeBackupKey:
      return "BACKUP_KEY";
  }
  return Unknown("<Invalid DeviceType value: ", value);
}

std::string to_string(const std::vector<std::string>& parts) {
  return "[" + joinStrings(parts, ",") + "]";
}

// The length comes from size(), so it counts bytes, not characters: a 12-byte text prints as
// "<redacted, 12 bytes>". When the text is empty, nothing follows "EmailOpts: ", which is how a
// reader tells that it was not given.
std::string to_string(const InitUserPersistentAuthOptions& options) {
  // The e-mail options text carries the user's address; a log line only needs
  // to tell whether it was given.
  const std::string email_opts =
      options.email_opts.empty()
          ? std::string()
          : "<redacted, " + std::to_string(options.email_opts.size()) + " bytes>";
  return "Meeting opts: is_ephemeral: " + bool_text(options.is_ephemeral) +
         " is_anonymous: " + bool_text(options.is_anonymous) +
         " is_guest_retry: " + bool_text(options.is_guest_retry) +
         " hide_email: " + bool_text(options.hide_email) + " EmailOpts: " + email_opts +
         " ServiceOpts: device_name: " + options.device_name +
         " device_type: " + to_string(options.device_type);
}

// The identifier is a plain integer, so this has a name of its own; a to_string taking uint32_t
// would also accept other integers by conversion. The default case does the work that the shared
// fallback does for enumerations.
std::string cloud_id_to_string(uint32_t cloud_id) {
  switch (cloud_id) {
    case 0:
      return "COMMERCIAL";
    case 2:
      return "GOVERNMENT";
    default:
      return "<unknown Cloud ID: " + std::to_string(cloud_id) + ">";
  }
}

// The range test relies on the device types from Desktop to BackupKey being numbered without gaps,
// and a type added after BackupKey needs a new upper bound. The comparison runs on the full 64
// bits before the cast, so 4294967297 becomes DeviceTypeNone instead of being cut down to 1.
DeviceType parse_device_type(int64_t value) {
  if (value >= DeviceTypeDesktop && value <= DeviceTypeBackupKey) {
    return static_cast<DeviceType>(value);
  }
  return DeviceTypeNone;
}

// The result does not show whether the input was 0 or an unlisted number such as 3 or -1. A new
// member type must be added to this condition as well as to the printer, or it will be read as
// NONE.
GroupMemberType parse_group_member_type(int64_t value) {
  if (value == static_cast<int64_t>(GroupMemberType::USER) ||
      value == static_cast<int64_t>(GroupMemberType::GROUP)) {
    return static_cast<GroupMemberType>(value);
  }
  return GroupMemberType::NONE;
}

// --- mail and voicemail ---

namespace quillo {

// The number sits in the function body, not in the header, so callers need no recompiling when it
// changes.
int get_current_manifest_version() { return 20; }

}  // namespace quillo

// The enumeration starts at 1, so a zero-initialised value prints "<unknown validation point: 0>".
std::string to_string(const quillo::ManifestValidationPoint& value) {
  switch (value) {
    case quillo::ManifestValidationPoint::CREATE_MANIFEST:
      return "CREATE_MANIFEST";
    case quillo::ManifestValidationPoint::DOCTOR:
      return "DOCTOR";
    case quillo::ManifestValidationPoint::DECRYPT:
      return "DECRYPT";
  }
  return Unknown("<unknown validation point: ", value);
}

std::string to_string(const quillo::EntityType& value) {
  using T = quillo::EntityType;
  switch (value) {
    case T::UNKNOWN:
      return "UNKNOWN";
    case T::E2E_USER:
      return "E2E_USER";
    case T::E2E_GROUP:
      return "E2E_GROUP";
    case T::EXTERNAL:
      return "EXTERNAL";
    case T::PLMS:
      return "PLMS";
    case T::SERVER_DH:
      return "SERVER_DH";
    case T::PLAINTEXT_GROUP:
      return "PLAINTEXT_GROUP";
    case T::VIRTUAL_USER:
      return "VIRTUAL_USER";
  }
  return Unknown("<unknown entity type: ", value);
}

std::string to_string(const quillo::EmailVerificationStatus& value) {
  switch (value) {
    case quillo::EmailVerificationStatus::FATAL:
      return "FATAL";
    case quillo::EmailVerificationStatus::WARN:
      return "WARN";
    case quillo::EmailVerificationStatus::SUCCESS:
      return "SUCCESS";
  }
  return Unknown("<unknown status: ", value);
}

std::string to_string(const quillo::EmailE2EEStatus& value) {
  switch (value) {
    case quillo::EmailE2EEStatus::NOT_E2EE:
      return "NOT_E2EE";
    case quillo::EmailE2EEStatus::IS_E2EE:
      return "IS_E2EE";
  }
  return Unknown("<unknown e2ee type: ", value);
}

// This enumeration is signed and EmailVerificationStatus is not, though both use the same fallback
// text: -1 prints "<unknown status: -1>" here and the same bits print 4294967295 there.
std::string to_string(const quillo::EmailIdentityStatus& value) {
  using S = quillo::EmailIdentityStatus;
  switch (value) {
    case S::NO_IDENTITY:
      return "NO_IDENTITY";
    case S::VALID_IDENTITY:
      return "VALID_IDENTITY";
    case S::VALID_IDENTITY_MISSING_KEYS:
      return "VALID_IDENTITY_MISSING_KEYS";
    case S::MAILING_LIST_NO_IDENTITY:
      return "MAILING_LIST_NO_IDENTITY";
    case S::VIRTUAL_USER_NO_IDENTITY:
      return "VIRTUAL_USER_NO_IDENTITY";
  }
  return Unknown("<unknown status: ", value);
}

// These names are in mixed case, unlike those of the neighbouring printers, which matters when
// searching logs.
std::string to_string(const quillo::KeyResolutionMethod& value) {
  using M = quillo::KeyResolutionMethod;
  switch (value) {
    case M::ExternalDisallowed:
      return "ExternalDisallowed";
    case M::ExternalPlaintext:
      return "ExternalPlaintext";
    case M::ExternalPasswordEncrypted:
      return "ExternalPasswordEncrypted";
    case M::Draft:
      return "Draft";
    case M::ExternalIgnore:
      return "ExternalIgnore";
  }
  return Unknown("<unknown resolution method: ", value);
}

std::string to_string(const quillo::MailboxType& value) {
  switch (value) {
    case quillo::MailboxType::NONE:
      return "NONE";
    case quillo::MailboxType::INCOMING:
      return "INCOMING";
    case quillo::MailboxType::OUTGOING:
      return "OUTGOING";
    case quillo::MailboxType::SENT:
      return "SENT";
  }
  return Unknown("<unknown mailbox type: ", value);
}

// Numbers do not carry over between enumerations even where names match: PLMS is 5 here but 4 in
// quillo::EntityType.
std::string to_string(const quillo::KeyType& value) {
  using K = quillo::KeyType;
  switch (value) {
    case K::NONE:
      return "NONE";
    case K::DEVICE:
      return "DEVICE";
    case K::PER_USER_EMAIL_SEED:
      return "PER_USER_EMAIL_SEED";
    case K::EXTERNAL_PLAINTEXT:
      return "EXTERNAL_PLAINTEXT";
    case K::EXTERNAL_PASSWORD_ENCRYPTED:
      return "EXTERNAL_PASSWORD_ENCRYPTED";
    case K::PLMS:
      return "PLMS";
    case K::DH_SEED:
      return "DH_SEED";
    case K::PER_GROUP_EMAIL_SEED:
      return "PER_GROUP_EMAIL_SEED";
  }
  return Unknown("<unknown key type: ", value);
}

// Zero is a real setting here, so a value that was never set prints as "SIGNATURE".
std::string to_string(const quillo::UserSettingType& value) {
  switch (value) {
    case quillo::UserSettingType::SIGNATURE:
      return "SIGNATURE";
    case quillo::UserSettingType::VACATION_RESPONSE:
      return "VACATION_RESPONSE";
  }
  return Unknown("<unknown user setting type: ", value);
}

std::string to_string(const quillo::ManifestVersionObsolescence& value) {
  switch (value) {
    case quillo::ManifestVersionObsolescence::OKAY:
      return "OKAY";
    case quillo::ManifestVersionObsolescence::OBSOLETE:
      return "OBSOLETE";
  }
  return Unknown("<unknown obsolescence: ", value);
}

// Knows only three of the types that quillo::EntityType has, with the same fallback text. The
// number 3 prints "EXTERNAL" there and "<unknown entity type: 3>" here.
std::string to_string(const voicemail::EntityType& value) {
  switch (value) {
    case voicemail::EntityType::UNKNOWN:
      return "UNKNOWN";
    case voicemail::EntityType::E2E_USER:
      return "E2E_USER";
    case voicemail::EntityType::E2E_GROUP:
      return "E2E_GROUP";
  }
  return Unknown("<unknown entity type: ", value);
}

// The codes are integer constants and not an enumeration, so the compiler cannot report a missing
// case; a new constant has to be added here by hand. Until then it prints as, for example,
// "<unknown code 4>".
std::string email_verification_status_code_to_string(const uint32_t& code) {
  switch (code) {
    case quillo::kEmailVerificationSuccess:
      return "kEmailVerificationSuccess";
    case quillo::kEmailVerificationRevokedKeyActiveDevice:
      return "kEmailVerificationRevokedKeyActiveDevice";
    case quillo::kEmailVerificationRevokedDevice:
      return "kEmailVerificationRevokedDevice";
    case quillo::kEmailVerificationUnsigned:
      return "kEmailVerificationUnsigned";
    default:
      return "<unknown code " + std::to_string(code) + ">";
  }
}

// No type name or fallback text contains "@", so the first "@" ends the type and the rest is the
// identifier, even if that has an "@" itself. A default record prints "UNKNOWN@".
std::string to_string(const quillo::EntityResolution& value) {
  return to_string(value.type) + "@" + value.id;
}

// Status and code are printed independently and are not checked against each other. A default
// record starts "status=FATAL; code=kEmailVerificationSuccess; msg=; e2ee_status=NOT_E2EE",
// because the code's zero value is the success code.
std::string to_string(const quillo::EmailVerification& value) {
  std::string out = "status=" + to_string(value.status) +
                    "; code=" + email_verification_status_code_to_string(value.code) +
                    "; msg=" + value.msg + "; e2ee_status=" + to_string(value.e2ee_status) +
                    "; delegate_signer=" + value.delegate_signer +
                    "; signer_is_not_delegate=" + bool_text(value.signer_is_not_delegate) +
                    "; claimed_signer_resolution=" + to_string(value.claimed_signer_resolution) +
                    "; current_signer_resolution=" + to_string(value.current_signer_resolution) +
                    "; verified_recipient_resolutions=[";
  // The separator goes before each entry except the first, so an empty map gives "[]" and no comma
  // trails. Equal maps may iterate in different orders, so this text is not suited to comparing
  // two records.
  bool first = true;
  for (const auto& entry : value.verified_recipient_resolutions) {
    if (!first) out += ", ";
    first = false;
    out += entry.first + ": " + to_string(entry.second);
  }
  out += "]";
  return out;
}

// A default record prints "method: ExternalDisallowed; force_latest: false;
// password_expiration_seconds: 0s".
std::string to_string(const quillo::KeyResolutionOptions& value) {
  return "method: " + to_string(value.method) + "; force_latest: " + bool_text(value.force_latest) +
         "; password_expiration_seconds: " + std::to_string(value.password_expiration_seconds) +
         "s";
}

// An unlisted mailbox type shows only that enumeration's fallback, such as "<unknown mailbox type:
// 9>", with nothing to say it came from decrypt options.
std::string to_string(const quillo::DecryptOptions& value) { return to_string(value.mailbox_type); }

}  // namespace halcyx
