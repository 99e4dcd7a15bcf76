// Fakes of the service engine and the mail engine, which this build does not
// have, for the tests of the module's service and mail adapters: each keeps
// the calls it receives as plain lines, keeps the host objects it was
// initialised with (so that a test can make the engine's callbacks), and
// answers its immediate requests from a script. A test installs them with
// ScopedServiceEngines, which counts what was made and ended.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "host/host_interfaces.h"
#include "host/service_interfaces.h"

namespace halcyx {
namespace test {

// EngineCalls are the lines of the calls an engine received, in order:
// the operation's name and its arguments, "Name(a,b)".
class EngineCalls {
 public:
  void Add(const std::string& line) { lines_.push_back(line); }
  const std::vector<std::string>& Lines() const { return lines_; }
  // Count counts the lines of operation `name`.
  size_t Count(const std::string& name) const;
  void Clear() { lines_.clear(); }
  // ThrowOn makes operation `name` throw a ClientException with code 7 and
  // the text "<name> failed" after recording its call.
  void ThrowOn(const std::string& name) { throw_on_.push_back(name); }
  void MaybeThrow(const std::string& name) const;

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> throw_on_;
};

class FakeMailEngine;

// FakeServiceEngine is a service engine. Device ids appear in its lines in
// hex, joined by "|".
class FakeServiceEngine : public IService {
 public:
  // Access tokens and backup keys appear in the lines only by their
  // length; the set-up's access token (its second text) too.
  EngineCalls calls;
  std::string last_token;
  IVexoAppService* app = nullptr;
  ISecretStore* secrets = nullptr;
  InitUserPersistentAuthOptions last_options;
  DeviceInfo last_device;
  std::vector<HXDeviceID> last_ids;
  // The address of the last review or approval number, to see that the
  // host's reference arrived unchanged.
  const unsigned long long* last_seqno = nullptr;
  // make_mail makes what CreateQuillo returns; by default a new
  // FakeMailEngine.
  std::function<quillo::IQuillo*()> make_mail;
  // uninit_hook runs inside Uninit, as the engine's last reports would.
  std::function<void()> uninit_hook;

  void WebServiceResponse(const std::string& answer) override;
  void Uninit() override;
  void InitUserPersistentAuth(const UserID& uid, const std::string& text_1,
                              const std::string& text_2, const std::string& text_3,
                              const InitUserPersistentAuthOptions& options) override;
  void Heartbeat() override;
  using IService::IncomingIPCMessage;
  void IncomingIPCMessage(const unsigned long long& peer, const std::string& message) override;
  bool Init(IVexoAppService* app, ISecretStore* secret_store) override;
  quillo::IQuillo* CreateQuillo() override;
  void UpdateAccessToken(const std::string& token) override;
  void OnVPNSConnect() override;
  void OnVPNSDisconnect() override;
  void OnVPNSPushData(const std::string& data) override;
  void DeviceIsProvisioned(const std::string& request) override;
  void GetProvisioningIdentityChanges(const std::string& request) override;
  void ProvisioningReviewIdentityChanges(const std::string& request, const DeviceInfo& device,
                                         const unsigned long long& seqno,
                                         const std::vector<HXDeviceID>& devices,
                                         bool flag) override;
  void GetIdentityChanges(const std::string& request) override;
  void ReviewIdentityChanges(const std::string& request, const unsigned long long& seqno,
                             const std::vector<HXDeviceID>& devices, bool flag) override;
  void GenerateBackupKey(const std::string& request) override;
  void ApproveFromBackupKey(const std::string& request, const std::string& backup_key,
                            const unsigned long long& seqno, const std::vector<HXDeviceID>& devices,
                            bool flag) override;
};

// FakeMailEngine is a mail engine. Its immediate requests answer from the
// fields below.
class FakeMailEngine : public quillo::IQuillo {
 public:
  // The set-up's second text (an access token) appears in the lines only by
  // its length.
  // Mutable: the session reads are const, and record too.
  mutable EngineCalls calls;
  quillo::IQuilloApp* app = nullptr;
  ISecretStore* secrets = nullptr;

  ErrorOrResult<quillo::EncryptedPiece, ErrorDesc> encrypt_answer{quillo::EncryptedPiece()};
  ErrorOrResult<std::string, ErrorDesc> text_answer{std::string()};
  ErrorOrResult<quillo::EmailVerification, ErrorDesc> verification_answer{
      quillo::EmailVerification()};

  // What the requests received, for the tests to compare whole.
  InitUserPersistentAuthOptions last_options;
  quillo::KeyResolutionOptions last_resolution;
  quillo::DecryptOptions last_decrypt;
  std::vector<quillo::ManifestEntry> last_entries;
  quillo::ManifestEntry last_entry;
  std::array<uint8_t, 32> last_hash{};

  void WebServiceResponse(const std::string& answer) override;
  void Uninit() override;
  void InitUserPersistentAuth(const UserID& uid, const std::string& text_1,
                              const std::string& text_2, const std::string& text_3,
                              const InitUserPersistentAuthOptions& options) override;
  void IncomingIPCMessage(const std::string& message) override;
  void Heartbeat() override;

  ErrorOrResult<quillo::EmailVerification, ErrorDesc> VerificationStatus(
      unsigned long long session) const override;
  ErrorOrResult<std::string, ErrorDesc> DecryptAndVerifyByIndex(
      unsigned long long session, int index, const std::string& data) const override;
  ErrorOrResult<std::string, ErrorDesc> DecryptAndVerifyByHash(
      unsigned long long session, const std::array<uint8_t, 32>& hash,
      const std::string& data) const override;
  void CloseDecrypterSession(unsigned long long session) override;

  bool Init(quillo::IQuilloApp* app, ISecretStore* secret_store) override;
  ErrorOrResult<quillo::EncryptedPiece, ErrorDesc> EncryptPiece(const std::string& piece) override;
  ErrorOrResult<std::string, ErrorDesc> DecryptPiece(const quillo::ManifestEntry& entry,
                                                     const std::string& piece) override;
  void CreateManifest(const std::string& request, const std::string& text_1,
                      const std::vector<std::string>& texts,
                      const std::vector<quillo::ManifestEntry>& entries, const std::string& text_2,
                      const quillo::KeyResolutionOptions& options) override;
  void OpenDecrypterSession(const std::string& request, const std::string& text_1,
                            const std::string& text_2, const std::string& text_3,
                            const std::string& text_4,
                            const quillo::DecryptOptions& options) override;
  void HasIdentityByEmailBatch(const std::string& request,
                               const std::vector<std::string>& emails) override;
  void EncryptLabel(const std::string& request, const std::string& text_1,
                    const std::string& text_2) override;
  void DecryptLabel(const std::string& request, const std::string& text_1,
                    const std::string& text_2) override;
  void EncryptUserSetting(const std::string& request, const std::string& text_1,
                          const quillo::UserSettingType& type, const std::string& text_2) override;
  void DecryptUserSetting(const std::string& request, const std::string& text_1,
                          const quillo::UserSettingType& type, const std::string& text_2) override;
  void EncryptSubject(const std::string& request, const std::string& text_1,
                      const std::string& text_2) override;
  void DecryptSubject(const std::string& request, const std::string& text_1,
                      const std::string& text_2) override;
  void UserKeys(const std::string& text) override;
};

// ScopedServiceEngines installs the engine factory of the module's service
// side for its lifetime: every service engine made is a FakeServiceEngine
// (or none, while `no_engine` is set), kept until the adapter ends it. It
// must outlive the adapters it served.
class ScopedServiceEngines {
 public:
  ScopedServiceEngines();
  ~ScopedServiceEngines();
  ScopedServiceEngines(const ScopedServiceEngines&) = delete;
  ScopedServiceEngines& operator=(const ScopedServiceEngines&) = delete;

  bool no_engine = false;
  // prepare runs on every service engine made, before the adapter sees it.
  std::function<void(FakeServiceEngine&)> prepare;

  // The engines made so far, in order; ended ones included (their pointers
  // stay valid until this object goes).
  const std::vector<FakeServiceEngine*>& Made() const { return made_; }
  FakeServiceEngine* Last() const { return made_.empty() ? nullptr : made_.back(); }
  size_t MadeCount() const { return made_.size(); }
  size_t EndedCount() const { return ended_.size(); }
  bool Ended(const FakeServiceEngine* engine) const;
  // The mail engines ended through the factory, in order.
  const std::vector<const quillo::IQuillo*>& EndedMail() const { return ended_mail_; }

 private:
  std::vector<FakeServiceEngine*> made_;
  std::vector<std::unique_ptr<FakeServiceEngine>> owned_;
  std::vector<const FakeServiceEngine*> ended_;
  std::vector<const quillo::IQuillo*> ended_mail_;
  // Mail engines are kept until this object goes, so a test may still read
  // one after the adapter ended it.
  std::vector<std::unique_ptr<quillo::IQuillo>> mail_graveyard_;
};

}  // namespace test
}  // namespace halcyx
