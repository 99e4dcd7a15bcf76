/*
 * Passes mail-encryption requests from a host program to the library's engine and the engine's
 * answers back to the host's sink, converting texts and records on the way. A host call either
 * gets its result at once or only learns whether the request was taken; in the second case the
 * answer arrives later in a callback that carries the request id and forwards it to the sink. The
 * calls share the engine pointer, the sink and the text given to Init. Init sets the last two
 * before the engine starts, and Uninit drops all three for good. In the host-to-engine calls an
 * exception becomes a false, a host error or a dropped call.
 */
#include "host_module/mail_adapter.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/errors.h"
#include "foundation/records.h"
#include "foundation/scope_exit.h"
#include "host_module/service_engines.h"
#include "host_module/type_bridge.h"
#include "tarnik/cpp/secret_buffer.h"

namespace VxObCryptoNS {

namespace {

using halcyx::ErrorDesc;
using halcyx::ErrorOrResult;

// The resolutions a recipient may have for a message to count as signed for
// it: an end-to-end user or group.
bool isEndToEnd(halcyx::quillo::EntityType type) {
  return type == halcyx::quillo::EntityType::E2E_USER ||
         type == halcyx::quillo::EntityType::E2E_GROUP;
}

// unchanged is a library text copied byte for byte.
CString unchanged(const std::string& text) { return toHostBytes(text); }

// accepted runs a request whose answer comes later, through the sink: true
// when the engine took it, false when it threw.
template <typename Request>
bool accepted(Request&& request) {
  // The conversions of the arguments run inside the request too, so a text that cannot be
  // converted also ends as false. True says nothing about success: the engine's answer may still
  // be an error, delivered by the matching callback.
  try {
    request();
    return true;
  } catch (...) {
    return false;
  }
}

// answered runs a request answered at once: `ask` gets the engine's result,
// `take` stores its value. An error result, or a throw from either as the
// error of `operation`, goes to `error` instead; nothing escapes, not even a
// throw while that error is built.
template <typename Ask, typename Take>
bool answered(const char* operation, HostError& error, Ask&& ask, Take&& take) {
  // Turns true only after `take` has finished, so a throw while the value is being stored still
  // returns false. On success `error` is left as the caller passed it.
  bool taken = false;
  guarded(
      operation,
      [&] {
        const auto result = ask();
        // An error result is an ordinary return, not an exception, so it is translated here,
        // whereas a throw reaches the second lambda below.
        if (!result.HasResult()) {
          error = hostErrorCode(result.GetError());
          return;
        }
        take(result.GetResult());
        taken = true;
      },
      [&](const ErrorDesc& failure) { error = hostErrorCode(failure); });
  return taken;
}

}  // namespace

// The inverse of toHostManifestEntry. An entry made by EncryptPiece goes out to the host and comes
// back through CreateManifest or DecryptPiece, so a field added to one direction must be added to
// the other or it is lost on the round trip.
halcyx::quillo::ManifestEntry fromHostManifestEntry(const HostManifestEntry& entry) {
  halcyx::quillo::ManifestEntry out;
  out.bytes = entry.bytes;
  out.fixed = entry.fixed;
  return out;
}

HostManifestEntry toHostManifestEntry(const halcyx::quillo::ManifestEntry& entry) {
  HostManifestEntry out;
  out.bytes = entry.bytes;
  out.fixed = entry.fixed;
  return out;
}

halcyx::quillo::KeyResolutionOptions toKeyResolutionOptions(
    const HostKeyResolutionOptions& options) {
  halcyx::quillo::KeyResolutionOptions out;
  // The host's number is cast as it stands, so the host's values have to match the library's
  // enumeration.
  out.method = static_cast<halcyx::quillo::KeyResolutionMethod>(options.method);
  out.force_latest = options.force_latest != 0;
  // Zero stands for "not set" and takes the default, so a host cannot ask for an expiration of
  // zero seconds: 0 becomes kDefaultPasswordExpirationSeconds, while 3600 stays 3600.
  out.password_expiration_seconds = options.password_expiration_seconds == 0
                                        ? kDefaultPasswordExpirationSeconds
                                        : options.password_expiration_seconds;
  return out;
}

uint32_t hostVerificationCode(const halcyx::quillo::EmailVerification& verification,
                              uint32_t host_code) {
  // The host's own code is the starting value and survives when the engine's status is anything
  // but SUCCESS. With SUCCESS the engine's code replaces it.
  uint32_t code = host_code;
  if (verification.status == halcyx::quillo::EmailVerificationStatus::SUCCESS) {
    code = verification.code;
  }
  // Only a success code can be downgraded; a failure code passes through untouched. For example, a
  // success with one recipient resolved to E2E_USER and another to a type outside the two
  // end-to-end ones comes out as kEmailVerificationUnsigned. One such recipient settles it, hence
  // the break.
  if (code == halcyx::quillo::kEmailVerificationSuccess) {
    for (const auto& entry : verification.verified_recipient_resolutions) {
      if (!isEndToEnd(entry.second.type)) {
        code = halcyx::quillo::kEmailVerificationUnsigned;
        break;
      }
    }
  }
  return code;
}

// Stores the pointer without calling the engine. Null is allowed and makes an empty adapter, on
// which Init returns false and the other host calls do nothing or return false.
VxObQuilloCrypto::VxObQuilloCrypto(halcyx::quillo::IQuillo* engine) : engine_(engine) {}

VxObQuilloCrypto::~VxObQuilloCrypto() {
  try {
    // Harmless after an earlier Uninit: the engine pointer is null by then, so the engine is not
    // ended twice.
    Uninit();
  } catch (...) {
    // Nothing may leave a destructor.
  }
}

// --- host to engine -------------------------------------------------------------------

void VxObQuilloCrypto::Heartbeat() {
  // This check opens each host call that uses the engine, since the pointer is null after Uninit
  // as well as on an adapter built without an engine.
  if (engine_ == nullptr) return;
  // The host has no error report on this side; the next beat tries again.
  guarded(
      "Heartbeat", [&] { engine_->Heartbeat(); }, dropped);
}

bool VxObQuilloCrypto::Init(IVxObHostMail* sink, const std::string& text) {
  // An adapter that has been through Uninit is empty for good, as no method sets the engine again.
  // Starting over takes a new adapter.
  if (IsEmpty()) return false;
  std::string kept_text;
  try {
    // The copy is made before any member changes, so running out of memory here needs no undoing.
    // From then on the text moves only by swap, which does not throw.
    kept_text = text;
  } catch (...) {
    return false;
  }
  // The engine may call back while it starts, so the sink and the text are
  // in place before; a start that fails leaves the adapter as it was.
  IVxObHostMail* const earlier_sink = sink_;
  // After the swap kept_text holds the earlier text, which is what lets the failure path restore
  // it with a second swap. If the member was "a" and the caller gave "b", the member is "b" during
  // the start and "a" again after a throw.
  init_text_.swap(kept_text);
  sink_ = sink;
  try {
    // What Init answers is the engine's to act on; it reports through the
    // sink.
    engine_->Init(this, this);
    // True means only that the engine's Init returned without throwing.
    return true;
  } catch (...) {
    // Both members go back together, so a failed second Init leaves the earlier sink receiving
    // answers with its own text.
    sink_ = earlier_sink;
    init_text_.swap(kept_text);
    return false;
  }
}

bool VxObQuilloCrypto::IsEmpty() { return engine_ == nullptr; }

void VxObQuilloCrypto::Uninit() {
  // The members are cleared before the engine is ended. A callback made during endMail then finds
  // no sink and is dropped, and a nested call to Uninit finds no engine and returns.
  init_text_.clear();
  sink_ = nullptr;
  halcyx::quillo::IQuillo* engine = engine_;
  engine_ = nullptr;
  if (engine == nullptr) return;
  try {
    // The engine is ended through service_engines, not deleted here, and its pointer is not used
    // by this adapter again.
    service_engines::endMail(engine);
  } catch (...) {
  }
}

// The answer comes through OnLabelEncrypted under the same request id. The text kept by Init goes
// along as the second argument, as it does for the other label and subject calls.
bool VxObQuilloCrypto::EncryptLabel(const CString& request, const CString& label) {
  if (engine_ == nullptr) return false;
  return accepted(
      [&] { engine_->EncryptLabel(toLibraryText(request), init_text_, toLibraryText(label)); });
}

bool VxObQuilloCrypto::DecryptLabel(const CString& request, const CString& label) {
  if (engine_ == nullptr) return false;
  // The encrypted label is taken byte for byte, matching how OnLabelEncrypted hands it out. A
  // converted text would end at its first zero byte, so five bytes with a zero in third place
  // would shrink to two.
  return accepted(
      [&] { engine_->DecryptLabel(toLibraryText(request), init_text_, fromHostBytes(label)); });
}

// Answered through OnSubjectEncrypted; false means that no answer to this request should be waited
// for.
bool VxObQuilloCrypto::EncryptSubject(const CString& request, const CString& subject) {
  if (engine_ == nullptr) return false;
  return accepted(
      [&] { engine_->EncryptSubject(toLibraryText(request), init_text_, toLibraryText(subject)); });
}

// Answered through OnSubjectDecrypted, which also asks for the user keys again when the engine
// could not reach a key.
bool VxObQuilloCrypto::DecryptSubject(const CString& request, const CString& subject) {
  if (engine_ == nullptr) return false;
  return accepted(
      [&] { engine_->DecryptSubject(toLibraryText(request), init_text_, toLibraryText(subject)); });
}

void VxObQuilloCrypto::CreateManifest(const CString& request, const CString& text_a,
                                      const std::vector<CString>& texts,
                                      const std::vector<HostManifestEntry>& entries,
                                      const CString& text_b, HostKeyResolutionOptions options) {
  // There is no return value to signal an empty adapter, so here the call ends without an answer
  // to the host.
  if (engine_ == nullptr) return;
  guarded(
      "CreateManifest",
      [&] {
        std::vector<std::string> library_texts;
        library_texts.reserve(texts.size());
        for (const auto& text : texts) library_texts.push_back(toLibraryText(text));
        std::vector<halcyx::quillo::ManifestEntry> library_entries;
        library_entries.reserve(entries.size());
        for (const auto& entry : entries) library_entries.push_back(fromHostManifestEntry(entry));
        engine_->CreateManifest(toLibraryText(request), toLibraryText(text_a), library_texts,
                                library_entries, toLibraryText(text_b),
                                toKeyResolutionOptions(options));
      },
      [&](const ErrorDesc& error) { OnManifestCreated(toLibraryText(request), error); });
}

bool VxObQuilloCrypto::IncomingIPCMessage(const uint8_t* bytes, uint32_t length) {
  if (engine_ == nullptr) return false;
  // A null buffer that claims bytes is refused without reaching the engine.
  bool readable = false;
  // The lambda does not throw when the buffer is refused, so `taken` is true even then. A null
  // pointer with length 5 gives readable false and taken true, which is why the return needs both.
  const bool taken = accepted([&] {
    std::string message;
    readable = fromHostBuffer(bytes, length, &message);
    if (readable) engine_->IncomingIPCMessage(message);
  });
  return readable && taken;
}

void VxObQuilloCrypto::WebServiceResponse(const std::string& answer) {
  // Completes the exchange that the engine opens with WebServiceRequest. The answer is passed on
  // without conversion, and a throw is dropped because the host gets no result from this call.
  if (engine_ == nullptr) return;
  guarded(
      "WebServiceResponse", [&] { engine_->WebServiceResponse(answer); }, dropped);
}

// Answered through OnHasIdentityByEmailBatch, one identity for each response the engine returns.
// The addresses are converted inside the request, so one that fails to convert refuses the whole
// batch.
bool VxObQuilloCrypto::HasIdentityByEmailBatch(const CString& request,
                                               const std::vector<CString>& emails) {
  if (engine_ == nullptr) return false;
  return accepted([&] {
    std::vector<std::string> library_emails;
    library_emails.reserve(emails.size());
    for (const auto& email : emails) library_emails.push_back(toLibraryText(email));
    engine_->HasIdentityByEmailBatch(toLibraryText(request), library_emails);
  });
}

// `entry` and `encrypted` are outputs and belong together: DecryptPiece needs both to recover the
// piece. Without an engine the call returns false and leaves `error` untouched, so a false does
// not always come with an error.
bool VxObQuilloCrypto::EncryptPiece(const CString& piece, HostManifestEntry& entry,
                                    CString& encrypted, HostError& error) {
  static const char kOperation[] = "EncryptPiece";
  if (engine_ == nullptr) return false;
  return answered(
      kOperation, error, [&] { return engine_->EncryptPiece(fromHostBytes(piece)); },
      [&](const halcyx::quillo::EncryptedPiece& value) {
        // Both converted before either is stored: a throw leaves both as
        // they were.
        HostManifestEntry out = toHostManifestEntry(value.entry);
        CString text = unchanged(value.text);
        entry = std::move(out);
        encrypted = std::move(text);
      });
}

// Expects the entry that EncryptPiece produced for this text. The piece is replaced only on
// success.
bool VxObQuilloCrypto::DecryptPiece(const CString& encrypted, const HostManifestEntry& entry,
                                    CString& piece, HostError& error) {
  static const char kOperation[] = "DecryptPiece";
  if (engine_ == nullptr) return false;
  return answered(
      kOperation, error,
      [&] { return engine_->DecryptPiece(fromHostManifestEntry(entry), fromHostBytes(encrypted)); },
      [&](const std::string& value) { piece = unchanged(value); });
}

void VxObQuilloCrypto::InitUserPersistentAuth(const CString& uid, const CString& text_1,
                                              const CString& text_2, const CString& text_3) {
  if (engine_ == nullptr) return;
  // A throw is not answered: the set-up's outcome is the engine's to report.
  guarded(
      "InitUserPersistentAuth",
      [&] {
        halcyx::InitUserPersistentAuthOptions options;
        options.email_opts = init_text_;
        // The token is held in a named local so that it can be wiped; a temporary in the argument
        // list would be out of reach. The guard is declared after the string and therefore runs
        // before the string is destroyed, on a throw as well as on a normal return.
        std::string access_token = toLibraryText(text_2);
        const halcyx::ScopeExit wipe_access_token(
            [&access_token] { halcyx::tarnik::wipe_string(&access_token); });
        engine_->InitUserPersistentAuth(halcyx::UserID(toLibraryText(uid)), toLibraryText(text_1),
                                        access_token, toLibraryText(text_3), options);
      },
      dropped);
}

void VxObQuilloCrypto::OpenDecrypterSession(const CString& request, const CString& text_2,
                                            const CString& text_3, const CString& text_4,
                                            const CString& text_5, uint32_t mailbox_type) {
  if (engine_ == nullptr) return;
  guarded(
      "OpenDecrypterSession",
      [&] {
        halcyx::quillo::DecryptOptions options;
        options.mailbox_type = static_cast<halcyx::quillo::MailboxType>(mailbox_type);
        // The second text is copied as bytes while the others are converted, so the order of the
        // arguments decides how each is treated.
        engine_->OpenDecrypterSession(toLibraryText(request), fromHostBytes(text_2),
                                      toLibraryText(text_3), toLibraryText(text_4),
                                      toLibraryText(text_5), options);
      },
      [&](const ErrorDesc& error) {
        // Straight to the host: a failed request is no key-access error of
        // the engine's, so it asks for no user keys.
        if (sink_ == nullptr) return;
        // Flag 0 with session 0 marks the failure; the host should go by the flag, not by the
        // session number.
        sink_->OnDecrypterSessionOpened(toHostText(toLibraryText(request)), 0, 0,
                                        hostErrorCode(error));
      });
}

// Takes the session number that OnDecrypterSessionOpened delivered with flag 1.
void VxObQuilloCrypto::CloseDecrypterSession(uint64_t session) {
  if (engine_ == nullptr) return;
  guarded(
      "CloseDecrypterSession", [&] { engine_->CloseDecrypterSession(session); }, dropped);
}

bool VxObQuilloCrypto::DecryptAndVerifyByHash(uint64_t session, const uint8_t* hash,
                                              const CString& text, CString& piece,
                                              HostError& error) {
  static const char kOperation[] = "DecryptAndVerifyByHash";
  if (engine_ == nullptr) return false;
  return answered(
      kOperation, error,
      [&]() -> ErrorOrResult<std::string, ErrorDesc> {
        // A decrypter-session read given no hash has nothing to read by.
        if (hash == nullptr) return badArgument(kOperation, "no hash given");
        std::array<uint8_t, 32> digest{};
        // Exactly 32 bytes are read from the pointer and no length is passed, so the caller must
        // supply at least that many.
        std::copy(hash, hash + digest.size(), digest.begin());
        return engine_->DecryptAndVerifyByHash(session, digest, toLibraryText(text));
      },
      [&](const std::string& value) { piece = unchanged(value); });
}

// Works like DecryptAndVerifyByHash but picks the piece by its index, which reaches the engine
// unchecked. Here the text is copied as bytes, not converted.
bool VxObQuilloCrypto::DecryptAndVerifyByIndex(uint64_t session, int32_t index, const CString& text,
                                               CString& piece, HostError& error) {
  static const char kOperation[] = "DecryptAndVerifyByIndex";
  if (engine_ == nullptr) return false;
  return answered(
      kOperation, error,
      [&] { return engine_->DecryptAndVerifyByIndex(session, index, fromHostBytes(text)); },
      [&](const std::string& value) { piece = unchanged(value); });
}

// `code` is read as well as written: the caller's value is the fallback hostVerificationCode
// starts from, so it must be set before the call.
bool VxObQuilloCrypto::VerificationStatus(uint64_t session, uint32_t& code, CString& message,
                                          HostError& error) {
  static const char kOperation[] = "VerificationStatus";
  if (engine_ == nullptr) return false;
  return answered(
      kOperation, error, [&] { return engine_->VerificationStatus(session); },
      [&](const halcyx::quillo::EmailVerification& verification) {
        // The message is copied and the code worked out before either output changes, so a throw
        // leaves the caller's pair consistent.
        CString text = unchanged(verification.msg);
        const uint32_t worked_out = hostVerificationCode(verification, code);
        message = std::move(text);
        code = worked_out;
      });
}

bool VxObQuilloCrypto::userKeys(const std::string& text) {
  // An empty text, such as the kept one after Uninit, never reaches the engine. The engine's
  // exceptions pass through here, so both callers catch them.
  if (engine_ == nullptr || text.empty()) return false;
  engine_->UserKeys(text);
  return true;
}

void VxObQuilloCrypto::refreshUserKeys() {
  try {
    // Uses the text kept by Init, as the failed answer that leads here does not say whose keys are
    // needed. The result is ignored; the keys arrive later through NotifyUserKeys.
    userKeys(init_text_);
  } catch (...) {
    // The error still reaches the host; the keys are asked for again on the
    // next key-access error.
  }
}

bool VxObQuilloCrypto::UserKeys(const CString& text) {
  try {
    return userKeys(toLibraryText(text));
  } catch (...) {
    return false;
  }
}

bool VxObQuilloCrypto::EncryptUserSetting(const CString& request, const CString& text_a,
                                          uint32_t type, const CString& value) {
  // An empty text or value is refused before the engine is asked, so no callback follows.
  if (engine_ == nullptr || text_a.empty() || value.empty()) return false;
  return accepted([&] {
    engine_->EncryptUserSetting(toLibraryText(request), toLibraryText(text_a),
                                static_cast<halcyx::quillo::UserSettingType>(type),
                                toLibraryText(value));
  });
}

bool VxObQuilloCrypto::DecryptUserSetting(const CString& request, const CString& text_a,
                                          uint32_t type, const CString& value) {
  if (engine_ == nullptr || text_a.empty() || value.empty()) return false;
  return accepted([&] {
    // The value is copied as bytes because it is what OnUserSettingEncrypted delivered unchanged;
    // EncryptUserSetting converts its value, which is still plain text.
    engine_->DecryptUserSetting(toLibraryText(request), toLibraryText(text_a),
                                static_cast<halcyx::quillo::UserSettingType>(type),
                                fromHostBytes(value));
  });
}

// --- engine to host -------------------------------------------------------------------

namespace {

using TextSlot = void (IVxObHostMail::*)(const CString&, uint32_t, const CString&,
                                         const HostError&);

// textOf is the text of an engine answer.
const std::string& textOf(const std::string& text) { return text; }
// This overload lets answerText and answerSetting serve plain strings and decryption responses
// alike. Another answer type needs its own textOf before it can use them.
const std::string& textOf(const halcyx::quillo::MetadataDecryptionResponse& response) {
  return response.text;
}

// answerText hands a text result to `slot`, the text unchanged.
template <typename Value>
void answerText(IVxObHostMail* sink, TextSlot slot, const std::string& request,
                const ErrorOrResult<Value, ErrorDesc>& result) {
  // Without a sink the answer is dropped. Otherwise the slot is called once, with flag 1 and the
  // text, or with flag 0, an empty text and the error.
  if (sink == nullptr) return;
  if (result.HasResult()) {
    (sink->*slot)(toHostText(request), 1, unchanged(textOf(result.GetResult())), HostError());
  } else {
    (sink->*slot)(toHostText(request), 0, CString(), hostErrorCode(result.GetError()));
  }
}

using SettingSlot = void (IVxObHostMail::*)(const CString&, uint32_t, uint32_t, const CString&,
                                            const HostError&);

// answerSetting hands a user setting's text result to `slot`, the text
// unchanged, with the setting's type.
template <typename Value>
void answerSetting(IVxObHostMail* sink, SettingSlot slot, const std::string& request,
                   halcyx::quillo::UserSettingType type,
                   const ErrorOrResult<Value, ErrorDesc>& result) {
  if (sink == nullptr) return;
  // The type is sent on failure too, so the host can tell which setting failed without keeping a
  // table of its requests.
  const auto host_type = static_cast<uint32_t>(type);
  if (result.HasResult()) {
    (sink->*slot)(toHostText(request), 1, host_type, unchanged(textOf(result.GetResult())),
                  HostError());
  } else {
    (sink->*slot)(toHostText(request), 0, host_type, CString(), hostErrorCode(result.GetError()));
  }
}

bool isKeyNotAccessible(const ErrorDesc& error) { return error.code == kKeyNotAccessibleCode; }

}  // namespace

// Hands the engine's web request to the host, which returns the answer through WebServiceResponse.
void VxObQuilloCrypto::WebServiceRequest(const std::string& request) {
  if (sink_ == nullptr) return;
  sink_->WebServiceRequest(toHostText(request));
}

// Answered from hostConfigStr without the sink, so it also works before Init and after Uninit.
std::string VxObQuilloCrypto::GetConfigStr(const halcyx::VexoAppConfigStrTyp& kind) {
  return hostConfigStr(kind);
}

void VxObQuilloCrypto::OnHalcyxError(const halcyx::ErrorDesc& /*error*/) {}

void VxObQuilloCrypto::OnHalcyxLog(const std::string& /*line*/, const halcyx::LogLevel& /*level*/) {
}

void VxObQuilloCrypto::OnInitUserPersistentAuthEx(const halcyx::UserID& /*uid*/,
                                                  const std::string& /*text_1*/,
                                                  const std::string& /*text_2*/,
                                                  const std::string& /*text_3*/, bool ok,
                                                  const std::string& text_4) {
  if (sink_ == nullptr) return;
  // Only the outcome and the last text are passed on; the user id and the other three texts stop
  // here.
  sink_->OnUserSetUp(ok ? 1 : 0, unchanged(text_4));
}

void VxObQuilloCrypto::OnManifestCreated(const std::string& request,
                                         const ErrorOrResult<std::string, ErrorDesc>& result) {
  answerText(sink_, &IVxObHostMail::OnManifestCreated, request, result);
}

void VxObQuilloCrypto::OnOpenDecrypterSession(
    const std::string& request, const ErrorOrResult<unsigned long long, ErrorDesc>& result) {
  // The keys are asked for before the host hears of the failure, so a host that retries from
  // within its callback does so with the key request already made. This step does not depend on
  // the sink.
  if (!result.HasResult() && isKeyNotAccessible(result.GetError())) {
    refreshUserKeys();
  }
  if (sink_ == nullptr) return;
  if (result.HasResult()) {
    sink_->OnDecrypterSessionOpened(toHostText(request), 1, result.GetResult(), HostError());
  } else {
    sink_->OnDecrypterSessionOpened(toHostText(request), 0, 0, hostErrorCode(result.GetError()));
  }
}

void VxObQuilloCrypto::OnHasIdentityByEmail(
    const std::string& /*request*/,
    const ErrorOrResult<halcyx::quillo::EmailIdentityResponse, ErrorDesc>& /*result*/) {}

void VxObQuilloCrypto::OnHasIdentityByEmailBatch(
    const std::string& request,
    const ErrorOrResult<std::vector<halcyx::quillo::EmailIdentityResponse>, ErrorDesc>& result) {
  if (sink_ == nullptr) return;
  // This one request id reaches the host as the engine gave it.
  if (result.HasResult()) {
    std::vector<HostEmailIdentity> identities;
    // An empty list from the engine is still a success: the host gets flag 1 and no identities.
    identities.reserve(result.GetResult().size());
    for (const auto& response : result.GetResult()) {
      HostEmailIdentity identity;
      identity.email = toHostText(response.email);
      identity.status = static_cast<uint32_t>(response.status);
      identities.push_back(std::move(identity));
    }
    sink_->OnIdentitiesByEmail(unchanged(request), 1, identities, HostError());
  } else {
    sink_->OnIdentitiesByEmail(unchanged(request), 0, std::vector<HostEmailIdentity>(),
                               hostErrorCode(result.GetError()));
  }
}

void VxObQuilloCrypto::OnLabelEncrypted(const std::string& request,
                                        const ErrorOrResult<std::string, ErrorDesc>& result) {
  answerText(sink_, &IVxObHostMail::OnLabelEncrypted, request, result);
}

void VxObQuilloCrypto::OnLabelDecrypted(
    const std::string& request,
    const ErrorOrResult<halcyx::quillo::MetadataDecryptionResponse, ErrorDesc>& result) {
  answerText(sink_, &IVxObHostMail::OnLabelDecrypted, request, result);
}

void VxObQuilloCrypto::OnUserSettingEncrypted(const std::string& request,
                                              const halcyx::quillo::UserSettingType& type,
                                              const ErrorOrResult<std::string, ErrorDesc>& result) {
  answerSetting(sink_, &IVxObHostMail::OnUserSettingEncrypted, request, type, result);
}

void VxObQuilloCrypto::OnUserSettingDecrypted(
    const std::string& request, const halcyx::quillo::UserSettingType& type,
    const ErrorOrResult<halcyx::quillo::MetadataDecryptionResponse, ErrorDesc>& result) {
  answerSetting(sink_, &IVxObHostMail::OnUserSettingDecrypted, request, type, result);
}

void VxObQuilloCrypto::OnSubjectEncrypted(const std::string& request,
                                          const ErrorOrResult<std::string, ErrorDesc>& result) {
  answerText(sink_, &IVxObHostMail::OnSubjectEncrypted, request, result);
}

void VxObQuilloCrypto::OnSubjectDecrypted(const std::string& request,
                                          const ErrorOrResult<std::string, ErrorDesc>& result) {
  // The same refresh as for a decrypter session. The failed request is not repeated here; the host
  // still gets its error and has to ask again.
  if (!result.HasResult() && isKeyNotAccessible(result.GetError())) refreshUserKeys();
  answerText(sink_, &IVxObHostMail::OnSubjectDecrypted, request, result);
}

void VxObQuilloCrypto::FingerprintChanged(
    const std::string& /*text*/,
    const std::vector<halcyx::quillo::FingerprintChange>& /*changes*/) {}

void VxObQuilloCrypto::NeedDeviceApproval(
    const std::string& /*text*/, const halcyx::quillo::NeedDeviceApprovalResponse& /*response*/) {}

void VxObQuilloCrypto::OnFingerprintVerified(
    const std::string& /*request*/, const ErrorOrResult<std::nullptr_t, ErrorDesc>& /*result*/) {}

// Delivers the keys requested by UserKeys or by refreshUserKeys. The host cannot tell the two
// apart, so it may receive keys it did not ask for.
void VxObQuilloCrypto::NotifyUserKeys(
    const std::string& user,
    const ErrorOrResult<halcyx::quillo::UserKeysAtSeqno, ErrorDesc>& result) {
  if (sink_ == nullptr) return;
  if (result.HasResult()) {
    const auto& keys = result.GetResult();
    HostUserKeys host;
    // The record is filled completely before the sink is called, so a failed copy does not leave
    // the host with half of it.
    host.text = unchanged(keys.text);
    host.texts.reserve(keys.texts.size());
    for (const auto& text : keys.texts) host.texts.push_back(unchanged(text));
    host.seqno = keys.seqno;
    sink_->OnUserKeys(1, toHostText(user), host, HostError());
  } else {
    sink_->OnUserKeys(0, toHostText(user), HostUserKeys(), hostErrorCode(result.GetError()));
  }
}

void VxObQuilloCrypto::NotifyDeviceApproved() {}

// The list is left as the engine passed it, so no proxy is supplied from here; GetProxyAuthInfo
// likewise leaves the user and password untouched.
int32_t VxObQuilloCrypto::GetProxiesForUrl(const std::string& /*url*/,
                                           std::vector<halcyx::VxObProxyServer>& /*servers*/) {
  return 0;
}

int32_t VxObQuilloCrypto::GetProxyAuthInfo(halcyx::VxObProxyType /*type*/,
                                           const std::string& /*host*/, unsigned int /*port*/,
                                           std::string& /*user*/, std::string& /*password*/) {
  return 0;
}

int32_t VxObQuilloCrypto::OnProxyAuthFailed(const halcyx::VxObProxyServer& /*server*/) { return 0; }

void VxObQuilloCrypto::SendIPCMessage(const std::string& message) {
  if (sink_ == nullptr) return;
  // The host counts in 32 bits; a longer message cannot be handed over whole.
  uint32_t length = 0;
  if (!hostLength(message, &length)) return;
  // The pointer refers to the engine's own string, which this call only borrows. A host that needs
  // the bytes after the callback returns must copy them.
  sink_->SendIPCMessage(reinterpret_cast<const uint8_t*>(message.data()), length);
}

bool VxObQuilloCrypto::IPCSupported() { return true; }

// Values are discarded, in step with Get, which finds nothing, and Delete, which has nothing to
// remove. Storing them would mean changing all three together.
void VxObQuilloCrypto::Set(const std::string& /*key*/, const std::vector<uint8_t>& /*value*/) {}

bool VxObQuilloCrypto::Get(const std::string& /*key*/, std::vector<uint8_t>* /*value*/) {
  // Nothing is kept, so nothing is found: answering true here would hand the
  // engine a value it never got.
  return false;
}

void VxObQuilloCrypto::Delete(const std::string& /*key*/) {}

}  // namespace VxObCryptoNS
