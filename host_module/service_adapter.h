// The service adapter: the module object's part for the account and device
// service and for mail. Towards the host it is IVxObService; towards the
// service engine it is the engine's host, its IVexoAppService and its
// ISecretStore, and it turns each engine callback into a call on the host
// service sink. It makes, keeps and ends the mail adapter on the host's
// request.
//
// The adapter only translates: it has no thread, no lock and no timer, and
// writes no log line. Host calls run on the host's calling thread, engine
// callbacks on whatever thread the engine uses. The host must not call Init,
// Uninit, GetQuilloCrypto or ReleaseQuilloCrypto while another thread is
// inside the adapter.
//
// No exception reaches the host: a request with a request id whose engine
// call fails is answered with the error through its result on the sink; a
// request without one drops the failure, as the sink has no error report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_interfaces.h"
#include "host/service_interfaces.h"
#include "host_module/dru/dru_string.h"
#include "host_module/host_records.h"
#include "host_module/service_api.h"

namespace VxObCryptoNS {

class VxObQuilloCrypto;

class VxObService : public halcyx::IVexoAppService,
                    public halcyx::ISecretStore,
                    public virtual IVxObService {
 public:
  VxObService();
  // Releases the mail adapter, then shuts the engine down (Uninit); lets no
  // exception escape.
  ~VxObService() override;
  VxObService(const VxObService&) = delete;
  VxObService& operator=(const VxObService&) = delete;

  // IVxObService (host to engine)
  void Init(IVxObHostService* sink) override;
  void Uninit() override;
  void InitUserPersistentAuth(const HostServiceUserRecord& user) override;
  void Heartbeat() override;
  void IncomingIPCMessage(const unsigned long long& peer, const uint8_t* bytes,
                          uint32_t length) override;
  void WebServiceResponse(const CString& answer) override;
  void UpdateAccessToken(const CString& token) override;
  void DeviceIsProvisioned(const CString& request) override;
  void GetProvisioningIdentityChanges(const CString& request) override;
  void ProvisioningReviewIdentityChanges(const CString& request, const CString& device_name,
                                         const unsigned long long& seqno,
                                         const std::vector<CString>& device_ids,
                                         uint32_t flag) override;
  void GetIdentityChanges(const CString& request) override;
  void ReviewIdentityChanges(const CString& request, const unsigned long long& seqno,
                             const std::vector<CString>& device_ids, uint32_t flag) override;
  void GenerateBackupKey(const CString& request) override;
  void ApproveFromBackupKey(const CString& request, const CString& backup_key,
                            const unsigned long long& seqno, const std::vector<CString>& device_ids,
                            uint32_t flag) override;
  void OnVPNSConnect() override;
  void OnVPNSDisconnect() override;
  void OnVPNSPushData(const CString& data) override;
  IVxObQuilloCrypto* GetQuilloCrypto() override;
  void ReleaseQuilloCrypto() override;

  // IWebService, IAppCommon (engine to host)
  void WebServiceRequest(const std::string& request) override;
  // GetConfigStr answers kind 0 with the host's application-data folder and
  // every other kind with ""; the sink is never asked.
  std::string GetConfigStr(const halcyx::VexoAppConfigStrTyp& kind) override;
  // Errors and log lines of the engine are not forwarded.
  void OnHalcyxError(const halcyx::ErrorDesc& error) override;
  void OnHalcyxLog(const std::string& line, const halcyx::LogLevel& level) override;
  void OnInitUserPersistentAuthEx(const halcyx::UserID& uid, const std::string& text_1,
                                  const std::string& text_2, const std::string& text_3, bool ok,
                                  const std::string& text_4) override;

  // IVexoAppService
  void OnDeviceIsProvisioned(const std::string& request,
                             const halcyx::ErrorOrResult<bool, halcyx::ErrorDesc>& result) override;
  void OnGetProvisioningIdentityChanges(
      const std::string& request,
      const halcyx::ErrorOrResult<halcyx::IdentityChanges, halcyx::ErrorDesc>& result) override;
  void OnProvisioningReviewIdentityChanges(
      const std::string& request,
      const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) override;
  void OnGetIdentityChanges(
      const std::string& request,
      const halcyx::ErrorOrResult<halcyx::IdentityChanges, halcyx::ErrorDesc>& result) override;
  void OnReviewIdentityChanges(
      const std::string& request,
      const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) override;
  // Device revocation, rotation and renaming results and the approval modal
  // are accepted and dropped: the host has no place for them.
  void OnRevokeDevice(
      const std::string& request,
      const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) override;
  void OnRotateDeviceKey(
      const std::string& request,
      const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) override;
  void OnRenameDevice(
      const std::string& request,
      const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) override;
  void OnRotatePUK(const std::string& request,
                   const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) override;
  void OnApprovalModal(const halcyx::IdentityChanges& changes) override;
  void SendIPCMessage(const unsigned long long& peer, const std::string& message) override;
  void OnGenerateBackupKey(
      const std::string& request,
      const halcyx::ErrorOrResult<std::string, halcyx::ErrorDesc>& result) override;
  void OnApproveFromBackupKey(
      const std::string& request,
      const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) override;

  // ISecretStore: the host's secret store through the sink; without a sink
  // Get answers false and the others do nothing.
  void Set(const std::string& key, const std::vector<uint8_t>& value) override;
  bool Get(const std::string& key, std::vector<uint8_t>* value) override;
  void Delete(const std::string& key) override;

 private:
  // The three pointers are the adapter's whole state.
  IVxObHostService* sink_ = nullptr;
  halcyx::IService* engine_ = nullptr;  // owned; ended through the engine factory
  std::unique_ptr<VxObQuilloCrypto> mail_;
};

// toHostIdentityChanges converts the engine's identity changes field by
// field: device ids and the byte string as lower-case hexadecimal, texts
// converted; the devices' reserved bytes and the fingerprint stay behind.
HostIdentityChanges toHostIdentityChanges(const halcyx::IdentityChanges& changes);

}  // namespace VxObCryptoNS
