// The mail adapter: it stands between the host and one mail engine. Towards
// the host it is IVxObQuilloCrypto, handed out by the service adapter's
// GetQuilloCrypto; towards the engine it is the engine's host, its
// IQuilloApp and its ISecretStore, and it turns the engine's results and
// requests into calls on the host mail sink.
//
// The adapter has no thread, no lock and no timer, and writes no log line.
// Host calls run on the calling thread, engine callbacks on whatever thread
// the engine uses; the host must not call Init or Uninit while another call
// is inside the adapter.
//
// No exception reaches the host: a quick request that fails answers false
// with the error in its HostError, a flag request answers false, and the
// manifest and decrypter-session requests answer the error through their
// result on the sink.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host_interfaces.h"
#include "host/service_interfaces.h"
#include "host_module/dru/dru_string.h"
#include "host_module/host_records.h"
#include "host_module/service_api.h"

namespace VxObCryptoNS {

// The password expiration a manifest gets when the host gives 0: 30 days.
constexpr int64_t kDefaultPasswordExpirationSeconds = 2592000;

// The library's error code of a key that is not accessible; a decrypter
// session or subject that fails with it makes the adapter ask for the user's
// keys afresh.
constexpr int32_t kKeyNotAccessibleCode = 50001;

class VxObQuilloCrypto : public IVxObQuilloCrypto,
                         public halcyx::quillo::IQuilloApp,
                         public halcyx::ISecretStore {
 public:
  // `engine` (may be null) is owned from here on and ended through
  // DestroyQuillo.
  explicit VxObQuilloCrypto(halcyx::quillo::IQuillo* engine);
  // Performs Uninit; lets no exception escape.
  ~VxObQuilloCrypto() override;
  VxObQuilloCrypto(const VxObQuilloCrypto&) = delete;
  VxObQuilloCrypto& operator=(const VxObQuilloCrypto&) = delete;

  // IVxObQuilloCrypto (host to engine)
  void Heartbeat() override;
  // Init is as IVxObQuilloCrypto says; when the engine's Init throws it
  // answers false and keeps neither `sink` nor `text`: the adapter is as it
  // was before the call.
  bool Init(IVxObHostMail* sink, const std::string& text) override;
  bool IsEmpty() override;
  void Uninit() override;
  bool EncryptLabel(const CString& request, const CString& label) override;
  bool DecryptLabel(const CString& request, const CString& label) override;
  bool EncryptSubject(const CString& request, const CString& subject) override;
  bool DecryptSubject(const CString& request, const CString& subject) override;
  void CreateManifest(const CString& request, const CString& text_a,
                      const std::vector<CString>& texts,
                      const std::vector<HostManifestEntry>& entries, const CString& text_b,
                      HostKeyResolutionOptions options) override;
  bool IncomingIPCMessage(const uint8_t* bytes, uint32_t length) override;
  void WebServiceResponse(const std::string& answer) override;
  bool HasIdentityByEmailBatch(const CString& request, const std::vector<CString>& emails) override;
  bool EncryptPiece(const CString& piece, HostManifestEntry& entry, CString& encrypted,
                    HostError& error) override;
  bool DecryptPiece(const CString& encrypted, const HostManifestEntry& entry, CString& piece,
                    HostError& error) override;
  void InitUserPersistentAuth(const CString& uid, const CString& text_1, const CString& text_2,
                              const CString& text_3) override;
  void OpenDecrypterSession(const CString& request, const CString& text_2, const CString& text_3,
                            const CString& text_4, const CString& text_5,
                            uint32_t mailbox_type) override;
  void CloseDecrypterSession(uint64_t session) override;
  bool DecryptAndVerifyByHash(uint64_t session, const uint8_t* hash, const CString& text,
                              CString& piece, HostError& error) override;
  bool DecryptAndVerifyByIndex(uint64_t session, int32_t index, const CString& text, CString& piece,
                               HostError& error) override;
  bool VerificationStatus(uint64_t session, uint32_t& code, CString& message,
                          HostError& error) override;
  bool UserKeys(const CString& text) override;
  bool EncryptUserSetting(const CString& request, const CString& text_a, uint32_t type,
                          const CString& value) override;
  bool DecryptUserSetting(const CString& request, const CString& text_a, uint32_t type,
                          const CString& value) override;

  // IWebService, IAppCommon (engine to host)
  void WebServiceRequest(const std::string& request) override;
  // GetConfigStr answers kind 0 with the host's application-data folder and
  // every other kind with ""; it needs no sink.
  std::string GetConfigStr(const halcyx::VexoAppConfigStrTyp& kind) override;
  void OnHalcyxError(const halcyx::ErrorDesc& error) override;
  void OnHalcyxLog(const std::string& line, const halcyx::LogLevel& level) override;
  // OnInitUserPersistentAuthEx hands the host only the flag and the last
  // text.
  void OnInitUserPersistentAuthEx(const halcyx::UserID& uid, const std::string& text_1,
                                  const std::string& text_2, const std::string& text_3, bool ok,
                                  const std::string& text_4) override;

  // IQuilloApp
  void OnManifestCreated(
      const std::string& request,
      const halcyx::ErrorOrResult<std::string, halcyx::ErrorDesc>& result) override;
  void OnOpenDecrypterSession(
      const std::string& request,
      const halcyx::ErrorOrResult<unsigned long long, halcyx::ErrorDesc>& result) override;
  void OnHasIdentityByEmail(const std::string& request,
                            const halcyx::ErrorOrResult<halcyx::quillo::EmailIdentityResponse,
                                                        halcyx::ErrorDesc>& result) override;
  void OnHasIdentityByEmailBatch(
      const std::string& request,
      const halcyx::ErrorOrResult<std::vector<halcyx::quillo::EmailIdentityResponse>,
                                  halcyx::ErrorDesc>& result) override;
  void OnLabelEncrypted(
      const std::string& request,
      const halcyx::ErrorOrResult<std::string, halcyx::ErrorDesc>& result) override;
  void OnLabelDecrypted(const std::string& request,
                        const halcyx::ErrorOrResult<halcyx::quillo::MetadataDecryptionResponse,
                                                    halcyx::ErrorDesc>& result) override;
  void OnUserSettingEncrypted(
      const std::string& request, const halcyx::quillo::UserSettingType& type,
      const halcyx::ErrorOrResult<std::string, halcyx::ErrorDesc>& result) override;
  void OnUserSettingDecrypted(
      const std::string& request, const halcyx::quillo::UserSettingType& type,
      const halcyx::ErrorOrResult<halcyx::quillo::MetadataDecryptionResponse, halcyx::ErrorDesc>&
          result) override;
  void OnSubjectEncrypted(
      const std::string& request,
      const halcyx::ErrorOrResult<std::string, halcyx::ErrorDesc>& result) override;
  void OnSubjectDecrypted(
      const std::string& request,
      const halcyx::ErrorOrResult<std::string, halcyx::ErrorDesc>& result) override;
  // Fingerprint changes, device approval requests and verified
  // fingerprints have no place at the host: dropped.
  void FingerprintChanged(const std::string& text,
                          const std::vector<halcyx::quillo::FingerprintChange>& changes) override;
  void NeedDeviceApproval(const std::string& text,
                          const halcyx::quillo::NeedDeviceApprovalResponse& response) override;
  void OnFingerprintVerified(
      const std::string& request,
      const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) override;
  void NotifyUserKeys(const std::string& user,
                      const halcyx::ErrorOrResult<halcyx::quillo::UserKeysAtSeqno,
                                                  halcyx::ErrorDesc>& result) override;
  void NotifyDeviceApproved() override;

  // IVxObCryptoProxy: the mail side has no proxies; each answers 0 and
  // writes nothing.
  int32_t GetProxiesForUrl(const std::string& url,
                           std::vector<halcyx::VxObProxyServer>& servers) override;
  int32_t GetProxyAuthInfo(halcyx::VxObProxyType type, const std::string& host, unsigned int port,
                           std::string& user, std::string& password) override;
  int32_t OnProxyAuthFailed(const halcyx::VxObProxyServer& server) override;

  // IAppIPC
  void SendIPCMessage(const std::string& message) override;
  bool IPCSupported() override;

  // ISecretStore: the mail side keeps no secrets. Set and Delete do
  // nothing; Get finds nothing, so it answers false and writes nothing.
  void Set(const std::string& key, const std::vector<uint8_t>& value) override;
  bool Get(const std::string& key, std::vector<uint8_t>* value) override;
  void Delete(const std::string& key) override;

 private:
  // userKeys asks the engine for the user's keys of `text`; false, without
  // asking, for an empty text or no engine. May throw what the engine does.
  bool userKeys(const std::string& text);
  // refreshUserKeys asks for the user's keys of the init text after a
  // key-access error, so that the host can retry once they arrive
  // (NotifyUserKeys); never throws.
  void refreshUserKeys();

  halcyx::quillo::IQuillo* engine_;  // owned; ended through DestroyQuillo
  std::string init_text_;            // the host's bytes, unchanged
  IVxObHostMail* sink_ = nullptr;
};

// The manifest entry conversions: the byte list element by element, the 32
// fixed bytes as they are.
halcyx::quillo::ManifestEntry fromHostManifestEntry(const HostManifestEntry& entry);
HostManifestEntry toHostManifestEntry(const halcyx::quillo::ManifestEntry& entry);

// toKeyResolutionOptions takes the host's options unchanged, but for a
// password expiration of 0, which becomes the 30-day default.
halcyx::quillo::KeyResolutionOptions toKeyResolutionOptions(
    const HostKeyResolutionOptions& options);

// hostVerificationCode works out the host's verification code from the
// engine's verification and the code the host passed in.
uint32_t hostVerificationCode(const halcyx::quillo::EmailVerification& verification,
                              uint32_t host_code);

}  // namespace VxObCryptoNS
