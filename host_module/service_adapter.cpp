/*
 * Carries calls between the host and one service engine, converting texts, flags and device ids on
 * the way. Init stores the host's sink and makes the engine; after that, host requests pass
 * through `guarded` to the engine, and the engine's results come back through the On... methods to
 * the sink. When a request that has an answer slot throws, its error takes that same On... path,
 * so the host sees one form of answer. Requests do nothing while `engine_` is null, and reports to
 * the host stop while `sink_` is null. The mail adapter is made from the service engine and is
 * therefore released before it on destruction.
 */
#include "host_module/service_adapter.h"

#include <exception>
#include <utility>

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/records.h"
#include "foundation/scope_exit.h"
#include "host_module/mail_adapter.h"
#include "host_module/service_engines.h"
#include "host_module/type_bridge.h"
#include "tarnik/cpp/secret_buffer.h"

namespace VxObCryptoNS {

namespace {

using NoValueSlot = void (IVxObHostService::*)(const CString&, uint32_t, const HostError&);
using ChangesSlot = void (IVxObHostService::*)(const CString&, uint32_t, const HostIdentityChanges&,
                                               const HostError&);

// decodeDeviceIds reads the host's hexadecimal device ids, in order; false,
// with `*ids` incomplete, at the first that is not hexadecimal.
bool decodeDeviceIds(const std::vector<CString>& texts, std::vector<halcyx::HXDeviceID>* ids) {
  // Starts from an empty list, so `*ids` holds this request's ids alone. An empty `texts` is valid
  // and gives true with no ids.
  ids->clear();
  ids->reserve(texts.size());
  for (const auto& text : texts) {
    try {
      // Only the decoder's runtime_error means a bad id. For {"01", "zz"} the first id is stored,
      // the second throws, and the answer is false with one id in the list. Other exceptions, such
      // as bad_alloc, are not caught here and reach the guard in withDeviceIds, so they are not
      // reported as a bad id.
      ids->emplace_back(halcyx::hexDecodeToString(toLibraryText(text)));
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  return true;
}

// withDeviceIds runs a request that names devices by the host's hexadecimal
// ids: `body` gets them decoded. An id that is not hexadecimal sends the
// engine nothing and reaches `answer` as a bad argument; a throw reaches it
// as the error of `operation`.
template <typename Body, typename Answer>
void withDeviceIds(const char* operation, const std::vector<CString>& device_ids, Body&& body,
                   Answer&& answer) {
  // Carries the bad-id verdict out of the first guard. When `body` itself throws, the flag is
  // still false, so the second guard is skipped and the request is answered once.
  bool bad_id = false;
  guarded(
      operation,
      [&] {
        std::vector<halcyx::HXDeviceID> ids;
        if (!decodeDeviceIds(device_ids, &ids)) {
          bad_id = true;
          // Leaves the lambda before `body`, so one bad id stops the whole request; the ids
          // already decoded are not sent on their own.
          return;
        }
        body(ids);
      },
      answer);
  // Answered outside the first guard, so that a throw from the answer is
  // not answered a second time.
  if (bad_id)
    guarded(
        operation, [&] { answer(badArgument(operation, "device id is not hexadecimal")); },
        dropped);
}

// A template because it needs no more of the pair type than a `first` that converts to host text
// and a `second` that fits the number. Order and duplicates are kept.
template <typename Pair>
std::vector<HostTextNumber> toHostTextNumbers(const std::vector<Pair>& pairs) {
  std::vector<HostTextNumber> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) {
    HostTextNumber entry;
    entry.text = toHostText(pair.first);
    entry.number = pair.second;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// Builds the host's copy of an identity change list, with devices and both text lists in the
// engine's order. The device ids leave here in the hexadecimal form that decodeDeviceIds reads
// back when the host names devices in a review request, so the two must stay inverse to each
// other.
HostIdentityChanges toHostIdentityChanges(const halcyx::IdentityChanges& changes) {
  HostIdentityChanges host;
  host.seqno = changes.seqno;
  host.devices.reserve(changes.devices.size());
  for (const auto& device : changes.devices) {
    HostDeviceRecord record;
    // The engine's id is raw bytes that may include a zero, and texts from the host are cut at a
    // zero byte. Hexadecimal, two characters a byte, lets the id survive the way out and back.
    record.device_id = toHostText(halcyx::hexEncode(device.device_id));
    record.number_1 = device.number_1;
    record.text = toHostText(device.text);
    record.number_2 = device.number_2;
    record.block = device.block;
    record.flag_1 = device.flag_1;
    record.flag_2 = device.flag_2;
    host.devices.push_back(std::move(record));
  }
  host.list_1 = toHostTextNumbers(changes.list_1);
  host.list_2 = toHostTextNumbers(changes.list_2);
  host.hex = toHostText(halcyx::hexEncode(changes.bytes));
  return host;
}

VxObService::VxObService() = default;

// The mail adapter's engine came from `engine_->CreateQuillo()`, so it is released while the
// service engine still exists. The two steps have separate try blocks, so that a failure in the
// first does not skip the second.
VxObService::~VxObService() {
  try {
    ReleaseQuilloCrypto();
  } catch (...) {
    // Nothing may leave a destructor; the mail adapter catches its own.
  }
  try {
    Uninit();
  } catch (...) {
  }
}

// --- host to engine -------------------------------------------------------------------

void VxObService::Init(IVxObHostService* sink) {
  // Stored before the engine exists, so that reports made during the engine's own Init already
  // find the host. A second Init with a live engine stops after this line: it swaps the sink and
  // leaves the engine as it is.
  sink_ = sink;
  if (engine_ != nullptr) return;
  try {
    // If this throws or gives null, `engine_` stays null, the requests remain without effect, and
    // a later Init tries again.
    engine_ = service_engines::makeService();
    if (engine_ != nullptr) {
      // What Init answers is the engine's to act on; the host learns of the
      // set-up through the engine's own reports.
      engine_->Init(this, this);
    }
  } catch (...) {
    // An engine whose Init failed stays: Uninit ends it like any other.
  }
}

// May be called repeatedly: with no engine left, it only clears the sink. It does not touch
// `mail_`, which ReleaseQuilloCrypto ends.
void VxObService::Uninit() {
  // The sink goes first, so that what the engine reports while it shuts
  // down finds no host.
  sink_ = nullptr;
  // The local copy lets `engine_` be cleared before the engine is ended, so the member does not
  // point at an ended object even if endService throws.
  halcyx::IService* engine = engine_;
  if (engine == nullptr) return;
  try {
    // A throw here is swallowed so that the engine is still ended below.
    engine->Uninit();
  } catch (...) {
  }
  engine_ = nullptr;
  try {
    service_engines::endService(engine);
  } catch (...) {
  }
}

// Has no request id to answer under, so a throw is dropped; the outcome reaches the host through
// OnInitUserPersistentAuthEx.
void VxObService::InitUserPersistentAuth(const HostServiceUserRecord& user) {
  if (engine_ == nullptr) return;
  guarded(
      "InitUserPersistentAuth",
      [&] {
        halcyx::InitUserPersistentAuthOptions options;
        // The host's flags are integers, and any nonzero value counts as true.
        options.is_ephemeral = user.ephemeral != 0;
        options.is_anonymous = user.anonymous != 0;
        options.is_guest_retry = false;
        options.hide_email = user.hide_email != 0;
        options.device_name = toLibraryText(user.device_name);
        options.device_type = halcyx::DeviceTypeDesktop;
        std::string access_token = toLibraryText(user.text_2);
        // Declared after the string, so it runs before the string is destroyed, and it runs on a
        // throw from the engine call as well. The token is a named local for this reason: a
        // temporary in the argument list could not be wiped.
        const halcyx::ScopeExit wipe_access_token(
            [&access_token] { halcyx::tarnik::wipe_string(&access_token); });
        engine_->InitUserPersistentAuth(halcyx::UserID(toLibraryText(user.uid)),
                                        toLibraryText(user.text_1), access_token,
                                        toLibraryText(user.text_3), options);
      },
      dropped);
}

void VxObService::Heartbeat() {
  if (engine_ == nullptr) return;
  guarded(
      "Heartbeat", [&] { engine_->Heartbeat(); }, dropped);
}

void VxObService::IncomingIPCMessage(const unsigned long long& peer, const uint8_t* bytes,
                                     uint32_t length) {
  if (engine_ == nullptr) return;
  guarded(
      "IncomingIPCMessage",
      [&] {
        std::string message;
        // A null buffer that claims bytes is no message: the engine hears
        // nothing of it.
        if (!fromHostBuffer(bytes, length, &message)) return;
        engine_->IncomingIPCMessage(peer, message);
      },
      dropped);
}

// The answer is converted like other host text, whereas WebServiceRequest passes the engine's
// string to the sink unconverted.
void VxObService::WebServiceResponse(const CString& answer) {
  if (engine_ == nullptr) return;
  guarded(
      "WebServiceResponse", [&] { engine_->WebServiceResponse(toLibraryText(answer)); }, dropped);
}

void VxObService::UpdateAccessToken(const CString& token) {
  if (engine_ == nullptr) return;
  guarded(
      "UpdateAccessToken",
      [&] {
        // The token is the key server's own bytes: not converted, but cut at
        // a zero byte like every text.
        std::string copy = cutAtZero(token);
        const halcyx::ScopeExit wipe_copy([&copy] { halcyx::tarnik::wipe_string(&copy); });
        engine_->UpdateAccessToken(copy);
      },
      dropped);
}

// The engine reports through OnDeviceIsProvisioned. If the call throws, the handler calls that
// same method with the error, which converts to a result without a value. With no engine the
// method returns without an answer.
void VxObService::DeviceIsProvisioned(const CString& request) {
  if (engine_ == nullptr) return;
  guarded(
      "DeviceIsProvisioned", [&] { engine_->DeviceIsProvisioned(toLibraryText(request)); },
      [&](const halcyx::ErrorDesc& error) {
        OnDeviceIsProvisioned(toLibraryText(request), error);
      });
}

void VxObService::GetProvisioningIdentityChanges(const CString& request) {
  if (engine_ == nullptr) return;
  guarded(
      "GetProvisioningIdentityChanges",
      [&] { engine_->GetProvisioningIdentityChanges(toLibraryText(request)); },
      [&](const halcyx::ErrorDesc& error) {
        OnGetProvisioningIdentityChanges(toLibraryText(request), error);
      });
}

void VxObService::ProvisioningReviewIdentityChanges(const CString& request,
                                                    const CString& device_name,
                                                    const unsigned long long& seqno,
                                                    const std::vector<CString>& device_ids,
                                                    uint32_t flag) {
  static const char kOperation[] = "ProvisioningReviewIdentityChanges";
  if (engine_ == nullptr) return;
  // Shared by both failure paths of withDeviceIds, a bad id and a throw, so the host gets either
  // under its own request id in the usual slot.
  const auto answer = [&](const halcyx::ErrorDesc& error) {
    OnProvisioningReviewIdentityChanges(toLibraryText(request), error);
  };
  withDeviceIds(
      kOperation, device_ids,
      [&](const std::vector<halcyx::HXDeviceID>& ids) {
        halcyx::DeviceInfo device;
        device.text = toLibraryText(device_name);
        // The host supplies only the device's name, so the number is always 0.
        device.value = 0;
        engine_->ProvisioningReviewIdentityChanges(toLibraryText(request), device, seqno, ids,
                                                   flag != 0);
      },
      answer);
}

void VxObService::GetIdentityChanges(const CString& request) {
  if (engine_ == nullptr) return;
  guarded(
      "GetIdentityChanges", [&] { engine_->GetIdentityChanges(toLibraryText(request)); },
      [&](const halcyx::ErrorDesc& error) { OnGetIdentityChanges(toLibraryText(request), error); });
}

void VxObService::ReviewIdentityChanges(const CString& request, const unsigned long long& seqno,
                                        const std::vector<CString>& device_ids, uint32_t flag) {
  static const char kOperation[] = "ReviewIdentityChanges";
  if (engine_ == nullptr) return;
  const auto answer = [&](const halcyx::ErrorDesc& error) {
    OnReviewIdentityChanges(toLibraryText(request), error);
  };
  withDeviceIds(
      kOperation, device_ids,
      [&](const std::vector<halcyx::HXDeviceID>& ids) {
        engine_->ReviewIdentityChanges(toLibraryText(request), seqno, ids, flag != 0);
      },
      answer);
}

void VxObService::GenerateBackupKey(const CString& request) {
  if (engine_ == nullptr) return;
  guarded(
      "GenerateBackupKey", [&] { engine_->GenerateBackupKey(toLibraryText(request)); },
      [&](const halcyx::ErrorDesc& error) { OnGenerateBackupKey(toLibraryText(request), error); });
}

void VxObService::ApproveFromBackupKey(const CString& request, const CString& backup_key,
                                       const unsigned long long& seqno,
                                       const std::vector<CString>& device_ids, uint32_t flag) {
  static const char kOperation[] = "ApproveFromBackupKey";
  if (engine_ == nullptr) return;
  const auto answer = [&](const halcyx::ErrorDesc& error) {
    OnApproveFromBackupKey(toLibraryText(request), error);
  };
  withDeviceIds(
      kOperation, device_ids,
      [&](const std::vector<halcyx::HXDeviceID>& ids) {
        // Made inside the body, after the ids have been decoded, so a request with a bad id
        // creates no copy of the key. The guard on the next line wipes this copy whether the
        // engine returns or throws.
        std::string key = toLibraryText(backup_key);
        const halcyx::ScopeExit wipe_key([&key] { halcyx::tarnik::wipe_string(&key); });
        engine_->ApproveFromBackupKey(toLibraryText(request), key, seqno, ids, flag != 0);
      },
      answer);
}

void VxObService::OnVPNSConnect() {
  if (engine_ == nullptr) return;
  guarded(
      "OnVPNSConnect", [&] { engine_->OnVPNSConnect(); }, dropped);
}

void VxObService::OnVPNSDisconnect() {
  if (engine_ == nullptr) return;
  guarded(
      "OnVPNSDisconnect", [&] { engine_->OnVPNSDisconnect(); }, dropped);
}

void VxObService::OnVPNSPushData(const CString& data) {
  if (engine_ == nullptr) return;
  guarded(
      "OnVPNSPushData", [&] { engine_->OnVPNSPushData(toLibraryText(data)); }, dropped);
}

// The adapter returned stays owned by `mail_`, and repeated calls give the same one while it has
// an engine. The pointer is good until ReleaseQuilloCrypto, this object's end, or a later call
// here that finds the adapter empty and replaces it.
IVxObQuilloCrypto* VxObService::GetQuilloCrypto() {
  if (engine_ == nullptr) return nullptr;
  try {
    if (mail_ != nullptr && !mail_->IsEmpty()) return mail_.get();
    // An adapter whose mail engine is gone is of no more use: it is replaced.
    mail_.reset();
    // The old adapter is already gone at this point. If this throws, `mail_` stays null, the host
    // gets null, and the next call starts afresh.
    halcyx::quillo::IQuillo* mail = engine_->CreateQuillo();
    try {
      // Ownership of `mail` passes to the adapter only once its constructor has finished. Until
      // then nobody else would end the engine, which is why the handler below does.
      mail_.reset(new VxObQuilloCrypto(mail));
    } catch (...) {
      // No adapter took the engine: it is ended here, as an adapter's
      // Uninit would have ended it.
      try {
        service_engines::endMail(mail);
      } catch (...) {
      }
      return nullptr;
    }
    return mail_.get();
  } catch (...) {
    return nullptr;
  }
}

// Ends the adapter in two steps, and the reset happens even if Uninit throws. Pointers handed out
// by GetQuilloCrypto are invalid afterwards; the next call there makes a new adapter as long as
// the service engine lives.
void VxObService::ReleaseQuilloCrypto() {
  if (mail_ == nullptr) return;
  try {
    mail_->Uninit();
  } catch (...) {
  }
  mail_.reset();
}

// --- engine to host -------------------------------------------------------------------

void VxObService::WebServiceRequest(const std::string& request) {
  if (sink_ == nullptr) return;
  sink_->WebServiceRequest(request);
}

// Answers without looking at `sink_`, so the engine can read its configuration even when no host
// is attached.
std::string VxObService::GetConfigStr(const halcyx::VexoAppConfigStrTyp& kind) {
  return hostConfigStr(kind);
}

// Engine errors without a request, and the log lines below, are not passed to the host.
void VxObService::OnHalcyxError(const halcyx::ErrorDesc& /*error*/) {}

void VxObService::OnHalcyxLog(const std::string& /*line*/, const halcyx::LogLevel& /*level*/) {}

void VxObService::OnInitUserPersistentAuthEx(const halcyx::UserID& uid, const std::string& text_1,
                                             const std::string& text_2, const std::string& text_3,
                                             bool ok, const std::string& text_4) {
  if (sink_ == nullptr) return;
  // The library hands the key server's access token back as `text_2`.
  CString access_token = toHostText(text_2);
  const halcyx::ScopeExit wipe_access_token(
      [&access_token] { halcyx::tarnik::wipe_string(&access_token.str()); });
  sink_->OnUserSetUp(toHostText(uid), toHostText(text_1), access_token, toHostText(text_3),
                     ok ? 1 : 0, toHostText(text_4));
}

void VxObService::OnDeviceIsProvisioned(
    const std::string& request, const halcyx::ErrorOrResult<bool, halcyx::ErrorDesc>& result) {
  if (sink_ == nullptr) return;
  if (result.HasResult()) {
    // The first number says whether there is a result and the second is the result. So 1, 0 means
    // the device is not provisioned, while 0, 0 with an error code means the question could not be
    // answered.
    sink_->OnDeviceIsProvisioned(toHostText(request), 1, result.GetResult() ? 1 : 0, HostError());
  } else {
    sink_->OnDeviceIsProvisioned(toHostText(request), 0, 0, hostErrorCode(result.GetError()));
  }
}

namespace {

// Serves two requests that differ only in the sink method, passed as `slot`. Success gives 1 with
// the converted changes and an empty error; failure gives 0 with empty changes and the error code.
// The sink is tested here, so callers pass `sink_` even when it is null.
void answerChanges(
    IVxObHostService* sink, ChangesSlot slot, const std::string& request,
    const halcyx::ErrorOrResult<halcyx::IdentityChanges, halcyx::ErrorDesc>& result) {
  if (sink == nullptr) return;
  if (result.HasResult()) {
    (sink->*slot)(toHostText(request), 1, toHostIdentityChanges(result.GetResult()), HostError());
  } else {
    (sink->*slot)(toHostText(request), 0, HostIdentityChanges(), hostErrorCode(result.GetError()));
  }
}

// The counterpart of answerChanges for requests that only succeed or fail: the flag and the error
// code are the whole answer.
void answerNoValue(IVxObHostService* sink, NoValueSlot slot, const std::string& request,
                   const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) {
  if (sink == nullptr) return;
  if (result.HasResult()) {
    (sink->*slot)(toHostText(request), 1, HostError());
  } else {
    (sink->*slot)(toHostText(request), 0, hostErrorCode(result.GetError()));
  }
}

}  // namespace

void VxObService::OnGetProvisioningIdentityChanges(
    const std::string& request,
    const halcyx::ErrorOrResult<halcyx::IdentityChanges, halcyx::ErrorDesc>& result) {
  answerChanges(sink_, &IVxObHostService::OnGetProvisioningIdentityChanges, request, result);
}

void VxObService::OnProvisioningReviewIdentityChanges(
    const std::string& request,
    const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) {
  answerNoValue(sink_, &IVxObHostService::OnProvisioningReviewIdentityChanges, request, result);
}

void VxObService::OnGetIdentityChanges(
    const std::string& request,
    const halcyx::ErrorOrResult<halcyx::IdentityChanges, halcyx::ErrorDesc>& result) {
  answerChanges(sink_, &IVxObHostService::OnGetIdentityChanges, request, result);
}

void VxObService::OnReviewIdentityChanges(
    const std::string& request,
    const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) {
  answerNoValue(sink_, &IVxObHostService::OnReviewIdentityChanges, request, result);
}

// This and the next three results belong to operations that the host methods here never request,
// so they are dropped.
void VxObService::OnRevokeDevice(
    const std::string& /*request*/,
    const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& /*result*/) {}

void VxObService::OnRotateDeviceKey(
    const std::string& /*request*/,
    const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& /*result*/) {}

void VxObService::OnRenameDevice(
    const std::string& /*request*/,
    const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& /*result*/) {}

void VxObService::OnRotatePUK(
    const std::string& /*request*/,
    const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& /*result*/) {}

// Dropped: the host gets identity changes only as answers to its own requests.
void VxObService::OnApprovalModal(const halcyx::IdentityChanges& /*changes*/) {}

void VxObService::SendIPCMessage(const unsigned long long& peer, const std::string& message) {
  if (sink_ == nullptr) return;
  // The host counts in 32 bits; a longer message cannot be handed over whole.
  uint32_t length = 0;
  // A plain cast would wrap: 4294967296 bytes would be announced as length 0. Such a message is
  // dropped instead of being sent with a wrong length.
  if (!hostLength(message, &length)) return;
  sink_->SendIPCMessage(peer, reinterpret_cast<const uint8_t*>(message.data()), length);
}

void VxObService::OnGenerateBackupKey(
    const std::string& request,
    const halcyx::ErrorOrResult<std::string, halcyx::ErrorDesc>& result) {
  if (sink_ == nullptr) return;
  if (result.HasResult()) {
    CString key = toHostText(result.GetResult());
    // Wipes the converted key once the sink has returned or thrown, so a host that needs the key
    // must take its own copy during the call.
    const halcyx::ScopeExit wipe_key([&key] { halcyx::tarnik::wipe_string(&key.str()); });
    sink_->OnGenerateBackupKey(toHostText(request), 1, key, HostError());
  } else {
    sink_->OnGenerateBackupKey(toHostText(request), 0, CString(), hostErrorCode(result.GetError()));
  }
}

void VxObService::OnApproveFromBackupKey(
    const std::string& request,
    const halcyx::ErrorOrResult<std::nullptr_t, halcyx::ErrorDesc>& result) {
  answerNoValue(sink_, &IVxObHostService::OnApproveFromBackupKey, request, result);
}

// The host is the store: this adapter keeps no secrets itself, and without a sink the value is
// dropped. Set, Get and Delete must convert the key in the same way, or a stored entry would not
// be found again.
void VxObService::Set(const std::string& key, const std::vector<uint8_t>& value) {
  if (sink_ == nullptr) return;
  sink_->SetSecret(toHostBytes(key), value.data(), value.size());
}

bool VxObService::Get(const std::string& key, std::vector<uint8_t>* value) {
  if (sink_ == nullptr) return false;
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  // A 0 from the host means there is no such entry; `*value` is then left untouched.
  if (sink_->GetSecret(toHostBytes(key), bytes, length) == 0) return false;
  // A null `value` makes this a plain test of whether the entry exists.
  if (value != nullptr) {
    // Found but without bytes is an empty secret, not a missing one: the vector is cleared and the
    // answer is still true.
    if (bytes == nullptr) {
      value->clear();
    } else {
      // Copies the bytes, so the engine's vector does not depend on the host's buffer after this
      // call.
      value->assign(bytes, bytes + length);
    }
  }
  return true;
}

void VxObService::Delete(const std::string& key) {
  if (sink_ == nullptr) return;
  sink_->DeleteSecret(toHostBytes(key));
}

}  // namespace VxObCryptoNS
