// The account-service and mail side of the module as the host sees it: the
// service part of the module object (IVxObService), the mail adapter it
// hands out (IVxObQuilloCrypto), and the two host objects they report to,
// the host service sink (IVxObHostService) and the host mail sink
// (IVxObHostMail), with the records that cross between them. Declaration
// order is slot order and must not change.
//
// Texts are Dru::CString; each field and argument says whether it is
// converted between the host's code page and UTF-8 (such texts end at their
// first zero byte) or copied byte for byte. Records and lists are handed over
// by reference for the duration of one call: the receiver must not keep them.
//
// Success flags are 1 for a result and 0 for an error; with 0 the value
// arguments are empty (empty text, zero number, empty list) and the
// HostError holds the error. With 1 the HostError is empty (both codes 0,
// empty message).
//
// A host program includes this header: it needs nothing of the library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host_module/dru/dru_string.h"
#include "host_module/host_records.h"

namespace VxObCryptoNS {

// --- records of the service side ------------------------------------------------

// HostServiceUserRecord names the user whose set-up the host asks for.
struct HostServiceUserRecord {
  CString text_1;          // converted; the hardware id handed to the set-up
  CString device_name;     // converted
  CString uid;             // converted; the user id
  CString text_2;          // converted; the key server's access token
  CString text_3;          // converted; the key server's address
  uint8_t ephemeral = 0;   // non-zero is true
  uint8_t anonymous = 0;   // non-zero is true
  uint8_t hide_email = 0;  // non-zero is true
};

// HostDeviceRecord is one device of an identity change.
struct HostDeviceRecord {
  CString device_id;  // lower-case hexadecimal of the device id bytes
  uint64_t number_1 = 0;
  CString text;  // converted
  uint32_t number_2 = 0;
  std::array<uint8_t, 16> block{};
  uint32_t flag_1 = 0;  // 0 or 1
  uint32_t flag_2 = 0;  // 0 or 1
};

// HostTextNumber is a text with a number.
struct HostTextNumber {
  CString text;  // converted
  uint64_t number = 0;
};

// HostIdentityChanges is a batch of changes to the user's identity: its
// sequence number, the devices it concerns, two lists of named numbers and
// a byte string in lower-case hexadecimal.
struct HostIdentityChanges {
  uint64_t seqno = 0;
  std::vector<HostDeviceRecord> devices;
  std::vector<HostTextNumber> list_1;
  std::vector<HostTextNumber> list_2;
  CString hex;
};

// --- records of the mail side ------------------------------------------------------

// HostManifestEntry is one entry of a mail manifest: a byte list and 32
// bytes of fixed-size fields, copied to and from the library unchanged.
struct HostManifestEntry {
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 32> fixed{};
};

// HostKeyResolutionOptions are how the recipients' keys are found for a
// manifest; a password expiration of 0 stands for the default of 30 days.
struct HostKeyResolutionOptions {
  uint32_t method = 0;
  uint8_t force_latest = 0;  // non-zero is true
  int64_t password_expiration_seconds = 0;
};

// HostEmailIdentity tells whether an e-mail address has an identity:
// 0 none, 1 valid, 2 valid with missing keys, 3 mailing list without
// identity, 4 virtual user without identity.
struct HostEmailIdentity {
  CString email;  // converted
  uint32_t status = 0;
};

// HostUserKeys are the user's keys at a sequence number.
struct HostUserKeys {
  CString text;                // unchanged
  std::vector<CString> texts;  // each unchanged
  uint64_t seqno = 0;
};

// --- host objects ------------------------------------------------------------------

// IVxObHostService is the host service sink: the service engine's results
// and requests, as the service part hands them to the host. The host
// implements it; the module never owns or destroys one.
class IVxObHostService {
 public:
  virtual ~IVxObHostService() = default;
  // OnUserSetUp reports a user's set-up: the user id, the three texts of the
  // request, whether it succeeded (non-zero) and the error's text; all
  // converted.
  virtual void OnUserSetUp(const CString& uid, const CString& text_1, const CString& text_2,
                           const CString& text_3, uint8_t ok, const CString& text_4) = 0;
  // SendIPCMessage sends the message bytes to the host's peer process
  // `peer`, whose number is the engine's, passed on unchanged.
  virtual void SendIPCMessage(const unsigned long long& peer, const uint8_t* bytes,
                              uint32_t length) = 0;
  // WebServiceRequest carries the engine's request text, neither converted
  // nor copied; the host answers later through IVxObService's
  // WebServiceResponse.
  virtual void WebServiceRequest(const std::string& request) = 0;
  // The secret store. Keys are unchanged; values are bytes. GetSecret
  // answers non-zero when the store answered and then points `value` at
  // `length` bytes that stay the host's and stay valid until the host's next
  // call of the store; nothing stored under `key` is a non-zero answer with
  // `length` 0. 0 means the store failed: the engine then fails what needed
  // the value, so a key the store does not hold must not answer 0.
  virtual void SetSecret(const CString& key, const uint8_t* value, uint64_t length) = 0;
  virtual uint32_t GetSecret(const CString& key, const uint8_t*& value, uint64_t& length) = 0;
  virtual void DeleteSecret(const CString& key) = 0;
  // The request results; `request` is the request id the host gave,
  // converted.
  virtual void OnDeviceIsProvisioned(const CString& request, uint32_t ok, uint32_t provisioned,
                                     const HostError& error) = 0;
  virtual void OnGetProvisioningIdentityChanges(const CString& request, uint32_t ok,
                                                const HostIdentityChanges& changes,
                                                const HostError& error) = 0;
  virtual void OnProvisioningReviewIdentityChanges(const CString& request, uint32_t ok,
                                                   const HostError& error) = 0;
  virtual void OnGetIdentityChanges(const CString& request, uint32_t ok,
                                    const HostIdentityChanges& changes, const HostError& error) = 0;
  virtual void OnReviewIdentityChanges(const CString& request, uint32_t ok,
                                       const HostError& error) = 0;
  // OnGenerateBackupKey carries the backup key, converted.
  virtual void OnGenerateBackupKey(const CString& request, uint32_t ok, const CString& backup_key,
                                   const HostError& error) = 0;
  virtual void OnApproveFromBackupKey(const CString& request, uint32_t ok,
                                      const HostError& error) = 0;
};

// IVxObHostMail is the host mail sink: the mail engine's results and
// requests, as the mail adapter hands them to the host. Its table has no
// destructor slots, so the module never destroys one (nor may anyone
// through this interface).
class IVxObHostMail {
 public:
  // WebServiceRequest carries the engine's request text, converted.
  virtual void WebServiceRequest(const CString& request) = 0;
  // The results of the requests; `request` is the request id, converted
  // unless said otherwise. Texts of results are unchanged.
  virtual void OnLabelDecrypted(const CString& request, uint32_t ok, const CString& label,
                                const HostError& error) = 0;
  virtual void OnLabelEncrypted(const CString& request, uint32_t ok, const CString& label,
                                const HostError& error) = 0;
  virtual void OnManifestCreated(const CString& request, uint32_t ok, const CString& manifest,
                                 const HostError& error) = 0;
  // OnUserSetUp reports a user's set-up: whether it succeeded (non-zero)
  // and the error's text, unchanged.
  virtual void OnUserSetUp(uint8_t ok, const CString& text) = 0;
  virtual void OnDecrypterSessionOpened(const CString& request, uint32_t ok, uint64_t session,
                                        const HostError& error) = 0;
  virtual void OnSubjectEncrypted(const CString& request, uint32_t ok, const CString& subject,
                                  const HostError& error) = 0;
  virtual void OnSubjectDecrypted(const CString& request, uint32_t ok, const CString& subject,
                                  const HostError& error) = 0;
  virtual void SendIPCMessage(const uint8_t* bytes, uint32_t length) = 0;
  // OnIdentitiesByEmail: here `request` is the engine's request id
  // unchanged.
  virtual void OnIdentitiesByEmail(const CString& request, uint32_t ok,
                                   const std::vector<HostEmailIdentity>& identities,
                                   const HostError& error) = 0;
  // OnUserKeys: `user` converted.
  virtual void OnUserKeys(uint8_t ok, const CString& user, const HostUserKeys& keys,
                          const HostError& error) = 0;
  virtual void OnUserSettingEncrypted(const CString& request, uint32_t ok, uint32_t type,
                                      const CString& setting, const HostError& error) = 0;
  virtual void OnUserSettingDecrypted(const CString& request, uint32_t ok, uint32_t type,
                                      const CString& setting, const HostError& error) = 0;

 protected:
  ~IVxObHostMail() = default;
};

// --- the module's interfaces -------------------------------------------------------

// IVxObQuilloCrypto is the mail adapter as the host sees it. It has no
// destructor slots: the service part that made it also destroys it
// (IVxObService::ReleaseQuilloCrypto).
//
// Requests with a flag return true when they reached the mail engine, false
// when there is no engine, an argument they need is empty or the call
// failed; their results come later through the host mail sink. The quick
// requests (EncryptPiece, DecryptPiece, DecryptAndVerifyByHash,
// DecryptAndVerifyByIndex, VerificationStatus) answer at once: true with
// the out-parameters written, or false with only `error` written (nothing
// at all written without an engine).
class IVxObQuilloCrypto {
 public:
  virtual void Heartbeat() = 0;
  // Init gives the adapter the host mail sink (not owned; replaces an
  // earlier one) and the library text of the user's mail options, and
  // initialises the mail engine; false, changing nothing, when there is no
  // mail engine or when the engine's start fails.
  virtual bool Init(IVxObHostMail* sink, const std::string& text) = 0;
  // IsEmpty tells whether there is no mail engine.
  virtual bool IsEmpty() = 0;
  // Uninit forgets the sink and the text and destroys the mail engine.
  virtual void Uninit() = 0;
  virtual bool EncryptLabel(const CString& request, const CString& label) = 0;
  // DecryptLabel: the encrypted label is unchanged.
  virtual bool DecryptLabel(const CString& request, const CString& label) = 0;
  virtual bool EncryptSubject(const CString& request, const CString& subject) = 0;
  virtual bool DecryptSubject(const CString& request, const CString& subject) = 0;
  virtual void CreateManifest(const CString& request, const CString& text_a,
                              const std::vector<CString>& texts,
                              const std::vector<HostManifestEntry>& entries, const CString& text_b,
                              HostKeyResolutionOptions options) = 0;
  virtual bool IncomingIPCMessage(const uint8_t* bytes, uint32_t length) = 0;
  // WebServiceResponse hands over the host's answer as a library text.
  virtual void WebServiceResponse(const std::string& answer) = 0;
  virtual bool HasIdentityByEmailBatch(const CString& request,
                                       const std::vector<CString>& emails) = 0;
  // EncryptPiece: `piece` and `encrypted` unchanged; `entry` replaced.
  virtual bool EncryptPiece(const CString& piece, HostManifestEntry& entry, CString& encrypted,
                            HostError& error) = 0;
  // DecryptPiece: `encrypted` and `piece` unchanged.
  virtual bool DecryptPiece(const CString& encrypted, const HostManifestEntry& entry,
                            CString& piece, HostError& error) = 0;
  virtual void InitUserPersistentAuth(const CString& uid, const CString& text_1,
                                      const CString& text_2, const CString& text_3) = 0;
  // OpenDecrypterSession: `text_2` unchanged, the others converted; the
  // session number comes through the sink.
  virtual void OpenDecrypterSession(const CString& request, const CString& text_2,
                                    const CString& text_3, const CString& text_4,
                                    const CString& text_5, uint32_t mailbox_type) = 0;
  virtual void CloseDecrypterSession(uint64_t session) = 0;
  // DecryptAndVerifyByHash: `hash` points at 32 bytes; `text` converted,
  // `piece` unchanged.
  virtual bool DecryptAndVerifyByHash(uint64_t session, const uint8_t* hash, const CString& text,
                                      CString& piece, HostError& error) = 0;
  // DecryptAndVerifyByIndex: `text` and `piece` unchanged.
  virtual bool DecryptAndVerifyByIndex(uint64_t session, int32_t index, const CString& text,
                                       CString& piece, HostError& error) = 0;
  // VerificationStatus works out the host's verification code of the
  // session's message: the engine's code when the verification succeeded,
  // else the host's own value; a code of 0 becomes 3 (unsigned) when a
  // verified recipient is neither an end-to-end user nor group. `message`
  // unchanged.
  virtual bool VerificationStatus(uint64_t session, uint32_t& code, CString& message,
                                  HostError& error) = 0;
  // UserKeys asks for the user's keys; false for an empty text.
  virtual bool UserKeys(const CString& text) = 0;
  // The user settings: false for an empty `text_a` or value. The encrypted
  // value of DecryptUserSetting is unchanged.
  virtual bool EncryptUserSetting(const CString& request, const CString& text_a, uint32_t type,
                                  const CString& value) = 0;
  virtual bool DecryptUserSetting(const CString& request, const CString& text_a, uint32_t type,
                                  const CString& value) = 0;

 protected:
  ~IVxObQuilloCrypto() = default;
};

// IVxObService is the service part of the module object, which the host
// finds by the name "vexous.class.IVexoOBCryptoServiceAPI". Without a
// service engine every request does nothing. Requests with a request id
// answer through the matching result of the host service sink, an error
// included; none throws into the host.
class IVxObService {
 public:
  // Destroys the whole module object.
  virtual ~IVxObService() = default;
  // Init stores the host service sink (not owned; null allowed; replaces an
  // earlier one) and makes and initialises the service engine when there is
  // none yet.
  virtual void Init(IVxObHostService* sink) = 0;
  // Uninit forgets the sink, then shuts the service engine down and
  // destroys it. The mail adapter stays.
  virtual void Uninit() = 0;
  virtual void InitUserPersistentAuth(const HostServiceUserRecord& user) = 0;
  virtual void Heartbeat() = 0;
  // IncomingIPCMessage: the message bytes unchanged, from the peer process
  // `peer`.
  virtual void IncomingIPCMessage(const unsigned long long& peer, const uint8_t* bytes,
                                  uint32_t length) = 0;
  virtual void WebServiceResponse(const CString& answer) = 0;
  // UpdateAccessToken: the token's bytes up to its first zero byte,
  // unchanged.
  virtual void UpdateAccessToken(const CString& token) = 0;
  virtual void DeviceIsProvisioned(const CString& request) = 0;
  virtual void GetProvisioningIdentityChanges(const CString& request) = 0;
  // The review and approval requests take device ids in hexadecimal (either
  // case); one that is not answers the request with an error and the engine
  // is not asked. `seqno` is the host's and reaches the engine unchanged.
  virtual void ProvisioningReviewIdentityChanges(const CString& request, const CString& device_name,
                                                 const unsigned long long& seqno,
                                                 const std::vector<CString>& device_ids,
                                                 uint32_t flag) = 0;
  virtual void GetIdentityChanges(const CString& request) = 0;
  virtual void ReviewIdentityChanges(const CString& request, const unsigned long long& seqno,
                                     const std::vector<CString>& device_ids, uint32_t flag) = 0;
  virtual void GenerateBackupKey(const CString& request) = 0;
  virtual void ApproveFromBackupKey(const CString& request, const CString& backup_key,
                                    const unsigned long long& seqno,
                                    const std::vector<CString>& device_ids, uint32_t flag) = 0;
  virtual void OnVPNSConnect() = 0;
  virtual void OnVPNSDisconnect() = 0;
  virtual void OnVPNSPushData(const CString& data) = 0;
  // GetQuilloCrypto returns the mail adapter, made on first use and made
  // anew when the one it holds has lost its mail engine; null without a
  // service engine. The host initialises it with its own Init.
  virtual IVxObQuilloCrypto* GetQuilloCrypto() = 0;
  // ReleaseQuilloCrypto ends the mail adapter and its mail engine.
  virtual void ReleaseQuilloCrypto() = 0;
};

}  // namespace VxObCryptoNS
