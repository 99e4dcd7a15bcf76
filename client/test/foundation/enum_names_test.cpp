/*
 * Pins the exact text that the enumeration and record printers produce, along with the parsers
 * that turn numbers back into enumeration values. Most tests build a table of printed and expected
 * strings and hand it to one comparing helper. Known names come first, then values outside each
 * range, then records that embed those names, so a changed enumeration name can fail record tests
 * as well. A compile-time check keeps integers and pointers away from the bool printer. The texts
 * are compared literally, down to spaces and separators.
 */
#include "foundation/enum_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/errors.h"

namespace halcyx {
namespace {

// The printer's result is stored as a finished string, so all printers of a table have already run
// before the first comparison; a printer that throws stops the test before any row is checked.
struct NameCase {
  const char* what;
  std::string printed;
  std::string expected;
};

// Uses the non-fatal EXPECT, so one wrong name does not hide others further down the table. The
// label appears only in the failure output.
void ExpectNames(const std::vector<NameCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.printed, c.expected);
  }
}

// Every name of every enumeration: a printer that swaps two names or drops a
// case compiles cleanly, so each one is pinned here.
TEST(EnumNames, EveryValueOfTheSigchainAndDeviceVocabulary) {
  // Texts are not always the enumerator's spelling: DeviceTypePersonalRoom prints as
  // PERSONAL_VEXO_ROOM, and the contact and verification states print as phrases in angle
  // brackets. The numbers in the labels serve failure output and are not compared with anything.
  ExpectNames({
      {"appkey 0", to_string(SigchainAppKeyIndex::EMAIL), "EMAIL"},
      {"appkey 1", to_string(SigchainAppKeyIndex::VOICEMAIL), "VOICEMAIL"},
      {"appkey 2", to_string(SigchainAppKeyIndex::APPLICATION_2), "APPLICATION_2"},
      {"appkey 3", to_string(SigchainAppKeyIndex::APPLICATION_3), "APPLICATION_3"},
      {"member 0", to_string(GroupMemberType::NONE), "NONE"},
      {"member 1", to_string(GroupMemberType::USER), "USER"},
      {"member 2", to_string(GroupMemberType::GROUP), "GROUP"},
      {"chain 0", to_string(ChainType::NONE), "NONE"},
      {"chain 1", to_string(ChainType::USER), "USER"},
      {"chain 2", to_string(ChainType::EMAIL), "EMAIL"},
      {"chain 3", to_string(ChainType::ACCOUNT), "ACCOUNT"},
      {"chain 4", to_string(ChainType::ADN), "ADN"},
      {"chain 5", to_string(ChainType::MEMBERSHIP), "MEMBERSHIP"},
      {"chain 6", to_string(ChainType::GROUP), "GROUP"},
      {"chain 7", to_string(ChainType::GROUPKEYS), "GROUPKEYS"},
      {"chain 8", to_string(ChainType::GROUP_DIR), "GROUP_DIR"},
      {"device 0", to_string(DeviceTypeNone), "NONE"},
      {"device 1", to_string(DeviceTypeDesktop), "DESKTOP"},
      {"device 2", to_string(DeviceTypePhone), "PHONE"},
      {"device 3", to_string(DeviceTypeTablet), "TABLET"},
      {"device 4", to_string(DeviceTypePersonalRoom), "PERSONAL_VEXO_ROOM"},
      {"device 5", to_string(DeviceTypeBackupKey), "BACKUP_KEY"},
      {"sig 0", to_string(SigType::NONE), "NONE"},
      {"sig 1", to_string(SigType::INTRODUCING), "INTRODUCING"},
      {"sig 2", to_string(SigType::PREVIOUSLY_VALID), "PREVIOUSLY_VALID"},
      {"contact 0", to_string(ContactHistoryStatus::PENDING), "<pending>"},
      {"contact 1", to_string(ContactHistoryStatus::NO_IDENTITY), "<no identity>"},
      {"contact 2", to_string(ContactHistoryStatus::UNKNOWN_CONTACT), "<unknown contact>"},
      {"contact 3", to_string(ContactHistoryStatus::KNOWN_CONTACT_NEW_DEVICE),
       "<known contact, new device>"},
      {"contact 4", to_string(ContactHistoryStatus::KNOWN_CONTACT_AND_DEVICE),
       "<known contact and device>"},
      {"verification 0", to_string(ParticipantVerificationStatus::PENDING), "<pending>"},
      {"verification 1", to_string(ParticipantVerificationStatus::NO_IDENTITY), "<no identity>"},
      {"verification 2", to_string(ParticipantVerificationStatus::FAILED_VERIFICATION),
       "<failed verification>"},
      {"verification 3", to_string(ParticipantVerificationStatus::VERIFIED), "<verified>"},
  });
}

// The position in the table is the enumeration's number, so names have to stay in numeric order
// and not be grouped by chain. ACCOUNT_SETTINGS, for instance, is 19 while ACCOUNT_ROOT is 12, and
// MEMBERSHIP_ADD_GROUPS is 29, after the GROUPKEYS names.
TEST(EnumNames, EveryLinkTypeInOrder) {
  const char* const kNames[] = {
      "NONE",
      "USER_ROOT",
      "USER_DEVICE_ADD",
      "USER_DEVICE_APPROVE",
      "USER_DEVICE_REVOKE",
      "USER_DEVICE_ROTATE",
      "USER_PER_USER_KEY_ROTATE",
      "USER_EMAIL_CHANGE",
      "USER_ACCOUNT_CHANGE",
      "USER_DEVICE_RENAME",
      "ADN_ROOT",
      "ADN_ACCOUNT_ID_CHANGE",
      "ACCOUNT_ROOT",
      "ACCOUNT_ADN_CHANGE",
      "ACCOUNT_IDP_CHANGE",
      "MEMBERSHIP_ROOT",
      "MEMBERSHIP_CHANGE_MEMBERS",
      "EMAIL_ROOT",
      "EMAIL_ID_CHANGE",
      "ACCOUNT_SETTINGS",
      "GROUP_ROOT",
      "GROUP_ROSTER",
      "GROUP_APPROVE_MEMBERS",
      "GROUP_SELF_JOIN",
      "GROUP_SETTINGS",
      "GROUP_EMAIL_CHANGE",
      "GROUPKEYS_ROOT",
      "GROUPKEYS_UPDATE",
      "GROUPKEYS_ROTATION_REQUIRED",
      "MEMBERSHIP_ADD_GROUPS",
  };
  // The bound equals the table's length, 30 names for 0 to 29. A new link type needs a name
  // appended here, a higher bound and a new first invalid number below.
  for (int64_t v = 0; v < 30; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(to_string(static_cast<LinkType>(v)), kNames[v]);
  }
  // The first number past the table must fall through to the text for invalid values instead of
  // borrowing a neighbour's name.
  EXPECT_EQ(to_string(static_cast<LinkType>(30)), "<Invalid LinkType value: 30>");
}

TEST(EnumNames, EveryValueOfTheMailAndVoicemailVocabulary) {
  using namespace quillo;
  // With the using directive, plain EntityType means the mail enumeration. The voicemail one has
  // the same name but only three values, so it stays qualified. The argument's type selects the
  // to_string overload.
  ExpectNames({
      {"point 1", to_string(ManifestValidationPoint::CREATE_MANIFEST), "CREATE_MANIFEST"},
      {"point 2", to_string(ManifestValidationPoint::DOCTOR), "DOCTOR"},
      {"point 3", to_string(ManifestValidationPoint::DECRYPT), "DECRYPT"},
      {"entity 0", to_string(EntityType::UNKNOWN), "UNKNOWN"},
      {"entity 1", to_string(EntityType::E2E_USER), "E2E_USER"},
      {"entity 2", to_string(EntityType::E2E_GROUP), "E2E_GROUP"},
      {"entity 3", to_string(EntityType::EXTERNAL), "EXTERNAL"},
      {"entity 4", to_string(EntityType::PLMS), "PLMS"},
      {"entity 5", to_string(EntityType::SERVER_DH), "SERVER_DH"},
      {"entity 6", to_string(EntityType::PLAINTEXT_GROUP), "PLAINTEXT_GROUP"},
      {"entity 7", to_string(EntityType::VIRTUAL_USER), "VIRTUAL_USER"},
      {"verification 0", to_string(EmailVerificationStatus::FATAL), "FATAL"},
      {"verification 1", to_string(EmailVerificationStatus::WARN), "WARN"},
      {"verification 2", to_string(EmailVerificationStatus::SUCCESS), "SUCCESS"},
      {"e2ee 0", to_string(EmailE2EEStatus::NOT_E2EE), "NOT_E2EE"},
      {"e2ee 1", to_string(EmailE2EEStatus::IS_E2EE), "IS_E2EE"},
      {"identity 0", to_string(EmailIdentityStatus::NO_IDENTITY), "NO_IDENTITY"},
      {"identity 1", to_string(EmailIdentityStatus::VALID_IDENTITY), "VALID_IDENTITY"},
      {"identity 2", to_string(EmailIdentityStatus::VALID_IDENTITY_MISSING_KEYS),
       "VALID_IDENTITY_MISSING_KEYS"},
      {"identity 3", to_string(EmailIdentityStatus::MAILING_LIST_NO_IDENTITY),
       "MAILING_LIST_NO_IDENTITY"},
      {"identity 4", to_string(EmailIdentityStatus::VIRTUAL_USER_NO_IDENTITY),
       "VIRTUAL_USER_NO_IDENTITY"},
      {"method 0", to_string(KeyResolutionMethod::ExternalDisallowed), "ExternalDisallowed"},
      {"method 1", to_string(KeyResolutionMethod::ExternalPlaintext), "ExternalPlaintext"},
      {"method 2", to_string(KeyResolutionMethod::ExternalPasswordEncrypted),
       "ExternalPasswordEncrypted"},
      {"method 3", to_string(KeyResolutionMethod::Draft), "Draft"},
      {"method 4", to_string(KeyResolutionMethod::ExternalIgnore), "ExternalIgnore"},
      {"mailbox 0", to_string(MailboxType::NONE), "NONE"},
      {"mailbox 1", to_string(MailboxType::INCOMING), "INCOMING"},
      {"mailbox 2", to_string(MailboxType::OUTGOING), "OUTGOING"},
      {"mailbox 3", to_string(MailboxType::SENT), "SENT"},
      {"key 0", to_string(KeyType::NONE), "NONE"},
      {"key 1", to_string(KeyType::DEVICE), "DEVICE"},
      {"key 2", to_string(KeyType::PER_USER_EMAIL_SEED), "PER_USER_EMAIL_SEED"},
      {"key 3", to_string(KeyType::EXTERNAL_PLAINTEXT), "EXTERNAL_PLAINTEXT"},
      {"key 4", to_string(KeyType::EXTERNAL_PASSWORD_ENCRYPTED), "EXTERNAL_PASSWORD_ENCRYPTED"},
      {"key 5", to_string(KeyType::PLMS), "PLMS"},
      {"key 6", to_string(KeyType::DH_SEED), "DH_SEED"},
      {"key 7", to_string(KeyType::PER_GROUP_EMAIL_SEED), "PER_GROUP_EMAIL_SEED"},
      {"setting 0", to_string(UserSettingType::SIGNATURE), "SIGNATURE"},
      {"setting 1", to_string(UserSettingType::VACATION_RESPONSE), "VACATION_RESPONSE"},
      {"obsolescence 0", to_string(ManifestVersionObsolescence::OKAY), "OKAY"},
      {"obsolescence 1", to_string(ManifestVersionObsolescence::OBSOLETE), "OBSOLETE"},
      {"voicemail 0", to_string(voicemail::EntityType::UNKNOWN), "UNKNOWN"},
      {"voicemail 1", to_string(voicemail::EntityType::E2E_USER), "E2E_USER"},
      {"voicemail 2", to_string(voicemail::EntityType::E2E_GROUP), "E2E_GROUP"},
      {"code 0", email_verification_status_code_to_string(0), "kEmailVerificationSuccess"},
      {"code 1", email_verification_status_code_to_string(1),
       "kEmailVerificationRevokedKeyActiveDevice"},
      {"code 2", email_verification_status_code_to_string(2), "kEmailVerificationRevokedDevice"},
      {"code 3", email_verification_status_code_to_string(3), "kEmailVerificationUnsigned"},
  });
}

// The number in an other-value text follows the enumeration's width: signed
// ones keep the minus sign, unsigned ones print the wrapped value.
TEST(EnumNames, OtherValuesPrintTheirNumberAsTheWidthGivesIt) {
  // Casting these maxima sets every bit of the value. An unsigned 64-bit enumeration then prints
  // 18446744073709551615 and an unsigned 32-bit one 4294967295, where a signed printer would give
  // -1.
  constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
  constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
  // Many rows use the first number after the last named value, such as 3 for SigType or 8 for
  // KeyType, so a new enumerator there has to move its row. The wording differs between printers,
  // with a colon in "<unknown status: 3>" but none in "<unknown status 4>", and both forms are
  // pinned as they are.
  ExpectNames({
      {"appkey", to_string(static_cast<SigchainAppKeyIndex>(kMax64)),
       "<unknown sigchain appkey index: 18446744073709551615>"},
      {"member", to_string(static_cast<GroupMemberType>(-2)), "<unknown group member type: -2>"},
      {"chain", to_string(static_cast<ChainType>(9)), "<Invalid ChainType value: 9>"},
      {"device -1", to_string(static_cast<DeviceType>(-1)), "<Invalid DeviceType value: -1>"},
      {"device 6", to_string(static_cast<DeviceType>(6)), "<Invalid DeviceType value: 6>"},
      {"link", to_string(static_cast<LinkType>(-1)), "<Invalid LinkType value: -1>"},
      {"sig", to_string(static_cast<SigType>(3)), "<Invalid SigType value: 3>"},
      {"contact", to_string(static_cast<ContactHistoryStatus>(-7)), "<unknown status -7>"},
      {"verification", to_string(static_cast<ParticipantVerificationStatus>(4)),
       "<unknown status 4>"},
      {"point 0", to_string(static_cast<quillo::ManifestValidationPoint>(0)),
       "<unknown validation point: 0>"},
      {"entity all bits", to_string(static_cast<quillo::EntityType>(kMax32)),
       "<unknown entity type: 4294967295>"},
      {"email status", to_string(static_cast<quillo::EmailVerificationStatus>(3)),
       "<unknown status: 3>"},
      {"e2ee", to_string(static_cast<quillo::EmailE2EEStatus>(2)), "<unknown e2ee type: 2>"},
      {"identity", to_string(static_cast<quillo::EmailIdentityStatus>(-1)), "<unknown status: -1>"},
      {"method", to_string(static_cast<quillo::KeyResolutionMethod>(5)),
       "<unknown resolution method: 5>"},
      {"mailbox", to_string(static_cast<quillo::MailboxType>(4)), "<unknown mailbox type: 4>"},
      {"key", to_string(static_cast<quillo::KeyType>(8)), "<unknown key type: 8>"},
      {"setting", to_string(static_cast<quillo::UserSettingType>(2)),
       "<unknown user setting type: 2>"},
      {"obsolescence", to_string(static_cast<quillo::ManifestVersionObsolescence>(-5)),
       "<unknown obsolescence: -5>"},
      {"voicemail", to_string(static_cast<voicemail::EntityType>(3)), "<unknown entity type: 3>"},
      {"code", email_verification_status_code_to_string(4), "<unknown code 4>"},
      {"code max", email_verification_status_code_to_string(kMax32), "<unknown code 4294967295>"},
  });
}

// The named values are not contiguous: 0 and 2 have names, while 1 between them counts as unknown.
// A plain range check or a two-entry table indexed by the number would get this wrong.
TEST(EnumNames, CloudIdentifiers) {
  ExpectNames({
      {"0", cloud_id_to_string(0), "COMMERCIAL"},
      {"1", cloud_id_to_string(1), "<unknown Cloud ID: 1>"},
      {"2", cloud_id_to_string(2), "GOVERNMENT"},
      {"max", cloud_id_to_string(std::numeric_limits<uint32_t>::max()),
       "<unknown Cloud ID: 4294967295>"},
  });
}

TEST(EnumParsers, OutOfRangeNumbersBecomeNone) {
  // Zero and every rejected number give the same result, so a caller cannot tell an explicit NONE
  // from an unknown device type. The rows test both sides of the valid range 0 to 5 and the two
  // extremes of the 64-bit input.
  const struct {
    int64_t in;
    DeviceType out;
  } kDevices[] = {
      {0, DeviceTypeNone},
      {1, DeviceTypeDesktop},
      {4, DeviceTypePersonalRoom},
      {5, DeviceTypeBackupKey},
      {6, DeviceTypeNone},
      {-3, DeviceTypeNone},
      {std::numeric_limits<int64_t>::min(), DeviceTypeNone},
      {std::numeric_limits<int64_t>::max(), DeviceTypeNone},
  };
  for (const auto& c : kDevices) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_device_type(c.in), c.out);
  }
  // Same rule with a shorter range: 0 to 2 map to their values, while 3 and -1, the nearest
  // numbers outside, become NONE.
  const struct {
    int64_t in;
    GroupMemberType out;
  } kMembers[] = {
      {0, GroupMemberType::NONE}, {1, GroupMemberType::USER},  {2, GroupMemberType::GROUP},
      {3, GroupMemberType::NONE}, {-1, GroupMemberType::NONE},
  };
  for (const auto& c : kMembers) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_group_member_type(c.in), c.out);
  }
}

// Only a real bool may reach the bool printer: an integer handed to an
// unqualified to_string inside the namespace must not compile into "true".
template <typename T, typename = void>
struct HasToString : std::false_type {};
// Chosen only when the to_string call inside decltype compiles; otherwise substitution fails
// quietly and the primary template answers false. The call is unqualified, so it sees the
// overloads of this namespace. For int and const char* argument-dependent lookup adds nothing,
// which keeps std::to_string out of the answer.
template <typename T>
struct HasToString<T, std::void_t<decltype(to_string(std::declval<const T&>()))>> : std::true_type {
};
// Both int and pointers convert to bool implicitly, so an ordinary to_string(bool) overload would
// accept them. These assertions turn such a change into a build error instead of a misleading
// "true" in a log.
static_assert(HasToString<bool>::value, "bool prints");
static_assert(!HasToString<int>::value, "an int must not print as a bool");
static_assert(!HasToString<const char*>::value, "a pointer must not print as a bool");

TEST(RecordPrinters, BoolAndVectorOfTexts) {
  EXPECT_EQ(to_string(true), "true");
  EXPECT_EQ(to_string(false), "false");
  // The separator depends on the number of elements, not on their content: two empty strings print
  // as "[,]", which stays distinct from the "[]" of an empty vector. The list printer uses a bare
  // comma, while joinStrings takes its separator from the caller.
  ExpectNames({
      {"empty", to_string(std::vector<std::string>{}), "[]"},
      {"one", to_string(std::vector<std::string>{"a"}), "[a]"},
      {"two", to_string(std::vector<std::string>{"a", "b"}), "[a,b]"},
      {"empty elements", to_string(std::vector<std::string>{"", ""}), "[,]"},
      {"join", joinStrings({"a", "b"}, ", "), "a, b"},
  });
}

TEST(RecordPrinters, MailRecords) {
  quillo::KeyResolutionOptions options;
  options.method = quillo::KeyResolutionMethod::Draft;
  options.force_latest = true;
  options.password_expiration_seconds = 60;
  EXPECT_EQ(to_string(options),
            "method: Draft; force_latest: true; password_expiration_seconds: 60s");
  // The expiration is signed: a negative one prints with its sign.
  options.password_expiration_seconds = std::numeric_limits<int64_t>::min();
  options.force_latest = false;
  EXPECT_EQ(to_string(options),
            "method: Draft; force_latest: false; password_expiration_seconds: "
            "-9223372036854775808s");

  quillo::DecryptOptions decrypt;
  decrypt.mailbox_type = quillo::MailboxType::SENT;
  // These options print as the bare mailbox name, without the "field: value" form used by the
  // record above.
  EXPECT_EQ(to_string(decrypt), "SENT");

  // The form is type, '@', identifier; the verification record below embeds the same text for its
  // signers and recipients.
  EXPECT_EQ(to_string(quillo::EntityResolution{quillo::EntityType::E2E_USER, "u1"}), "E2E_USER@u1");
}

// Each member gets a value of its own, and the two resolutions differ in both type and identifier,
// so swapped fields change the text.
TEST(RecordPrinters, EmailVerification) {
  quillo::EmailVerification v;
  v.status = quillo::EmailVerificationStatus::WARN;
  v.code = quillo::kEmailVerificationRevokedDevice;
  v.msg = "m";
  v.e2ee_status = quillo::EmailE2EEStatus::IS_E2EE;
  v.delegate_signer = "d";
  v.signer_is_not_delegate = true;
  v.claimed_signer_resolution = {quillo::EntityType::E2E_USER, "a"};
  v.current_signer_resolution = {quillo::EntityType::EXTERNAL, "b"};
  // Ends with the opening bracket on purpose. Each check appends its own entries and the closing
  // bracket, so the same head serves zero, one and two recipients.
  const std::string head =
      "status=WARN; code=kEmailVerificationRevokedDevice; msg=m; e2ee_status=IS_E2EE; "
      "delegate_signer=d; signer_is_not_delegate=true; claimed_signer_resolution=E2E_USER@a; "
      "current_signer_resolution=EXTERNAL@b; verified_recipient_resolutions=[";
  EXPECT_EQ(to_string(v), head + "]");

  // Indexing inserts the entry. It prints as key, colon, space and resolution, giving "r1:
  // E2E_GROUP@g".
  v.verified_recipient_resolutions["r1"] = {quillo::EntityType::E2E_GROUP, "g"};
  EXPECT_EQ(to_string(v), head + "r1: E2E_GROUP@g]");

  // Two entries come in the map's own order, whatever it is.
  v.verified_recipient_resolutions["r2"] = {quillo::EntityType::PLMS, "p"};
  std::string entries;
  // Walks the very map that is printed, and since it is not modified in between, the order here
  // matches the printer's walk. The separator is added before every entry except the first.
  for (const auto& e : v.verified_recipient_resolutions) {
    if (!entries.empty()) entries += ", ";
    entries += e.first + ": " + to_string(e.second);
  }
  EXPECT_EQ(to_string(v), head + entries + "]");
}

TEST(RecordPrinters, SetUpOptions) {
  // Default options have all four flags false, no texts and device type NONE. The two empty texts
  // explain the double spaces in the expected string, one after "EmailOpts:" and one after
  // "device_name:".
  InitUserPersistentAuthOptions options;
  EXPECT_EQ(to_string(options),
            "Meeting opts: is_ephemeral: false is_anonymous: false is_guest_retry: false "
            "hide_email: false EmailOpts:  ServiceOpts: device_name:  device_type: NONE");

  // Each flag lands in its own slot: a printer that reads them in another
  // order fails one of these.
  const struct {
    const char* name;
    // A pointer to member lets one loop set a different flag for each row without a branch per
    // name.
    bool InitUserPersistentAuthOptions::*flag;
    const char* expected;
  } kFlags[] = {
      {"is_ephemeral", &InitUserPersistentAuthOptions::is_ephemeral,
       "is_ephemeral: true is_anonymous: false is_guest_retry: false hide_email: false"},
      {"is_anonymous", &InitUserPersistentAuthOptions::is_anonymous,
       "is_ephemeral: false is_anonymous: true is_guest_retry: false hide_email: false"},
      {"is_guest_retry", &InitUserPersistentAuthOptions::is_guest_retry,
       "is_ephemeral: false is_anonymous: false is_guest_retry: true hide_email: false"},
      {"hide_email", &InitUserPersistentAuthOptions::hide_email,
       "is_ephemeral: false is_anonymous: false is_guest_retry: false hide_email: true"},
  };
  for (const auto& c : kFlags) {
    SCOPED_TRACE(c.name);
    // A new object for each row, so that flags set by earlier rows do not add up.
    InitUserPersistentAuthOptions o;
    o.*c.flag = true;
    // Each expected part spells out all four flags, so it matches only if the chosen flag is true
    // and the other three remain false.
    EXPECT_NE(to_string(o).find(c.expected), std::string::npos) << to_string(o);
  }

  // The login address and the domain are filled in although the printer leaves them out, which
  // gives the searches below something to find if they ever appear.
  options.device_name = "Laptop";
  options.device_type = DeviceTypeTablet;
  options.login_email = "jane@example.com";
  options.idp_domain = "idp.example.com";
  options.email_opts = "jane@example.com";
  const std::string text = to_string(options);
  // Non-empty e-mail options are replaced by their length: the address has 4 + 1 + 11 = 16
  // characters. Empty ones print as nothing, as the default case above shows.
  EXPECT_EQ(text,
            "Meeting opts: is_ephemeral: false is_anonymous: false is_guest_retry: false "
            "hide_email: false EmailOpts: <redacted, 16 bytes> ServiceOpts: device_name: Laptop "
            "device_type: TABLET");
  // Neither the e-mail options nor the unprinted members leak into the text.
  EXPECT_EQ(text.find("jane"), std::string::npos);
  // This word also occurs in the domain, so the search catches a printed idp_domain, which the
  // search for the name alone would miss.
  EXPECT_EQ(text.find("example"), std::string::npos);
}

TEST(SmallRecords, UnsupportedSigchainErrorNamesTheChainType) {
  // The constructor receives the chain type as finished text and the link type as a number, so the
  // message names the chain but shows the link numerically.
  const UnsupportedSigchainError e(3, to_string(ChainType::MEMBERSHIP));
  EXPECT_EQ(e.code(), 20004);
  EXPECT_EQ(e.reason(), 0);
  EXPECT_EQ(e.message(), "unsupported link type 3 on chain type MEMBERSHIP");
  EXPECT_STREQ(e.what(), "20004: unsupported link type 3 on chain type MEMBERSHIP");
  // Chain type 12 lies beyond the last named value, 8, so its placeholder text is embedded
  // unchanged, and the signed link type keeps its minus sign.
  const UnsupportedSigchainError negative(-4, to_string(static_cast<ChainType>(12)));
  EXPECT_EQ(negative.message(),
            "unsupported link type -4 on chain type <Invalid ChainType value: 12>");
}

TEST(SmallRecords, UserAndDeviceKeepsItsArgumentsInOrder) {
  // The four texts share one type, so exchanging two of them would still compile; distinct values
  // make such a swap visible.
  const UserAndDevice u(UserID("uid"), "one", "two", "three", "four", DeviceInfo{"dev", 9});
  EXPECT_EQ(u.uid, "uid");
  EXPECT_EQ(u.text_1, "one");
  EXPECT_EQ(u.text_2, "two");
  EXPECT_EQ(u.text_3, "three");
  EXPECT_EQ(u.text_4, "four");
  EXPECT_EQ(u.device.text, "dev");
  EXPECT_EQ(u.device.value, 9u);
  // Pins the number itself, so raising the current manifest version has to be matched by an edit
  // here.
  EXPECT_EQ(quillo::get_current_manifest_version(), 20);
}

}  // namespace
}  // namespace halcyx
