/*
 * Fake service and mail engines that do no cryptography and let tests see how the module drives
 * them. Most operations follow one pattern: keep arguments the text line cannot show in full, add
 * a line to `calls`, then throw if the test asked for that operation to fail. Operations with a
 * result return an answer the test has set beforehand. ScopedServiceEngines puts these fakes in
 * the module's way by installing a factory for its lifetime, and keeps the engines readable after
 * the module has ended them.
 */
#include "support/host_module/fake_service_engines.h"

#include <algorithm>
#include <utility>

#include "foundation/hex.h"
#include "host_module/test_hooks.h"
#include "support/host_module/values.h"

namespace halcyx {
namespace test {

namespace {

// Gives a list of ids as one argument of a line, in hex with "|" between them, so a test can
// compare order and content in one string.
std::string hexIds(const std::vector<HXDeviceID>& ids) {
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(hexEncode(id));
  return joinStrings(texts, "|");
}

std::string flag(bool value) { return value ? "1" : "0"; }

// Tokens and backup keys are secrets: a line shows only their length.
std::string secret(const std::string& text) { return BytesShown(text.size()); }

}  // namespace

size_t EngineCalls::Count(const std::string& name) const {
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
    // The opening parenthesis is part of the comparison, so a name that begins another is not
    // miscounted: "Init" compares five characters, matching "Init()" but not
    // "InitUserPersistentAuth(". A line shorter than that simply does not match.
    return l.compare(0, name.size() + 1, name + "(") == 0;
  }));
}

// Throws when `name` is listed in throw_on_, which holds bare operation names without parentheses.
// The engines call it after adding their line, so a call that fails is still recorded and counted.
// The message names the operation, for example "Heartbeat failed", which tells a test whose
// failure it caught.
void EngineCalls::MaybeThrow(const std::string& name) const {
  if (std::find(throw_on_.begin(), throw_on_.end(), name) != throw_on_.end()) {
    throw ClientException(7, name + " failed", 0);
  }
}

// --- FakeServiceEngine ------------------------------------------------------------------

void FakeServiceEngine::WebServiceResponse(const std::string& answer) {
  calls.Add(CallLine("WebServiceResponse", {answer}));
  calls.MaybeThrow("WebServiceResponse");
}

void FakeServiceEngine::Uninit() {
  calls.Add("Uninit()");
  // The hook runs after the line is added and before a requested failure, so it can find
  // "Uninit()" in the record and runs even when Uninit is set to throw. An exception from the hook
  // itself skips MaybeThrow and goes to the caller.
  if (uninit_hook) uninit_hook();
  calls.MaybeThrow("Uninit");
}

void FakeServiceEngine::InitUserPersistentAuth(const UserID& uid, const std::string& text_1,
                                               const std::string& text_2, const std::string& text_3,
                                               const InitUserPersistentAuthOptions& options) {
  // The options do not appear in the line, so a test reads them from here. Each call overwrites
  // those of the call before.
  last_options = options;
  calls.Add(CallLine("InitUserPersistentAuth", {uid, text_1, secret(text_2), text_3}));
  calls.MaybeThrow("InitUserPersistentAuth");
}

void FakeServiceEngine::Heartbeat() {
  calls.Add("Heartbeat()");
  calls.MaybeThrow("Heartbeat");
}

void FakeServiceEngine::IncomingIPCMessage(const unsigned long long& peer,
                                           const std::string& message) {
  // The message goes in as hex because it may hold any bytes, zero bytes included; the peer is
  // shown in decimal.
  calls.Add(CallLine("IncomingIPCMessage", {std::to_string(peer), hexEncode(message)}));
  calls.MaybeThrow("IncomingIPCMessage");
}

bool FakeServiceEngine::Init(IVexoAppService* app_in, ISecretStore* secret_store) {
  // Both pointers are kept before the possible throw, so they are set even after an Init that
  // fails. They are borrowed: the fake never deletes them.
  app = app_in;
  secrets = secret_store;
  calls.Add("Init()");
  calls.MaybeThrow("Init");
  return true;
}

quillo::IQuillo* FakeServiceEngine::CreateQuillo() {
  calls.Add("CreateQuillo()");
  // A requested failure comes before any engine is made, so there is nothing to clean up after it.
  calls.MaybeThrow("CreateQuillo");
  // The result of make_mail is passed on as it is, null included. Either way the caller gets a raw
  // pointer and has to end the engine; with ScopedServiceEngines in place that leads to
  // destroy_mail.
  if (make_mail) return make_mail();
  return new FakeMailEngine();
}

void FakeServiceEngine::UpdateAccessToken(const std::string& token) {
  // The full token is kept here for comparison, while the line gives only its length; two tokens
  // of equal length therefore leave the same line.
  last_token = token;
  calls.Add(CallLine("UpdateAccessToken", {secret(token)}));
  calls.MaybeThrow("UpdateAccessToken");
}

void FakeServiceEngine::OnVPNSConnect() {
  calls.Add("OnVPNSConnect()");
  calls.MaybeThrow("OnVPNSConnect");
}

void FakeServiceEngine::OnVPNSDisconnect() {
  calls.Add("OnVPNSDisconnect()");
  calls.MaybeThrow("OnVPNSDisconnect");
}

void FakeServiceEngine::OnVPNSPushData(const std::string& data) {
  calls.Add(CallLine("OnVPNSPushData", {data}));
  calls.MaybeThrow("OnVPNSPushData");
}

void FakeServiceEngine::DeviceIsProvisioned(const std::string& request) {
  calls.Add(CallLine("DeviceIsProvisioned", {request}));
  calls.MaybeThrow("DeviceIsProvisioned");
}

void FakeServiceEngine::GetProvisioningIdentityChanges(const std::string& request) {
  calls.Add(CallLine("GetProvisioningIdentityChanges", {request}));
  calls.MaybeThrow("GetProvisioningIdentityChanges");
}

void FakeServiceEngine::ProvisioningReviewIdentityChanges(const std::string& request,
                                                          const DeviceInfo& device,
                                                          const unsigned long long& seqno,
                                                          const std::vector<HXDeviceID>& devices,
                                                          bool flag_in) {
  last_device = device;
  last_ids = devices;
  // This keeps the address of the caller's variable, not its number. It may be read only while
  // that variable lives; the number itself is in the line.
  last_seqno = &seqno;
  // The device is spread over two arguments, its text and its value, so the line has six: request,
  // device text, device value, seqno, ids and flag. The flag shows as 1 or 0.
  calls.Add(CallLine("ProvisioningReviewIdentityChanges",
                 {request, device.text, std::to_string(device.value), std::to_string(seqno),
                  hexIds(devices), flag(flag_in)}));
  calls.MaybeThrow("ProvisioningReviewIdentityChanges");
}

void FakeServiceEngine::GetIdentityChanges(const std::string& request) {
  calls.Add(CallLine("GetIdentityChanges", {request}));
  calls.MaybeThrow("GetIdentityChanges");
}

void FakeServiceEngine::ReviewIdentityChanges(const std::string& request,
                                              const unsigned long long& seqno,
                                              const std::vector<HXDeviceID>& devices,
                                              bool flag_in) {
  // last_ids and last_seqno are shared with ProvisioningReviewIdentityChanges and
  // ApproveFromBackupKey, so they tell of the latest of the three calls; the lines tell which one
  // it was.
  last_ids = devices;
  last_seqno = &seqno;
  calls.Add(CallLine("ReviewIdentityChanges",
                 {request, std::to_string(seqno), hexIds(devices), flag(flag_in)}));
  calls.MaybeThrow("ReviewIdentityChanges");
}

void FakeServiceEngine::GenerateBackupKey(const std::string& request) {
  calls.Add(CallLine("GenerateBackupKey", {request}));
  calls.MaybeThrow("GenerateBackupKey");
}

void FakeServiceEngine::ApproveFromBackupKey(const std::string& request,
                                             const std::string& backup_key,
                                             const unsigned long long& seqno,
                                             const std::vector<HXDeviceID>& devices, bool flag_in) {
  last_ids = devices;
  last_seqno = &seqno;
  // The backup key shows as its length only, and unlike the access token it is not kept elsewhere,
  // so a test cannot read its content from this engine.
  calls.Add(CallLine("ApproveFromBackupKey", {request, secret(backup_key), std::to_string(seqno),
                                          hexIds(devices), flag(flag_in)}));
  calls.MaybeThrow("ApproveFromBackupKey");
}

// --- FakeMailEngine ---------------------------------------------------------------------

void FakeMailEngine::WebServiceResponse(const std::string& answer) {
  calls.Add(CallLine("WebServiceResponse", {answer}));
  calls.MaybeThrow("WebServiceResponse");
}

void FakeMailEngine::Uninit() {
  calls.Add("Uninit()");
  calls.MaybeThrow("Uninit");
}

void FakeMailEngine::InitUserPersistentAuth(const UserID& uid, const std::string& text_1,
                                            const std::string& text_2, const std::string& text_3,
                                            const InitUserPersistentAuthOptions& options) {
  // As in the service engine, the options are kept whole because the line leaves them out, and
  // text_2 appears by its length.
  last_options = options;
  calls.Add(CallLine("InitUserPersistentAuth", {uid, text_1, secret(text_2), text_3}));
  calls.MaybeThrow("InitUserPersistentAuth");
}

void FakeMailEngine::IncomingIPCMessage(const std::string& message) {
  calls.Add(CallLine("IncomingIPCMessage", {hexEncode(message)}));
  calls.MaybeThrow("IncomingIPCMessage");
}

void FakeMailEngine::Heartbeat() {
  calls.Add("Heartbeat()");
  calls.MaybeThrow("Heartbeat");
}

ErrorOrResult<quillo::EmailVerification, ErrorDesc> FakeMailEngine::VerificationStatus(
    unsigned long long session) const {
  // The method is const and still adds to the record, so calls made through a const engine are
  // seen as well.
  calls.Add(CallLine("VerificationStatus", {std::to_string(session)}));
  calls.MaybeThrow("VerificationStatus");
  // The answer does not depend on `session`; a test that wants different answers has to change the
  // member between calls.
  return verification_answer;
}

ErrorOrResult<std::string, ErrorDesc> FakeMailEngine::DecryptAndVerifyByIndex(
    unsigned long long session, int index, const std::string& data) const {
  calls.Add(CallLine("DecryptAndVerifyByIndex",
                 {std::to_string(session), std::to_string(index), hexEncode(data)}));
  calls.MaybeThrow("DecryptAndVerifyByIndex");
  // text_answer also serves DecryptAndVerifyByHash and DecryptPiece, so a value set for one of
  // them is what the others return too.
  return text_answer;
}

ErrorOrResult<std::string, ErrorDesc> FakeMailEngine::DecryptAndVerifyByHash(
    unsigned long long session, const std::array<uint8_t, 32>& hash,
    const std::string& data) const {
  // The fixed-size hash is copied into a byte vector for hexEncode. Hash and data are both hex in
  // the line, so a changed byte in either shows up.
  calls.Add(CallLine("DecryptAndVerifyByHash",
                 {std::to_string(session),
                  hexEncode(std::vector<uint8_t>(hash.begin(), hash.end())), hexEncode(data)}));
  calls.MaybeThrow("DecryptAndVerifyByHash");
  return text_answer;
}

void FakeMailEngine::CloseDecrypterSession(unsigned long long session) {
  calls.Add(CallLine("CloseDecrypterSession", {std::to_string(session)}));
  calls.MaybeThrow("CloseDecrypterSession");
}

bool FakeMailEngine::Init(quillo::IQuilloApp* app_in, ISecretStore* secret_store) {
  // Set before the possible throw, as in the service engine, so a test can reach the app even
  // after a failed Init.
  app = app_in;
  secrets = secret_store;
  calls.Add("Init()");
  calls.MaybeThrow("Init");
  return false;  // the adapter must not look at the answer
}

ErrorOrResult<quillo::EncryptedPiece, ErrorDesc> FakeMailEngine::EncryptPiece(
    const std::string& piece) {
  calls.Add(CallLine("EncryptPiece", {hexEncode(piece)}));
  calls.MaybeThrow("EncryptPiece");
  // The prepared answer is returned whatever `piece` holds, and it may be an error as well as a
  // result. A thrown ClientException is the other way to fail, and it comes first.
  return encrypt_answer;
}

ErrorOrResult<std::string, ErrorDesc> FakeMailEngine::DecryptPiece(
    const quillo::ManifestEntry& entry, const std::string& piece) {
  // The line shows only the bytes of the entry; a test that checks its other content reads this
  // copy.
  last_entry = entry;
  calls.Add(CallLine("DecryptPiece", {hexEncode(entry.bytes), hexEncode(piece)}));
  calls.MaybeThrow("DecryptPiece");
  return text_answer;
}

void FakeMailEngine::CreateManifest(const std::string& request, const std::string& text_1,
                                    const std::vector<std::string>& texts,
                                    const std::vector<quillo::ManifestEntry>& entries,
                                    const std::string& text_2,
                                    const quillo::KeyResolutionOptions& options) {
  // The line gives only the number of entries, so three entries appear as "3". Their content and
  // the key resolution options have to be checked on these copies.
  last_entries = entries;
  last_resolution = options;
  calls.Add(CallLine("CreateManifest", {request, text_1, joinStrings(texts, "|"),
                                        std::to_string(entries.size()), text_2}));
  calls.MaybeThrow("CreateManifest");
}

void FakeMailEngine::OpenDecrypterSession(const std::string& request, const std::string& text_1,
                                          const std::string& text_2, const std::string& text_3,
                                          const std::string& text_4,
                                          const quillo::DecryptOptions& options) {
  last_decrypt = options;
  // Only text_1 is shown as hex, the other texts as they are. Of the options the line has just the
  // mailbox type, as a number; last_decrypt holds the rest.
  calls.Add(
      CallLine("OpenDecrypterSession", {request, hexEncode(text_1), text_2, text_3, text_4,
                                    std::to_string(static_cast<uint32_t>(options.mailbox_type))}));
  calls.MaybeThrow("OpenDecrypterSession");
}

void FakeMailEngine::HasIdentityByEmailBatch(const std::string& request,
                                             const std::vector<std::string>& emails) {
  // The addresses become a single argument in the order given, so a batch that was reordered or
  // lost a duplicate leaves a different line.
  calls.Add(CallLine("HasIdentityByEmailBatch", {request, joinStrings(emails, "|")}));
  calls.MaybeThrow("HasIdentityByEmailBatch");
}

void FakeMailEngine::EncryptLabel(const std::string& request, const std::string& text_1,
                                  const std::string& text_2) {
  // Here and in the other label, setting and subject operations, text_2 is the content and is
  // written as hex, while `request` and text_1 stay readable.
  calls.Add(CallLine("EncryptLabel", {request, text_1, hexEncode(text_2)}));
  calls.MaybeThrow("EncryptLabel");
}

void FakeMailEngine::DecryptLabel(const std::string& request, const std::string& text_1,
                                  const std::string& text_2) {
  calls.Add(CallLine("DecryptLabel", {request, text_1, hexEncode(text_2)}));
  calls.MaybeThrow("DecryptLabel");
}

void FakeMailEngine::EncryptUserSetting(const std::string& request, const std::string& text_1,
                                        const quillo::UserSettingType& type,
                                        const std::string& text_2) {
  // The cast makes to_string write the number behind the setting type, so expected lines must use
  // that number and not a name.
  calls.Add(
      CallLine("EncryptUserSetting",
           {request, text_1, std::to_string(static_cast<uint32_t>(type)), hexEncode(text_2)}));
  calls.MaybeThrow("EncryptUserSetting");
}

void FakeMailEngine::DecryptUserSetting(const std::string& request, const std::string& text_1,
                                        const quillo::UserSettingType& type,
                                        const std::string& text_2) {
  // The line has the same form as that of EncryptUserSetting and differs only in the operation
  // name, so swapped directions are noticed.
  calls.Add(
      CallLine("DecryptUserSetting",
           {request, text_1, std::to_string(static_cast<uint32_t>(type)), hexEncode(text_2)}));
  calls.MaybeThrow("DecryptUserSetting");
}

void FakeMailEngine::EncryptSubject(const std::string& request, const std::string& text_1,
                                    const std::string& text_2) {
  calls.Add(CallLine("EncryptSubject", {request, text_1, hexEncode(text_2)}));
  calls.MaybeThrow("EncryptSubject");
}

void FakeMailEngine::DecryptSubject(const std::string& request, const std::string& text_1,
                                    const std::string& text_2) {
  calls.Add(CallLine("DecryptSubject", {request, text_1, hexEncode(text_2)}));
  calls.MaybeThrow("DecryptSubject");
}

void FakeMailEngine::UserKeys(const std::string& text) {
  // The text is recorded as it is, neither shortened nor turned into hex.
  calls.Add(CallLine("UserKeys", {text}));
  calls.MaybeThrow("UserKeys");
}

// --- ScopedServiceEngines ---------------------------------------------------------------

ScopedServiceEngines::ScopedServiceEngines() {
  // The three callbacks capture `this`, so this object must stay at its address and alive for as
  // long as the factory is installed.
  VxObCryptoNS::test_hooks::ServiceEngineFactory factory;
  factory.create = [this]() -> IService* {
    // Lets a test act out a module that gets no engine: the null is returned before anything is
    // stored, so made_ does not grow.
    if (no_engine) return nullptr;
    owned_.push_back(std::make_unique<FakeServiceEngine>());
    FakeServiceEngine* engine = owned_.back().get();
    made_.push_back(engine);
    // `prepare` runs before the module gets the engine, so failures and hooks set here already
    // apply to the very first call, Init included. The engine is in owned_ by then, so it is not
    // lost if `prepare` throws.
    if (prepare) prepare(*engine);
    return engine;
  };
  // The pointer is only noted, since owned_ still holds the engine. The cast relies on `create`
  // handing out nothing but FakeServiceEngine objects.
  factory.destroy = [this](IService* engine) {
    // Ended engines stay readable until this object goes.
    ended_.push_back(static_cast<const FakeServiceEngine*>(engine));
  };
  // Mail engines are made by CreateQuillo and are not in owned_, so an ended one is put into
  // mail_graveyard_ instead of being deleted here.
  factory.destroy_mail = [this](quillo::IQuillo* engine) {
    ended_mail_.push_back(engine);
    mail_graveyard_.emplace_back(engine);
  };
  VxObCryptoNS::test_hooks::SetServiceEngineFactory(std::move(factory));
}

ScopedServiceEngines::~ScopedServiceEngines() {
  // An empty factory replaces the callbacks before the members they use are destroyed. The service
  // engines go with owned_, so the module must be done with them by then.
  VxObCryptoNS::test_hooks::SetServiceEngineFactory({});
}

bool ScopedServiceEngines::Ended(const FakeServiceEngine* engine) const {
  // Compares addresses only. That is reliable because ended engines are not freed while this
  // object lives, so a later engine cannot take over the address of an earlier one.
  return std::find(ended_.begin(), ended_.end(), engine) != ended_.end();
}

}  // namespace test
}  // namespace halcyx
