/*
 * Receives the callbacks made to a service sink and a mail sink and keeps them in two forms:
 * SinkCall values for a test to examine, and text lines in a CallJournal. Each callback fills a
 * SinkCall and passes it with its line to record, which stores the call under the recorder's mutex
 * and tells the journal after releasing it. Answers to requests mostly go through a result helper
 * that adds the fields they have in common. The service sink also acts as a secret store, a map
 * under a second mutex that is likewise released before anything is recorded.
 */
#include "support/host_module/service_sinks.h"

#include <utility>

#include "foundation/hex.h"
#include "support/host_module/values.h"

namespace halcyx {
namespace test {

using VxObCryptoNS::CString;
using VxObCryptoNS::HostError;

namespace {

// A null pointer gives an empty string whatever the length says, because std::string must not be
// built from null. Zero bytes inside the data are kept, since the length is passed along.
std::string bytesOf(const uint8_t* bytes, uint64_t length) {
  if (bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

}  // namespace

// Joins the two codes and the message with slashes: host code 3, library code 101 and message
// "bad" give "3/101/bad". Zero codes with an empty message give "0/0/", so the slashes are there
// without an error too.
std::string errorText(const HostError& error) {
  return std::to_string(error.host_code) + "/" + std::to_string(error.library_code) + "/" +
         error.message.str();
}

// --- SinkRecorder ----------------------------------------------------------------------

SinkRecorder::SinkRecorder(CallJournal* journal, std::string who)
    : journal_(journal), who_(std::move(who)) {}

// Returns a copy taken under the lock, so a test can examine it while callbacks still arrive on
// other threads.
std::vector<SinkCall> SinkRecorder::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<SinkCall> SinkRecorder::CallsNamed(const std::string& name) const {
  std::vector<SinkCall> out;
  // Calls() returns a temporary copy that lives as long as the loop, so moving entries out of it
  // leaves calls_ untouched. It also does the locking; holding mutex_ here as well would lock it
  // twice.
  for (auto& call : Calls()) {
    if (call.name == name) out.push_back(std::move(call));
  }
  return out;
}

std::vector<std::string> SinkRecorder::Names() const {
  std::vector<std::string> out;
  for (const auto& call : Calls()) out.push_back(call.name);
  return out;
}

// Forgets the stored calls only; lines already given to the journal are not touched.
void SinkRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void SinkRecorder::record(SinkCall call, const std::string& text, bool any_thread) {
  // Copied first, because call is moved into the list below and the journal still needs the name
  // afterwards.
  const std::string name = call.name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the journal is told, so a hook that the journal runs already finds this call
    // in Calls().
    calls_.push_back(std::move(call));
  }
  // The journal runs its hooks and reporter; no lock of ours is held then.
  if (any_thread) {
    // Both WebServiceRequest callbacks pass any_thread as true and come here; the others take the
    // branch below.
    journal_->AnyThreadCall(who_, name, text);
  } else {
    journal_->Call(who_, name, text);
  }
}

// --- TestServiceSink -------------------------------------------------------------------

TestServiceSink::TestServiceSink(CallJournal* journal, std::string who)
    : SinkRecorder(journal, std::move(who)) {}

// Fills the store without a SinkCall or a journal line, so a test's preparations do not mix with
// the SetSecret calls it wants to see.
void TestServiceSink::PutSecret(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(secrets_mutex_);
  secrets_[key] = value;
}

// Affects GetSecret only. HasSecret and Secret go on reading the map, and the setting holds until
// it is changed again.
void TestServiceSink::FailSecretReads(bool fail) {
  std::lock_guard<std::mutex> lock(secrets_mutex_);
  fail_secret_reads_ = fail;
}

bool TestServiceSink::HasSecret(const std::string& key) const {
  std::lock_guard<std::mutex> lock(secrets_mutex_);
  return secrets_.count(key) != 0;
}

// Gives an empty string both for a missing key and for an empty secret; HasSecret tells the two
// apart.
std::string TestServiceSink::Secret(const std::string& key) const {
  std::lock_guard<std::mutex> lock(secrets_mutex_);
  const auto it = secrets_.find(key);
  return it == secrets_.end() ? std::string() : it->second;
}

void TestServiceSink::OnUserSetUp(const CString& uid, const CString& text_1, const CString& text_2,
                                  const CString& text_3, uint8_t ok, const CString& text_4) {
  SinkCall call;
  call.name = "OnUserSetUp";
  call.ok = ok;
  call.text = uid.str();
  // Texts 1, 3 and 4 are joined with bars, so "a", "c" and "d" become "a|c|d". The second text is
  // left out of the call altogether, not just out of the journal.
  call.text_2 = text_1.str() + "|" + text_3.str() + "|" + text_4.str();
  // The second text is the key server's access token: only its length shows.
  record(std::move(call),
         CallLine("OnUserSetUp", {uid.str(), text_1.str(), BytesShown(text_2.size()), text_3.str(),
                                  std::to_string(ok), text_4.str()}));
}

void TestServiceSink::SendIPCMessage(const unsigned long long& peer, const uint8_t* bytes,
                                     uint32_t length) {
  SinkCall call;
  call.name = "SendIPCMessage";
  call.peer = peer;
  // Remembers where the argument was, for comparison only: the object may be gone once the
  // callback has returned, so the pointer must not be read through later.
  call.address = &peer;
  call.text = bytesOf(bytes, length);
  // Built in its own statement because it reads call.text. Within the record call, the move could
  // happen first and leave the text empty.
  const std::string text = CallLine("SendIPCMessage", {std::to_string(peer), hexEncode(call.text)});
  record(std::move(call), text);
}

void TestServiceSink::WebServiceRequest(const std::string& request) {
  SinkCall call;
  call.name = "WebServiceRequest";
  call.text = request;
  call.address = &request;
  // Web-service requests come on the library's worker threads. A request may
  // carry the user's tokens: the journal shows only its length, the call
  // keeps the text.
  record(std::move(call), CallLine("WebServiceRequest", {BytesShown(request.size())}), true);
}

void TestServiceSink::SetSecret(const CString& key, const uint8_t* value, uint64_t length) {
  {
    std::lock_guard<std::mutex> lock(secrets_mutex_);
    // Replaces an earlier value for the key. A null value is stored as an empty secret, so
    // HasSecret then answers true.
    secrets_[key.str()] = bytesOf(value, length);
  }
  SinkCall call;
  call.name = "SetSecret";
  call.text = key.str();
  // The value is a secret: only its length is kept.
  call.number = length;
  record(std::move(call), CallLine("SetSecret", {key.str()}));
}

// There are three outcomes. With reads set to fail it returns 0 and leaves value and length as
// they were; for an unknown key it returns 1 with a null value and length 0; for a known key it
// returns 1 with the stored bytes.
uint32_t TestServiceSink::GetSecret(const CString& key, const uint8_t*& value, uint64_t& length) {
  uint32_t found = 0;
  {
    std::lock_guard<std::mutex> lock(secrets_mutex_);
    if (!fail_secret_reads_) {
      found = 1;
      const auto it = secrets_.find(key.str());
      // Points into the map's own string, not at a copy, so it holds only until this key is set
      // again or deleted.
      value = it != secrets_.end() ? reinterpret_cast<const uint8_t*>(it->second.data()) : nullptr;
      length = it != secrets_.end() ? it->second.size() : 0;
    }
  }
  SinkCall call;
  call.name = "GetSecret";
  call.text = key.str();
  // Tells whether the read worked, not whether the key exists: an unknown key is recorded with 1
  // as well.
  call.ok = found;
  record(std::move(call), CallLine("GetSecret", {key.str(), std::to_string(found)}));
  return found;
}

void TestServiceSink::DeleteSecret(const CString& key) {
  {
    std::lock_guard<std::mutex> lock(secrets_mutex_);
    // Erasing an unknown key does nothing, but the call is recorded either way.
    secrets_.erase(key.str());
  }
  SinkCall call;
  call.name = "DeleteSecret";
  call.text = key.str();
  record(std::move(call), CallLine("DeleteSecret", {key.str()}));
}

// Completes a call in which the callback has set only what is special to it, such as text, number
// or changes. Whatever is in call.text reaches the journal in clear, so a secret must not be
// passed this way.
void TestServiceSink::result(const char* name, const CString& request, uint32_t ok,
                             const HostError& error, SinkCall call) {
  call.name = name;
  call.request = request.str();
  call.ok = ok;
  call.error = error;
  std::vector<std::string> args = {request.str(), std::to_string(ok)};
  // The extra argument appears only when there is a text: request "r1" with ok 1 and text "1"
  // shows as r1, 1, 1 and the error, while without a text the error follows ok directly.
  if (!call.text.empty()) args.push_back(call.text);
  args.push_back(errorText(error));
  record(std::move(call), CallLine(name, args));
}

void TestServiceSink::OnDeviceIsProvisioned(const CString& request, uint32_t ok,
                                            uint32_t provisioned, const HostError& error) {
  SinkCall call;
  call.number = provisioned;
  // The number is there for a test to compare; the text repeats it so that result puts it in the
  // journal line.
  call.text = std::to_string(provisioned);
  result("OnDeviceIsProvisioned", request, ok, error, std::move(call));
}

void TestServiceSink::OnGetProvisioningIdentityChanges(
    const CString& request, uint32_t ok, const VxObCryptoNS::HostIdentityChanges& changes,
    const HostError& error) {
  SinkCall call;
  call.changes = changes;
  // The journal gets only the sequence number, for instance "seqno 5"; the whole set of changes is
  // in call.changes.
  call.text = "seqno " + std::to_string(changes.seqno);
  result("OnGetProvisioningIdentityChanges", request, ok, error, std::move(call));
}

void TestServiceSink::OnProvisioningReviewIdentityChanges(const CString& request, uint32_t ok,
                                                          const HostError& error) {
  result("OnProvisioningReviewIdentityChanges", request, ok, error, SinkCall());
}

void TestServiceSink::OnGetIdentityChanges(const CString& request, uint32_t ok,
                                           const VxObCryptoNS::HostIdentityChanges& changes,
                                           const HostError& error) {
  SinkCall call;
  call.changes = changes;
  call.text = "seqno " + std::to_string(changes.seqno);
  result("OnGetIdentityChanges", request, ok, error, std::move(call));
}

void TestServiceSink::OnReviewIdentityChanges(const CString& request, uint32_t ok,
                                              const HostError& error) {
  result("OnReviewIdentityChanges", request, ok, error, SinkCall());
}

void TestServiceSink::OnGenerateBackupKey(const CString& request, uint32_t ok,
                                          const CString& backup_key, const HostError& error) {
  // The backup key is a secret: the journal shows only whether there is one.
  SinkCall call;
  // The fields are filled here and not by result, which would write call.text, the key itself,
  // into the journal line.
  call.name = "OnGenerateBackupKey";
  call.request = request.str();
  call.ok = ok;
  call.error = error;
  call.text = backup_key.str();
  const std::vector<std::string> args = {request.str(), std::to_string(ok),
                                         backup_key.empty() ? "no key" : "key", errorText(error)};
  record(std::move(call), CallLine("OnGenerateBackupKey", args));
}

void TestServiceSink::OnApproveFromBackupKey(const CString& request, uint32_t ok,
                                             const HostError& error) {
  result("OnApproveFromBackupKey", request, ok, error, SinkCall());
}

// --- TestMailSink ----------------------------------------------------------------------

TestMailSink::TestMailSink(CallJournal* journal, std::string who)
    : SinkRecorder(journal, std::move(who)) {}

// Unlike the service sink's helper, this one has a fixed set of five arguments: request, ok,
// number, text length and error. A callback that sets no number shows 0 there, and one without a
// text shows a length of zero.
void TestMailSink::result(const char* name, const CString& request, uint32_t ok,
                          const HostError& error, SinkCall call) {
  call.name = name;
  call.request = request.str();
  call.ok = ok;
  call.error = error;
  // Mail texts may be the user's plaintext: the journal shows only their
  // length.
  const std::vector<std::string> args = {request.str(), std::to_string(ok),
                                         std::to_string(call.number), BytesShown(call.text.size()),
                                         errorText(error)};
  record(std::move(call), CallLine(name, args));
}

void TestMailSink::WebServiceRequest(const CString& request) {
  SinkCall call;
  call.name = "WebServiceRequest";
  // The full request stays in the call for the test to read.
  call.text = request.str();
  // As the service sink's: only the length reaches the journal.
  record(std::move(call), CallLine("WebServiceRequest", {BytesShown(request.size())}), true);
}

void TestMailSink::OnLabelDecrypted(const CString& request, uint32_t ok, const CString& label,
                                    const HostError& error) {
  SinkCall call;
  // The label itself is kept for the test to compare; result reduces it to a length in the
  // journal.
  call.text = label.str();
  result("OnLabelDecrypted", request, ok, error, std::move(call));
}

void TestMailSink::OnLabelEncrypted(const CString& request, uint32_t ok, const CString& label,
                                    const HostError& error) {
  SinkCall call;
  call.text = label.str();
  result("OnLabelEncrypted", request, ok, error, std::move(call));
}

void TestMailSink::OnManifestCreated(const CString& request, uint32_t ok, const CString& manifest,
                                     const HostError& error) {
  SinkCall call;
  call.text = manifest.str();
  result("OnManifestCreated", request, ok, error, std::move(call));
}

// There is no request id or error here, so the call is recorded directly, and the text appears in
// the journal as it is.
void TestMailSink::OnUserSetUp(uint8_t ok, const CString& text) {
  SinkCall call;
  call.name = "OnUserSetUp";
  call.ok = ok;
  call.text = text.str();
  record(std::move(call), CallLine("OnUserSetUp", {std::to_string(ok), text.str()}));
}

void TestMailSink::OnDecrypterSessionOpened(const CString& request, uint32_t ok, uint64_t session,
                                            const HostError& error) {
  SinkCall call;
  // Travels in number, so the session shows as the third argument of the journal line.
  call.number = session;
  result("OnDecrypterSessionOpened", request, ok, error, std::move(call));
}

void TestMailSink::OnSubjectEncrypted(const CString& request, uint32_t ok, const CString& subject,
                                      const HostError& error) {
  SinkCall call;
  call.text = subject.str();
  result("OnSubjectEncrypted", request, ok, error, std::move(call));
}

void TestMailSink::OnSubjectDecrypted(const CString& request, uint32_t ok, const CString& subject,
                                      const HostError& error) {
  SinkCall call;
  call.text = subject.str();
  result("OnSubjectDecrypted", request, ok, error, std::move(call));
}

void TestMailSink::SendIPCMessage(const uint8_t* bytes, uint32_t length) {
  SinkCall call;
  call.name = "SendIPCMessage";
  call.text = bytesOf(bytes, length);
  // Made before the move, as in the service sink's version; this one has no peer to show.
  const std::string text = CallLine("SendIPCMessage", {hexEncode(call.text)});
  record(std::move(call), text);
}

void TestMailSink::OnIdentitiesByEmail(
    const CString& request, uint32_t ok,
    const std::vector<VxObCryptoNS::HostEmailIdentity>& identities, const HostError& error) {
  SinkCall call;
  call.identities = identities;
  // The journal shows only how many identities came; the entries themselves are in
  // call.identities.
  call.number = identities.size();
  result("OnIdentitiesByEmail", request, ok, error, std::move(call));
}

void TestMailSink::OnUserKeys(uint8_t ok, const CString& user,
                              const VxObCryptoNS::HostUserKeys& keys, const HostError& error) {
  SinkCall call;
  call.name = "OnUserKeys";
  call.ok = ok;
  // The user goes into text_2 and text stays empty. The journal line shows the user and the keys'
  // sequence number, while the full keys are kept in the call only.
  call.text_2 = user.str();
  call.keys = keys;
  call.number = keys.seqno;
  call.error = error;
  record(std::move(call), CallLine("OnUserKeys", {std::to_string(ok), user.str(),
                                              std::to_string(keys.seqno), errorText(error)}));
}

void TestMailSink::OnUserSettingEncrypted(const CString& request, uint32_t ok, uint32_t type,
                                          const CString& setting, const HostError& error) {
  SinkCall call;
  // The setting's type fills number, so here the third journal argument is the type and not a
  // count or a session.
  call.number = type;
  call.text = setting.str();
  result("OnUserSettingEncrypted", request, ok, error, std::move(call));
}

// Fills the same fields as OnUserSettingEncrypted, so only the call's name tells the two
// directions apart.
void TestMailSink::OnUserSettingDecrypted(const CString& request, uint32_t ok, uint32_t type,
                                          const CString& setting, const HostError& error) {
  SinkCall call;
  call.number = type;
  call.text = setting.str();
  result("OnUserSettingDecrypted", request, ok, error, std::move(call));
}

}  // namespace test
}  // namespace halcyx
