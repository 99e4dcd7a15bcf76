// The engines besides the meeting engine and their host callbacks: the
// account and device service (IService, with the host's IVexoAppService),
// the mail engine (quillo::IQuillo, with the host's quillo::IQuilloApp), the
// voicemail engine, the host's phone application, and the group records the
// service speaks of.
//
// No engine stands behind them in this build: the factories return none and
// every engine operation keeps its default. They exist so that a host can be
// built against them, and so that the task manager can carry the host
// callbacks of these applications. Defaults follow host_interfaces.h: a
// throwing default's text is "<Interface>::<Operation> not implemented",
// with two overloads of one name throwing the same text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/enum_names.h"
#include "foundation/errors.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"

namespace halcyx {

// --- records of the service and mail interfaces -------------------------------
//
// The tasks that carry these copy them whole; of IdentityChanges their log
// lines read the sequence number and the fingerprint. The module's service
// and mail adapters convert them field by field for the host.

// IdentityChangeDevice is one device that an identity change concerns.
struct IdentityChangeDevice {
  std::string device_id;  // the device id's bytes
  uint64_t number_1 = 0;
  std::string text;
  std::array<uint8_t, 8> reserved{};
  uint32_t number_2 = 0;
  std::array<uint8_t, 16> block{};
  uint8_t flag_1 = 0;
  uint8_t flag_2 = 0;
};

// IdentityChanges is a batch of changes to the user's identity.
struct IdentityChanges {
  uint64_t seqno = 0;
  std::vector<IdentityChangeDevice> devices;
  std::vector<std::pair<std::string, uint64_t>> list_1;
  std::vector<std::pair<std::string, uint64_t>> list_2;
  std::string bytes;
  std::string fingerprint;
};

// AccessLossWarning warns the user that data may become inaccessible.
struct AccessLossWarning {};

// DeviceApprovedInfo tells the voicemail application which device was
// approved.
struct DeviceApprovedInfo {};

namespace quillo {

// ManifestEntry is one entry of a mail manifest: a byte list and 32 bytes of
// fixed-size fields.
struct ManifestEntry {
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 32> fixed{};
};

// EncryptedPiece is an encrypted message piece with its manifest entry.
struct EncryptedPiece {
  ManifestEntry entry;
  std::string text;
};

// EmailIdentityResponse tells whether an e-mail address has an identity.
struct EmailIdentityResponse {
  std::string email;
  EmailIdentityStatus status = EmailIdentityStatus::NO_IDENTITY;
};

// MetadataDecryptionResponse is a decrypted label or setting and the
// engine's status of it.
struct MetadataDecryptionResponse {
  std::string text;
  uint32_t status = 0;
};

struct FingerprintChange {};
struct NeedDeviceApprovalResponse {};

// UserKeysAtSeqno are the user's keys at a sequence number.
struct UserKeysAtSeqno {
  std::string text;
  std::vector<std::string> texts;
  uint64_t seqno = 0;
};

}  // namespace quillo

// --- group records ---------------------------------------------------------------

// GroupIdentifier is a group's identifier, a text.
struct GroupIdentifier {
  std::string text;

  // FromEmail returns the identifier whose text is `email`.
  static GroupIdentifier FromEmail(const std::string& email) { return GroupIdentifier{email}; }
  // printf is "GroupIdentifier=" + the text.
  std::string printf() const { return "GroupIdentifier=" + text; }
};

// GroupMember is a user or a group that belongs to a group.
struct GroupMember {
  std::string id;
  GroupMemberType type = GroupMemberType::NONE;

  // printf is the type's name, "(", the id, ")".
  std::string printf() const;
  // ToMapKey is the type as a signed number, ":", the id.
  std::string ToMapKey() const;
  // FromMapKey reads a ToMapKey text: the number before the first ":" (a
  // type other than 1 or 2 becomes NONE) and everything after it as the id.
  // Throws ClientException code 8004 "FromMapKey: Invalid GroupMember key"
  // when there is no ":", and the standard library's std::invalid_argument
  // or std::out_of_range when the type is no number or out of range.
  static GroupMember FromMapKey(const std::string& key);
};

// GroupMemberWithCapabilities is a member and what it may do in the group.
struct GroupMemberWithCapabilities : GroupMember {
  std::vector<std::string> capabilities;

  // printf is the member's printf, " [", the capabilities joined by ", ", "]".
  std::string printf() const;
};

// GroupSettings are a group's settings.
struct GroupSettings {
  bool is_open = false;

  std::string printf() const { return "is_open: " + bool_text(is_open); }
};

namespace quillo {
class IQuillo;
}  // namespace quillo
namespace voicemail {
class IVoicemail;
}  // namespace voicemail

// --- account and device service ----------------------------------------------------

// IVexoAppService is the host's account-service application. Each callback
// carries back the request text of the IService call it answers.
class IVexoAppService : public virtual IAppCommon {
 public:
  ~IVexoAppService() override = default;
  virtual void OnDeviceIsProvisioned(const std::string& /*request*/,
                                     const ErrorOrResult<bool, ErrorDesc>& /*result*/) {}
  virtual void OnGetProvisioningIdentityChanges(
      const std::string& /*request*/, const ErrorOrResult<IdentityChanges, ErrorDesc>& /*result*/) {
  }
  virtual void OnProvisioningReviewIdentityChanges(
      const std::string& /*request*/, const ErrorOrResult<std::nullptr_t, ErrorDesc>& /*result*/) {}
  virtual void OnGetIdentityChanges(const std::string& /*request*/,
                                    const ErrorOrResult<IdentityChanges, ErrorDesc>& /*result*/) {}
  virtual void OnReviewIdentityChanges(const std::string& /*request*/,
                                       const ErrorOrResult<std::nullptr_t, ErrorDesc>& /*result*/) {
  }
  virtual void OnRevokeDevice(const std::string& /*request*/,
                              const ErrorOrResult<std::nullptr_t, ErrorDesc>& /*result*/) {}
  virtual void OnRotateDeviceKey(const std::string& /*request*/,
                                 const ErrorOrResult<std::nullptr_t, ErrorDesc>& /*result*/) {}
  virtual void OnRenameDevice(const std::string& /*request*/,
                              const ErrorOrResult<std::nullptr_t, ErrorDesc>& /*result*/) {}
  virtual void OnRotatePUK(const std::string& /*request*/,
                           const ErrorOrResult<std::nullptr_t, ErrorDesc>& /*result*/) {}
  virtual void OnApprovalModal(const IdentityChanges& /*changes*/) {}
  virtual void OnAccessLossWarning(const std::string& /*text*/,
                                   const AccessLossWarning& /*warning*/) {}
  virtual void SendIPCMessage(const unsigned long long& /*target*/,
                              const std::string& /*message*/) {
    host_detail::ThrowNotImplemented("IVexoAppService", "SendIPCMessage");
  }
  virtual void OnGenerateBackupKey(const std::string& /*request*/,
                                   const ErrorOrResult<std::string, ErrorDesc>& /*result*/) {}
  virtual void OnApproveFromBackupKey(const std::string& /*request*/,
                                      const ErrorOrResult<std::nullptr_t, ErrorDesc>& /*result*/) {}
  virtual void NotifyNeedBackupKey() {}
};

// IService is the account and device service engine.
class IService : public IHxCommonHandler {
 public:
  ~IService() override = default;
  // The service takes inter-process messages through its own overload.
  void IncomingIPCMessage(const std::string& /*message*/) override {}

  virtual bool Init(IVexoAppService* /*app*/, ISecretStore* /*secret_store*/) {
    host_detail::ThrowNotImplemented("IService", "Init");
  }
  virtual quillo::IQuillo* CreateQuillo() {
    host_detail::ThrowNotImplemented("IService", "CreateQuillo");
  }
  virtual voicemail::IVoicemail* CreateVoicemail() {
    host_detail::ThrowNotImplemented("IService", "CreateVoicemail");
  }
  virtual void UpdateAccessToken(const std::string& /*token*/) {
    host_detail::ThrowNotImplemented("IService", "UpdateAccessToken");
  }
  virtual void OnVPNSConnect() {}
  virtual void OnVPNSDisconnect() {}
  virtual void OnVPNSPushData(const std::string& /*data*/) {}
  virtual void DeviceIsProvisioned(const std::string& /*request*/) {
    host_detail::ThrowNotImplemented("IService", "DeviceIsProvisioned");
  }
  virtual void GetProvisioningIdentityChanges(const std::string& /*request*/) {
    host_detail::ThrowNotImplemented("IService", "GetProvisioningIdentityChanges");
  }
  virtual void ProvisioningReviewIdentityChanges(const std::string& /*request*/,
                                                 const DeviceInfo& /*device*/,
                                                 const unsigned long long& /*seqno*/,
                                                 const std::vector<HXDeviceID>& /*devices*/,
                                                 bool /*flag*/) {
    host_detail::ThrowNotImplemented("IService", "ProvisioningReviewIdentityChanges");
  }
  virtual void GetIdentityChanges(const std::string& /*request*/) {
    host_detail::ThrowNotImplemented("IService", "GetIdentityChanges");
  }
  virtual void ReviewIdentityChanges(const std::string& /*request*/,
                                     const unsigned long long& /*seqno*/,
                                     const std::vector<HXDeviceID>& /*devices*/, bool /*flag*/) {
    host_detail::ThrowNotImplemented("IService", "ReviewIdentityChanges");
  }
  virtual void RevokeDevice(const std::string& /*request*/,
                            const std::vector<HXDeviceID>& /*devices*/) {
    host_detail::ThrowNotImplemented("IService", "RevokeDevice");
  }
  virtual void RevokeDevice(const std::string& /*request*/,
                            const std::vector<HXDeviceID>& /*devices*/,
                            const unsigned long long& /*seqno*/, bool /*flag*/) {
    host_detail::ThrowNotImplemented("IService", "RevokeDevice");
  }
  virtual void RenameDevice(const std::string& /*request*/, const std::string& /*name*/) {
    host_detail::ThrowNotImplemented("IService", "RenameDevice");
  }
  virtual void RotatePUK(const std::string& /*request*/) {
    host_detail::ThrowNotImplemented("IService", "RotatePUK");
  }
  virtual void RotateDeviceKey(const std::string& /*request*/) {
    host_detail::ThrowNotImplemented("IService", "RotateDeviceKey");
  }
  virtual void IncomingIPCMessage(const unsigned long long& /*source*/,
                                  const std::string& /*message*/) {}
  virtual HXDeviceID GetHXDeviceID() const {
    host_detail::ThrowNotImplemented("IService", "GetHXDeviceID");
  }
  virtual void GenerateBackupKey(const std::string& /*request*/) {
    host_detail::ThrowNotImplemented("IService", "GenerateBackupKey");
  }
  virtual void ApproveFromBackupKey(const std::string& /*request*/,
                                    const std::string& /*backup_key*/,
                                    const unsigned long long& /*seqno*/,
                                    const std::vector<HXDeviceID>& /*devices*/, bool /*flag*/) {
    host_detail::ThrowNotImplemented("IService", "ApproveFromBackupKey");
  }
};

// --- mail --------------------------------------------------------------------------

namespace quillo {

// IDecrypterSessionProvider holds the decrypter-session calls of the mail
// engine; a session is named by a 64-bit number.
class IDecrypterSessionProvider {
 public:
  virtual ~IDecrypterSessionProvider() = default;
  virtual ErrorOrResult<uint64_t, ErrorDesc> Size(unsigned long long /*session*/) const {
    host_detail::ThrowNotImplemented("IDecrypterSessionProvider", "Size");
  }
  virtual ErrorOrResult<EmailVerification, ErrorDesc> VerificationStatus(
      unsigned long long /*session*/) const {
    host_detail::ThrowNotImplemented("IDecrypterSessionProvider", "VerificationStatus");
  }
  virtual ErrorOrResult<std::vector<ManifestEntry>, ErrorDesc> GetManifestEntries(
      unsigned long long /*session*/) const {
    host_detail::ThrowNotImplemented("IDecrypterSessionProvider", "GetManifestEntries");
  }
  virtual ErrorOrResult<std::string, ErrorDesc> DecryptAndVerifyByIndex(
      unsigned long long /*session*/, int /*index*/, const std::string& /*data*/) const {
    host_detail::ThrowNotImplemented("IDecrypterSessionProvider", "DecryptAndVerifyByIndex");
  }
  virtual ErrorOrResult<std::string, ErrorDesc> DecryptAndVerifyByHash(
      unsigned long long /*session*/, const std::array<uint8_t, 32>& /*hash*/,
      const std::string& /*data*/) const {
    host_detail::ThrowNotImplemented("IDecrypterSessionProvider", "DecryptAndVerifyByHash");
  }
  virtual void CloseDecrypterSession(unsigned long long /*session*/) {
    host_detail::ThrowNotImplemented("IDecrypterSessionProvider", "CloseDecrypterSession");
  }
};

class IQuilloApp;

// IQuillo is the mail engine. Operations with a host callback answer
// through it; the others return their result.
class IQuillo : public IHxCommonHandler, public IDecrypterSessionProvider {
 public:
  ~IQuillo() override = default;
  virtual bool Init(IQuilloApp* /*app*/, ISecretStore* /*secret_store*/) {
    host_detail::ThrowNotImplemented("IQuillo", "Init");
  }
  virtual ErrorOrResult<EncryptedPiece, ErrorDesc> EncryptPiece(const std::string& /*piece*/) {
    host_detail::ThrowNotImplemented("IQuillo", "EncryptPiece");
  }
  virtual ErrorOrResult<std::string, ErrorDesc> DecryptPiece(const ManifestEntry& /*entry*/,
                                                             const std::string& /*piece*/) {
    host_detail::ThrowNotImplemented("IQuillo", "DecryptPiece");
  }
  virtual void CreateManifest(const std::string& /*request*/, const std::string& /*text_1*/,
                              const std::vector<std::string>& /*texts*/,
                              const std::vector<ManifestEntry>& /*entries*/,
                              const std::string& /*text_2*/,
                              const KeyResolutionOptions& /*options*/) {
    host_detail::ThrowNotImplemented("IQuillo", "CreateManifest");
  }
  virtual void OpenDecrypterSession(const std::string& /*request*/, const std::string& /*text_1*/,
                                    const std::string& /*text_2*/, const std::string& /*text_3*/,
                                    const std::string& /*text_4*/,
                                    const DecryptOptions& /*options*/) {
    host_detail::ThrowNotImplemented("IQuillo", "OpenDecrypterSession");
  }
  virtual void HasIdentityByEmail(const std::string& /*request*/, const std::string& /*email*/) {
    host_detail::ThrowNotImplemented("IQuillo", "HasIdentityByEmail");
  }
  virtual void HasIdentityByEmailBatch(const std::string& /*request*/,
                                       const std::vector<std::string>& /*emails*/) {
    host_detail::ThrowNotImplemented("IQuillo", "HasIdentityByEmailBatch");
  }
  virtual void EncryptLabel(const std::string& /*request*/, const std::string& /*text_1*/,
                            const std::string& /*text_2*/) {
    host_detail::ThrowNotImplemented("IQuillo", "EncryptLabel");
  }
  virtual void DecryptLabel(const std::string& /*request*/, const std::string& /*text_1*/,
                            const std::string& /*text_2*/) {
    host_detail::ThrowNotImplemented("IQuillo", "DecryptLabel");
  }
  virtual void EncryptUserSetting(const std::string& /*request*/, const std::string& /*text_1*/,
                                  const UserSettingType& /*type*/, const std::string& /*text_2*/) {
    host_detail::ThrowNotImplemented("IQuillo", "EncryptUserSetting");
  }
  virtual void DecryptUserSetting(const std::string& /*request*/, const std::string& /*text_1*/,
                                  const UserSettingType& /*type*/, const std::string& /*text_2*/) {
    host_detail::ThrowNotImplemented("IQuillo", "DecryptUserSetting");
  }
  virtual void EncryptSubject(const std::string& /*request*/, const std::string& /*text_1*/,
                              const std::string& /*text_2*/) {
    host_detail::ThrowNotImplemented("IQuillo", "EncryptSubject");
  }
  virtual void DecryptSubject(const std::string& /*request*/, const std::string& /*text_1*/,
                              const std::string& /*text_2*/) {
    host_detail::ThrowNotImplemented("IQuillo", "DecryptSubject");
  }
  virtual void UserKeys(const std::string& /*request*/) {
    host_detail::ThrowNotImplemented("IQuillo", "UserKeys");
  }
  virtual ErrorOrResult<ManifestVersionObsolescence, ErrorDesc> CheckMinManifestVersion() {
    host_detail::ThrowNotImplemented("IQuillo", "CheckMinManifestVersion");
  }
  virtual void VerifyFingerprint(const std::string& /*request*/, const std::string& /*text_1*/,
                                 const std::string& /*text_2*/) {
    host_detail::ThrowNotImplemented("IQuillo", "VerifyFingerprint");
  }
};

// IQuilloApp is the host's mail application. Each callback's first argument
// is the request text of the call it answers.
class IQuilloApp : public virtual IAppCommon,
                   public virtual IVxObCryptoProxy,
                   public virtual IAppIPC {
 public:
  ~IQuilloApp() override = default;
  virtual void OnManifestCreated(const std::string& /*request*/,
                                 const ErrorOrResult<std::string, ErrorDesc>& /*result*/) {}
  virtual void OnOpenDecrypterSession(
      const std::string& /*request*/,
      const ErrorOrResult<unsigned long long, ErrorDesc>& /*result*/) {}
  virtual void OnHasIdentityByEmail(
      const std::string& /*request*/,
      const ErrorOrResult<EmailIdentityResponse, ErrorDesc>& /*result*/) {}
  virtual void OnHasIdentityByEmailBatch(
      const std::string& /*request*/,
      const ErrorOrResult<std::vector<EmailIdentityResponse>, ErrorDesc>& /*result*/) {}
  virtual void OnLabelEncrypted(const std::string& /*request*/,
                                const ErrorOrResult<std::string, ErrorDesc>& /*result*/) {}
  virtual void OnLabelDecrypted(
      const std::string& /*request*/,
      const ErrorOrResult<MetadataDecryptionResponse, ErrorDesc>& /*result*/) {}
  virtual void OnUserSettingEncrypted(const std::string& /*request*/,
                                      const UserSettingType& /*type*/,
                                      const ErrorOrResult<std::string, ErrorDesc>& /*result*/) {}
  virtual void OnUserSettingDecrypted(
      const std::string& /*request*/, const UserSettingType& /*type*/,
      const ErrorOrResult<MetadataDecryptionResponse, ErrorDesc>& /*result*/) {}
  virtual void OnSubjectEncrypted(const std::string& /*request*/,
                                  const ErrorOrResult<std::string, ErrorDesc>& /*result*/) {}
  virtual void OnSubjectDecrypted(const std::string& /*request*/,
                                  const ErrorOrResult<std::string, ErrorDesc>& /*result*/) {}
  virtual void FingerprintChanged(const std::string& /*text*/,
                                  const std::vector<FingerprintChange>& /*changes*/) {
    host_detail::ThrowNotImplemented("IQuilloApp", "FingerprintChanged");
  }
  virtual void NeedDeviceApproval(const std::string& /*text*/,
                                  const NeedDeviceApprovalResponse& /*response*/) {
    host_detail::ThrowNotImplemented("IQuilloApp", "NeedDeviceApproval");
  }
  virtual void OnFingerprintVerified(const std::string& /*request*/,
                                     const ErrorOrResult<std::nullptr_t, ErrorDesc>& /*result*/) {}
  virtual void NotifyUserKeys(const std::string& /*request*/,
                              const ErrorOrResult<UserKeysAtSeqno, ErrorDesc>& /*result*/) {}
  virtual void NotifyDeviceApproved() {}
};

}  // namespace quillo

// --- voicemail and phone -------------------------------------------------------------

namespace voicemail {

// IVoicemail is the voicemail engine; only named in this build.
class IVoicemail {
 public:
  virtual ~IVoicemail() = default;
};

// IVoicemailApp is the host's voicemail application. The library calls only
// its device-approved callback.
class IVoicemailApp : public virtual IAppCommon {
 public:
  ~IVoicemailApp() override = default;
  virtual void NotifyDeviceApproved(const DeviceApprovedInfo& /*info*/) {}
};

}  // namespace voicemail

// IVexoPhoneApp is the host's phone application.
class IVexoPhoneApp : public virtual IAppCommon, public virtual IVxObCryptoProxy {
 public:
  ~IVexoPhoneApp() override = default;
};

}  // namespace halcyx
