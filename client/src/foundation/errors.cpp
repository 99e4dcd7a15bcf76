/*
 * Builds the texts, codes and info records of the library's exceptions and turns caught exceptions
 * into ErrorDesc records for the host. Every InternalError subclass ends in one constructor, which
 * stores code, message and a never-null shared info; subclasses with computed texts build them
 * while initialising that base. At the boundary, ExceptionToErrorDesc and TaskFailureToErrorDesc
 * rethrow an exception_ptr and sort it by catch clause, passing the same info object on. Text that
 * came from a server is shortened for the message but kept whole in the info.
 */
#include "foundation/errors.h"

#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

#include "foundation/enum_names.h"

namespace halcyx {

namespace {

// Returns the caller's own pointer when it is set, so the info stays shared; a new record is
// allocated only for null.
std::shared_ptr<ExceptionInfo> OrDefaultInfo(const std::shared_ptr<ExceptionInfo>& info) {
  if (info) return info;
  return std::make_shared<InternalErrorExceptionInfo>(error_source::kInternal, error_reason::kNone);
}

std::string MillisText(int64_t ns) {
  // The classic locale keeps the decimal point a point whatever locale the
  // host process has set.
  std::ostringstream out;
  out.imbue(std::locale::classic());
  // Six decimals of a millisecond are single nanoseconds, so no digit is dropped: 1500000 gives
  // "1.500000" and 1 gives "0.000001". The double holds nanosecond counts exactly up to 2^53,
  // about 104 days.
  out << std::fixed << std::setprecision(6) << static_cast<double>(ns) / 1000000.0;
  return out.str();
}

}  // namespace

// In each of these classes the destructor is the first virtual function that is not inline. Under
// the Itanium C++ ABI, defining it here places the class's vtable and type information in this one
// object file, which catch clauses and dynamic_cast rely on. Moving it into the header would emit
// copies in many.
ExceptionInfo::~ExceptionInfo() = default;
InternalErrorExceptionInfo::~InternalErrorExceptionInfo() = default;
HTTPResponseExceptionInfo::~HTTPResponseExceptionInfo() = default;
SigchainServerErrorInfo::~SigchainServerErrorInfo() = default;
HTTPExceptionInfo::~HTTPExceptionInfo() = default;
ProxyExceptionInfo::~ProxyExceptionInfo() = default;

InternalError::InternalError(int code, const std::string& message, const int& reason)
    : InternalError(code, message, reason, error_source::kInternal) {}

InternalError::InternalError(int code, const std::string& message, const int& reason,
                             const int& source_kind)
    : InternalError(code, message,
                    std::make_shared<InternalErrorExceptionInfo>(source_kind, reason)) {}

// The other two constructors delegate here, so the null replacement holds for every InternalError.
// The message is stored a second time without the code because what() already has it in front:
// code 2 and "bad key" give what() "2: bad key" but message() "bad key".
InternalError::InternalError(int code, const std::string& message,
                             const std::shared_ptr<ExceptionInfo>& info)
    : std::runtime_error(std::to_string(code) + ": " + message),
      code_(code),
      message_(message),
      info_(OrDefaultInfo(info)) {}

InternalError::~InternalError() = default;

int32_t InternalError::source_kind() const {
  // A caller may pass an info that derives straight from ExceptionInfo and has no such fields, so
  // the cast is checked and its null result becomes 0.
  auto* i = dynamic_cast<const InternalErrorExceptionInfo*>(info_.get());
  return i ? i->source_kind : 0;
}

int32_t InternalError::reason() const {
  auto* i = dynamic_cast<const InternalErrorExceptionInfo*>(info_.get());
  return i ? i->reason : 0;
}

ClientException::~ClientException() = default;
VakInfoError::~VakInfoError() = default;
JWKLoadingError::~JWKLoadingError() = default;
JWKVerificationError::~JWKVerificationError() = default;
JWTLoadingError::~JWTLoadingError() = default;
ContextCanceledException::~ContextCanceledException() = default;
AsyncValueTimeoutError::~AsyncValueTimeoutError() = default;
Base64DecodeException::~Base64DecodeException() = default;
JSONParseException::~JSONParseException() = default;
JSONGetValueException::~JSONGetValueException() = default;
CompressionException::~CompressionException() = default;
ProtobufParseException::~ProtobufParseException() = default;
ProtobufMissingFieldException::~ProtobufMissingFieldException() = default;
OldDeviceKeyException::~OldDeviceKeyException() = default;
HeartbeatException::~HeartbeatException() = default;
SetMeetingValueException::~SetMeetingValueException() = default;
VexoAppMeetingShutdownException::~VexoAppMeetingShutdownException() = default;
VexoAppManagerShutdownException::~VexoAppManagerShutdownException() = default;
UnknownUserError::~UnknownUserError() = default;
UnsupportedSigchainError::~UnsupportedSigchainError() = default;
CurlError::~CurlError() = default;
InvalidClientVersionException::~InvalidClientVersionException() = default;
VakExpiredException::~VakExpiredException() = default;
KeyserverRateLimitExceeded::~KeyserverRateLimitExceeded() = default;
HTTPException::~HTTPException() = default;
ProxyException::~ProxyException() = default;

// --- KeyAccessError ---

KeyAccessError::KeyAccessError(KeyAccessErrorType type,
                               const std::vector<BasicUserDeviceInfo>& devices)
    : InternalError(convertToInternalCode(type), get_message(type, devices),
                    error_reason::kKeyAccess),
      devices_(devices) {}

// Leaves devices_ empty, so devices() then says nothing about which devices could approve this
// one.
KeyAccessError::KeyAccessError(int code, const std::string& message)
    : InternalError(code, message, error_reason::kKeyAccess) {}

KeyAccessError::KeyAccessError(int code, const std::string& message,
                               const std::vector<BasicUserDeviceInfo>& devices)
    : InternalError(code, message, error_reason::kKeyAccess), devices_(devices) {}

KeyAccessError::~KeyAccessError() = default;

int KeyAccessError::convertToInternalCode(KeyAccessErrorType type) {
  switch (type) {
    case APPROVE_FROM_DEVICES:
    case PERMANENTLY_INACCESSIBLE:
    case NOT_ACCESSIBLE:
      // The enumerator values are part of the code: 0 gives 50001, 1 gives 50002 and 2 gives
      // 50003. Renumbering the enum changes what the host receives.
      return 50001 + static_cast<int>(type);
  }
  // Reached only by a number cast to the enum from outside its named values; it shares 50003 with
  // NOT_ACCESSIBLE. The constructor taking a type never ends up with this code, because
  // get_message throws for the same value.
  return 50003;
}

std::string KeyAccessError::get_message(KeyAccessErrorType type,
                                        const std::vector<BasicUserDeviceInfo>& devices) {
  switch (type) {
    case APPROVE_FROM_DEVICES: {
      std::string text =
          "The required key is not accessible. Approve this device from one "
          "of the following devices to decrypt this message: ";
      // Entries are joined by a bare comma, as in "[type] name,[type] name". With an empty list
      // the text simply ends after "this message: ".
      for (size_t i = 0; i < devices.size(); ++i) {
        if (i != 0) text += ",";
        text += "[" + to_string(devices[i].type) + "] " + devices[i].name;
      }
      return text;
    }
    case PERMANENTLY_INACCESSIBLE:
      return "The required key is permanently inaccessible because all "
             "devices have been revoked, and the message has been permanently "
             "lost.";
    case NOT_ACCESSIBLE:
      return "The required key is not accessible and the message could not be "
             "decrypted.";
  }
  // With no default label above, compilers can warn when a new enumerator lacks a text. Thrown
  // while a KeyAccessError is being built, this exception replaces it, and the caller sees a
  // ClientException.
  throw ClientException(1,
                        std::string("get_message") + ": " + "unhandled KeyAccessErrorType case: " +
                            std::to_string(static_cast<int32_t>(type)),
                        error_reason::kNone);
}

// --- classes with computed texts ---

SecretKeySeedNotFoundException::SecretKeySeedNotFoundException(uint32_t generation)
    : InternalError(2,
                    generation == 0
                        ? std::string("no secret key seed available")
                        : "secret key seed not found: gen=" + std::to_string(generation),
                    error_reason::kSecretKeySeedNotFound) {}

SecretKeySeedNotFoundException::~SecretKeySeedNotFoundException() = default;

ProtoMessageVersionException::ProtoMessageVersionException(uint32_t version)
    : InternalError(1,
                    version == 0
                        ? std::string("Received an empty message with no version")
                        : "Received a message with an unknown version: " + std::to_string(version),
                    error_reason::kProtoMessageVersion),
      version_(version) {}

ProtoMessageVersionException::~ProtoMessageVersionException() = default;

ElapsedTimeException::ElapsedTimeException(int64_t remote_elapsed_ns, int64_t perceived_elapsed_ns,
                                           int64_t max_diff_ns)
    : InternalError(1,
                    "monotonic duration diff is larger than "
                    "max_elapsed_time_diff (" +
                        MillisText(max_diff_ns) +
                        "ms). remote_elapsed_duration=" + MillisText(remote_elapsed_ns) +
                        "ms; perceived_elapsed_duration=" + MillisText(perceived_elapsed_ns) + "ms",
                    error_reason::kElapsedTime),
      remote_elapsed_ns_(remote_elapsed_ns),
      perceived_elapsed_ns_(perceived_elapsed_ns),
      max_diff_ns_(max_diff_ns) {}

ElapsedTimeException::~ElapsedTimeException() = default;

std::string ServerTextForError(const std::string& text) {
  if (text.size() <= kServerTextInErrorBytes) return text;
  const auto continuation = [&text](size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  // A continuation byte at the cut belongs to a character that starts
  // before it (at most three bytes before); that character is left out
  // whole. A text that is no UTF-8 there is cut where the limit falls.
  size_t cut = kServerTextInErrorBytes;
  // The text is longer than the limit here, so text[cut] is a valid index. If a three-byte
  // character fills bytes 255 to 257, byte 256 is a continuation; cut steps back to 255, the lead
  // byte, and 255 bytes are kept. If byte 256 starts a character, cut stays at 256.
  for (int back = 0; back < 3 && continuation(cut); ++back) --cut;
  // Still a continuation after three steps means four in a row, which no UTF-8 character has, so
  // the full 256 bytes are kept.
  if (continuation(cut)) cut = kServerTextInErrorBytes;
  // The size named is that of the whole text, and the suffix comes on top of the limit, so the
  // result can be longer than 256 bytes.
  return text.substr(0, cut) + " ... (" + std::to_string(text.size()) + " bytes)";
}

namespace {

std::string httpResponseText(int32_t http_status, const std::string& body) {
  return "http bad response code: " + std::to_string(http_status) + " | " +
         ServerTextForError(body);
}

}  // namespace

HTTPResponseException::HTTPResponseException(int32_t http_status, int32_t server_code,
                                             const std::string& server_text)
    : InternalError(
          5001, httpResponseText(http_status, server_text),
          std::make_shared<HTTPResponseExceptionInfo>(http_status, server_code, server_text)) {}

HTTPResponseException::~HTTPResponseException() = default;

std::shared_ptr<const HTTPResponseExceptionInfo> HTTPResponseException::http_info() const {
  // The unchecked cast holds because the only constructor makes exactly this info type and
  // InternalError has no setter for it. The returned pointer shares ownership, so it stays valid
  // after the exception is gone.
  return std::static_pointer_cast<const HTTPResponseExceptionInfo>(info());
}

// The server's own code survives only in the info, since code() is reduced to 1 or 2.
SigchainServerError::SigchainServerError(int32_t server_code, const std::string& message)
    : InternalError(server_code == 27 ? 2 : 1, message,
                    std::make_shared<SigchainServerErrorInfo>(server_code)) {}

SigchainServerError::~SigchainServerError() = default;

int32_t SigchainServerError::server_code() const {
  // Relies on the constructor having made a SigchainServerErrorInfo; passing the base another info
  // type would make this cast undefined.
  return static_cast<const SigchainServerErrorInfo&>(*info()).server_code;
}

// --- records ---

std::string ErrorDesc::printf() const {
  return "<error code:" + std::to_string(code) + ">: " + message;
}

ErrorDesc ExceptionToErrorDesc(const std::string& operation, const std::exception_ptr& error) {
  // Rethrowing an empty pointer is undefined; it carries no exception to
  // describe, so it is reported like an unknown one.
  if (!error) return ErrorDesc{1, "an unexpected error has occurred during " + operation, nullptr};
  // Rethrowing is how the type behind an exception_ptr is found. InternalError must be caught
  // before std::exception, from which it derives, or its code and info would be lost.
  try {
    std::rethrow_exception(error);
  } catch (const InternalError& e) {
    // Uses message() rather than what(), which would repeat the code inside the text. Code 2 with
    // "bad key" during "join" gives code 2 and "internal error during join: bad key".
    return ErrorDesc{e.code(), "internal error during " + operation + ": " + e.message(), e.info()};
  } catch (const std::exception& e) {
    return ErrorDesc{1, "error during " + operation + ": " + e.what(), nullptr};
  } catch (...) {
    return ErrorDesc{1, "an unexpected error has occurred during " + operation, nullptr};
  }
}

ErrorDesc TaskFailureToErrorDesc(const std::string& task, const std::exception_ptr& error) {
  const auto nameless = [&task] {
    return ErrorDesc{1, "an unexpected error has occurred during " + task, nullptr};
  };
  if (!error) return nameless();
  try {
    std::rethrow_exception(error);
  } catch (const InternalError& e) {
    // The test is on message(), because what() is never empty here: it holds at least the code and
    // ": ". Code and info still come from the exception; only the text is replaced.
    if (e.message().empty()) {
      ErrorDesc out = nameless();
      out.code = e.code();
      out.info = e.info();
      return out;
    }
    return ErrorDesc{e.code(), e.message(), e.info()};
  } catch (const std::exception& e) {
    const char* text = e.what();
    // The null test must come first, as building a std::string from a null pointer is undefined.
    if (text == nullptr || *text == '\0') return nameless();
    return ErrorDesc{1, text, nullptr};
  } catch (...) {
    return nameless();
  }
}

namespace errors_detail {

// Declared [[noreturn]]: GetResult goes on to return result_ right after this call, so it has to
// throw on every path. Being outside the template, it is compiled once for all instantiations.
void ThrowResultIsError(const std::string& message) {
  throw std::runtime_error("ErrorOrResult: tried to get a result but it's an error: " + message);
}

void ThrowErrorIsResult() {
  throw std::runtime_error("ErrorOrResult: tried to get an error but it's a result");
}

}  // namespace errors_detail

}  // namespace halcyx
