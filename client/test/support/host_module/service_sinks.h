// The host objects of the service and mail side: a host service sink and a
// host mail sink as a host application hands them to the module's service
// part and mail adapter. Each records every call it receives in the test
// host's journal (under its `who`, by the host operation's name, with the
// journal's rules: bytes in hex, secret values never shown) and keeps the
// call's arguments, converted to plain values, for the tests to read. The
// service sink holds a secret store of its own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host_module/host_records.h"
#include "host_module/service_api.h"
#include "support/core/call_journal.h"

namespace halcyx {
namespace test {

// SinkCall is one call a sink received, its arguments as plain values; the
// fields a call does not have stay empty or zero.
struct SinkCall {
  std::string name;     // the host operation's name, "OnDeviceIsProvisioned"
  std::string request;  // request id bytes
  uint32_t ok = 0;      // the success flag
  uint64_t number = 0;  // provisioned value, session number, setting type
  uint64_t peer = 0;    // inter-process peer
  std::string text;     // the value text: key, manifest, label, message bytes
  std::string text_2;   // a second text: the user of OnUserKeys, texts of OnUserSetUp
  VxObCryptoNS::HostIdentityChanges changes;
  std::vector<VxObCryptoNS::HostEmailIdentity> identities;
  VxObCryptoNS::HostUserKeys keys;
  VxObCryptoNS::HostError error;
  // The address of the peer number or request object the host was handed,
  // for checking that a reference passed through unchanged.
  const void* address = nullptr;
};

// SinkRecorder is what both sinks share: the journal entry and the kept
// call.
class SinkRecorder {
 public:
  // `journal` is not owned and must outlive the recorder.
  SinkRecorder(CallJournal* journal, std::string who);

  std::vector<SinkCall> Calls() const;
  // CallsNamed gives the kept calls of one operation, in order.
  std::vector<SinkCall> CallsNamed(const std::string& name) const;
  // Names gives the names of the kept calls, in order.
  std::vector<std::string> Names() const;
  void Clear();

 protected:
  // record journals `call` (on the main thread unless `any_thread`) with
  // `line` as its journal text and keeps it.
  void record(SinkCall call, const std::string& line, bool any_thread = false);

 private:
  CallJournal* journal_;
  const std::string who_;
  mutable std::mutex mutex_;
  std::vector<SinkCall> calls_;  // guarded by mutex_
};

// TestServiceSink is the host service sink of one host.
class TestServiceSink : public VxObCryptoNS::IVxObHostService, public SinkRecorder {
 public:
  TestServiceSink(CallJournal* journal, std::string who);

  // The sink's secret store: what SetSecret stored, by key. GetSecret
  // answers as host_module/service_api.h says a host does: 1 with the value,
  // or with a length of 0 when nothing is stored under the key; 0 only while
  // FailSecretReads has made the store fail.
  void PutSecret(const std::string& key, const std::string& value);
  void FailSecretReads(bool fail);
  bool HasSecret(const std::string& key) const;
  std::string Secret(const std::string& key) const;

  void OnUserSetUp(const VxObCryptoNS::CString& uid, const VxObCryptoNS::CString& text_1,
                   const VxObCryptoNS::CString& text_2, const VxObCryptoNS::CString& text_3,
                   uint8_t ok, const VxObCryptoNS::CString& text_4) override;
  void SendIPCMessage(const unsigned long long& peer, const uint8_t* bytes,
                      uint32_t length) override;
  void WebServiceRequest(const std::string& request) override;
  void SetSecret(const VxObCryptoNS::CString& key, const uint8_t* value, uint64_t length) override;
  uint32_t GetSecret(const VxObCryptoNS::CString& key, const uint8_t*& value,
                     uint64_t& length) override;
  void DeleteSecret(const VxObCryptoNS::CString& key) override;
  void OnDeviceIsProvisioned(const VxObCryptoNS::CString& request, uint32_t ok,
                             uint32_t provisioned, const VxObCryptoNS::HostError& error) override;
  void OnGetProvisioningIdentityChanges(const VxObCryptoNS::CString& request, uint32_t ok,
                                        const VxObCryptoNS::HostIdentityChanges& changes,
                                        const VxObCryptoNS::HostError& error) override;
  void OnProvisioningReviewIdentityChanges(const VxObCryptoNS::CString& request, uint32_t ok,
                                           const VxObCryptoNS::HostError& error) override;
  void OnGetIdentityChanges(const VxObCryptoNS::CString& request, uint32_t ok,
                            const VxObCryptoNS::HostIdentityChanges& changes,
                            const VxObCryptoNS::HostError& error) override;
  void OnReviewIdentityChanges(const VxObCryptoNS::CString& request, uint32_t ok,
                               const VxObCryptoNS::HostError& error) override;
  void OnGenerateBackupKey(const VxObCryptoNS::CString& request, uint32_t ok,
                           const VxObCryptoNS::CString& backup_key,
                           const VxObCryptoNS::HostError& error) override;
  void OnApproveFromBackupKey(const VxObCryptoNS::CString& request, uint32_t ok,
                              const VxObCryptoNS::HostError& error) override;

 private:
  void result(const char* name, const VxObCryptoNS::CString& request, uint32_t ok,
              const VxObCryptoNS::HostError& error, SinkCall call);

  mutable std::mutex secrets_mutex_;
  // GetSecret points the caller into these values, which stay until the
  // next store call, as a host's would.
  std::map<std::string, std::string> secrets_;  // guarded by secrets_mutex_
  bool fail_secret_reads_ = false;  // guarded by secrets_mutex_
};

// TestMailSink is the host mail sink of one host.
class TestMailSink : public VxObCryptoNS::IVxObHostMail, public SinkRecorder {
 public:
  TestMailSink(CallJournal* journal, std::string who);
  virtual ~TestMailSink() = default;

  void WebServiceRequest(const VxObCryptoNS::CString& request) override;
  void OnLabelDecrypted(const VxObCryptoNS::CString& request, uint32_t ok,
                        const VxObCryptoNS::CString& label,
                        const VxObCryptoNS::HostError& error) override;
  void OnLabelEncrypted(const VxObCryptoNS::CString& request, uint32_t ok,
                        const VxObCryptoNS::CString& label,
                        const VxObCryptoNS::HostError& error) override;
  void OnManifestCreated(const VxObCryptoNS::CString& request, uint32_t ok,
                         const VxObCryptoNS::CString& manifest,
                         const VxObCryptoNS::HostError& error) override;
  void OnUserSetUp(uint8_t ok, const VxObCryptoNS::CString& text) override;
  void OnDecrypterSessionOpened(const VxObCryptoNS::CString& request, uint32_t ok, uint64_t session,
                                const VxObCryptoNS::HostError& error) override;
  void OnSubjectEncrypted(const VxObCryptoNS::CString& request, uint32_t ok,
                          const VxObCryptoNS::CString& subject,
                          const VxObCryptoNS::HostError& error) override;
  void OnSubjectDecrypted(const VxObCryptoNS::CString& request, uint32_t ok,
                          const VxObCryptoNS::CString& subject,
                          const VxObCryptoNS::HostError& error) override;
  void SendIPCMessage(const uint8_t* bytes, uint32_t length) override;
  void OnIdentitiesByEmail(const VxObCryptoNS::CString& request, uint32_t ok,
                           const std::vector<VxObCryptoNS::HostEmailIdentity>& identities,
                           const VxObCryptoNS::HostError& error) override;
  void OnUserKeys(uint8_t ok, const VxObCryptoNS::CString& user,
                  const VxObCryptoNS::HostUserKeys& keys,
                  const VxObCryptoNS::HostError& error) override;
  void OnUserSettingEncrypted(const VxObCryptoNS::CString& request, uint32_t ok, uint32_t type,
                              const VxObCryptoNS::CString& setting,
                              const VxObCryptoNS::HostError& error) override;
  void OnUserSettingDecrypted(const VxObCryptoNS::CString& request, uint32_t ok, uint32_t type,
                              const VxObCryptoNS::CString& setting,
                              const VxObCryptoNS::HostError& error) override;

 private:
  void result(const char* name, const VxObCryptoNS::CString& request, uint32_t ok,
              const VxObCryptoNS::HostError& error, SinkCall call);
};

// errorText is a host error as the journal lines show it:
// "host_code/library_code/message".
std::string errorText(const VxObCryptoNS::HostError& error);

}  // namespace test
}  // namespace halcyx
