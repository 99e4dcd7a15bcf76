// The library's exception family, the error record handed to the host and
// the value-or-error result of the public calls.
//
// Every failure the library raises itself is an InternalError (or subclass)
// carrying a code, a message and a shared ExceptionInfo. Exceptions never
// cross into the host: public operations turn them into an ErrorDesc with
// ExceptionToErrorDesc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/records.h"

namespace halcyx {

// Which side of the system a failure came from.
namespace error_source {
constexpr int32_t kHTTPResponse = 1;  // an HTTP error answer of the key server
constexpr int32_t kClient = 3;        // the client's own logic
constexpr int32_t kInternal = 4;      // any other library failure
constexpr int32_t kSigchain = 9;      // a sigchain error reported by the server
}  // namespace error_source

// Reason numbers carried to telemetry; the throw site chooses one. Only the
// numbers the foundation's own classes use are named here; other sites pass
// their number directly.
namespace error_reason {
constexpr int32_t kNone = 0;
constexpr int32_t kProtoMessageVersion = 1;
constexpr int32_t kProtobufParse = 2;
constexpr int32_t kProtobufMissingField = 3;
constexpr int32_t kBase64Decode = 4;
constexpr int32_t kJSONParse = 5;
constexpr int32_t kJSONGetValue = 6;
constexpr int32_t kHeartbeat = 7;
constexpr int32_t kSecretKeySeedNotFound = 8;
constexpr int32_t kElapsedTime = 9;
constexpr int32_t kMeetingShutdown = 10;
constexpr int32_t kInvalidClientVersion = 11;
constexpr int32_t kCompression = 12;
constexpr int32_t kSetMeetingValue = 13;
constexpr int32_t kOldDeviceKey = 15;
constexpr int32_t kContextCanceled = 16;
constexpr int32_t kVakExpired = 17;
constexpr int32_t kSigchainServer = 19;
constexpr int32_t kUnknownUser = 20;
constexpr int32_t kKeyAccess = 25;
constexpr int32_t kHTTPResponse = 33;
constexpr int32_t kProtobufSerialize = 36;
constexpr int32_t kJWKVerification = 53;
constexpr int32_t kJWKLoading = 54;
constexpr int32_t kJWTLoading = 59;
constexpr int32_t kHashLength = 60;
constexpr int32_t kAsyncValueTimeout = 132;
constexpr int32_t kManagerShutdown = 145;
}  // namespace error_reason

// ExceptionInfo is the root of the extra facts an exception carries. It is
// shared, never copied, between an exception and every record made from it,
// and never changed after construction, so records may travel across threads.
class ExceptionInfo {
 public:
  virtual ~ExceptionInfo();
};

// InternalErrorExceptionInfo names the source kind and the reason number.
class InternalErrorExceptionInfo : public ExceptionInfo {
 public:
  InternalErrorExceptionInfo(int32_t source_kind, int32_t reason)
      : source_kind(source_kind), reason(reason) {}
  ~InternalErrorExceptionInfo() override;

  const int32_t source_kind;
  const int32_t reason;
};

// HTTPResponseExceptionInfo describes an HTTP error answer of the key server.
// `server_code` is -1 when the answer carried no error code of its own.
class HTTPResponseExceptionInfo : public InternalErrorExceptionInfo {
 public:
  HTTPResponseExceptionInfo(int32_t http_status, int32_t server_code, std::string server_text)
      : InternalErrorExceptionInfo(error_source::kHTTPResponse, error_reason::kHTTPResponse),
        http_status(http_status),
        server_code(server_code),
        server_text(std::move(server_text)) {}
  ~HTTPResponseExceptionInfo() override;

  const int32_t http_status;
  const int32_t server_code;
  const std::string server_text;
};

// SigchainServerErrorInfo carries the key server's sigchain error code.
class SigchainServerErrorInfo : public InternalErrorExceptionInfo {
 public:
  explicit SigchainServerErrorInfo(int32_t server_code)
      : InternalErrorExceptionInfo(error_source::kSigchain, error_reason::kSigchainServer),
        server_code(server_code) {}
  ~SigchainServerErrorInfo() override;

  const int32_t server_code;
};

// HTTPExceptionInfo and ProxyExceptionInfo are only tested for by type;
// nothing in the library makes them.
class HTTPExceptionInfo : public InternalErrorExceptionInfo {
 public:
  HTTPExceptionInfo(int32_t source_kind, int32_t reason, int32_t error_number)
      : InternalErrorExceptionInfo(source_kind, reason), error_number(error_number) {}
  ~HTTPExceptionInfo() override;

  const int32_t error_number;
};

class ProxyExceptionInfo : public InternalErrorExceptionInfo {
 public:
  ProxyExceptionInfo(int32_t source_kind, int32_t reason, int32_t error_number)
      : InternalErrorExceptionInfo(source_kind, reason), error_number(error_number) {}
  ~ProxyExceptionInfo() override;

  const int32_t error_number;
};

// InternalError is the base of the library's exceptions. what() is fixed at
// construction: the code in decimal, ": ", then the message.
class InternalError : public std::runtime_error {
 public:
  // Source kind 4 (internal) and the given reason.
  InternalError(int code, const std::string& message, const int& reason);
  InternalError(int code, const std::string& message, const int& reason, const int& source_kind);
  // Shares `info`. A null `info` is replaced by an internal-source record
  // with reason 0, so info() is never null.
  InternalError(int code, const std::string& message, const std::shared_ptr<ExceptionInfo>& info);
  ~InternalError() override;

  int32_t code() const { return code_; }
  // message is the text given to the constructor, without the code.
  const std::string& message() const { return message_; }
  const std::shared_ptr<ExceptionInfo>& info() const { return info_; }

  // source_kind and reason read the info when it is an
  // InternalErrorExceptionInfo (or subclass); otherwise 0.
  int32_t source_kind() const;
  int32_t reason() const;

 private:
  int32_t code_;
  std::string message_;
  std::shared_ptr<ExceptionInfo> info_;
};

// ClientException is a failure of the client's own logic (source kind 3).
class ClientException : public InternalError {
 public:
  ClientException(int code, const std::string& message, const int& reason)
      : InternalError(code, message, reason, error_source::kClient) {}
  ~ClientException() override;
};

// VakInfoError: "IDP options error: " + detail; code 30004.
class VakInfoError : public ClientException {
 public:
  explicit VakInfoError(const std::string& detail)
      : ClientException(30004, "IDP options error: " + detail, error_reason::kNone) {}
  ~VakInfoError() override;
};

// JWKLoadingError: a JSON Web Key could not be loaded; code 2.
class JWKLoadingError : public ClientException {
 public:
  explicit JWKLoadingError(const std::string& message)
      : ClientException(2, message, error_reason::kJWKLoading) {}
  ~JWKLoadingError() override;
};

// JWKVerificationError: a JSON Web Key or Token did not verify; code 2.
class JWKVerificationError : public ClientException {
 public:
  explicit JWKVerificationError(const std::string& message)
      : ClientException(2, message, error_reason::kJWKVerification) {}
  ~JWKVerificationError() override;
};

// JWTLoadingError: a JSON Web Token could not be parsed; code 2.
class JWTLoadingError : public ClientException {
 public:
  explicit JWTLoadingError(const std::string& message)
      : ClientException(2, message, error_reason::kJWTLoading) {}
  ~JWTLoadingError() override;
};

// ContextCanceledException: the request context was cancelled; code 3.
class ContextCanceledException : public InternalError {
 public:
  ContextCanceledException()
      : InternalError(3, "context canceled", error_reason::kContextCanceled) {}
  ~ContextCanceledException() override;
};

// AsyncValueTimeoutError: an awaited value missed its deadline; code 1.
class AsyncValueTimeoutError : public InternalError {
 public:
  AsyncValueTimeoutError()
      : InternalError(1, "AsyncValue did not resolve before timeout",
                      error_reason::kAsyncValueTimeout) {}
  ~AsyncValueTimeoutError() override;
};

// Base64DecodeException: "base 64 decode error: " + detail; code 1.
class Base64DecodeException : public InternalError {
 public:
  explicit Base64DecodeException(const std::string& detail)
      : InternalError(1, "base 64 decode error: " + detail, error_reason::kBase64Decode) {}
  ~Base64DecodeException() override;
};

// ProtoMessageVersionException: a versioned blob was empty or of another
// version; code 1. It keeps the version byte found, 0 standing for "no
// version": "Received an empty message with no version" for 0, else
// "Received a message with an unknown version: " + the version in decimal.
class ProtoMessageVersionException : public InternalError {
 public:
  explicit ProtoMessageVersionException(uint32_t version);
  ~ProtoMessageVersionException() override;

  uint32_t version() const { return version_; }

 private:
  uint32_t version_;
};

// JSONParseException: "JSON parse error: " + detail; code 1.
class JSONParseException : public InternalError {
 public:
  explicit JSONParseException(const std::string& detail)
      : InternalError(1, "JSON parse error: " + detail, error_reason::kJSONParse) {}
  ~JSONParseException() override;
};

// JSONGetValueException: "JSON error: " + detail; code 2.
class JSONGetValueException : public InternalError {
 public:
  explicit JSONGetValueException(const std::string& detail)
      : InternalError(2, "JSON error: " + detail, error_reason::kJSONGetValue) {}
  ~JSONGetValueException() override;
};

// CompressionException: "CompressionException: " + detail; code 2.
class CompressionException : public InternalError {
 public:
  explicit CompressionException(const std::string& detail)
      : InternalError(2, "CompressionException: " + detail, error_reason::kCompression) {}
  ~CompressionException() override;
};

// ProtobufParseException: "parsing message error: " + detail; code 6001.
class ProtobufParseException : public InternalError {
 public:
  explicit ProtobufParseException(const std::string& detail)
      : InternalError(6001, "parsing message error: " + detail, error_reason::kProtobufParse) {}
  ~ProtobufParseException() override;
};

// ProtobufMissingFieldException: code 6002; names the empty field when known.
class ProtobufMissingFieldException : public InternalError {
 public:
  ProtobufMissingFieldException()
      : InternalError(6002, "some field(s) in protobuf message are empty",
                      error_reason::kProtobufMissingField) {}
  explicit ProtobufMissingFieldException(const std::string& field_name)
      : InternalError(6002, field_name + " is empty", error_reason::kProtobufMissingField) {}
  ~ProtobufMissingFieldException() override;
};

// OldDeviceKeyException: a stored device key of the old format; code 2.
class OldDeviceKeyException : public InternalError {
 public:
  OldDeviceKeyException()
      : InternalError(2, "OldDeviceKeyException", error_reason::kOldDeviceKey) {}
  ~OldDeviceKeyException() override;
};

// KeyAccessErrorType selects why an encrypted item cannot be opened here.
enum KeyAccessErrorType : int32_t {
  APPROVE_FROM_DEVICES = 0,
  PERMANENTLY_INACCESSIBLE = 1,
  NOT_ACCESSIBLE = 2,
};

// KeyAccessError tells the user why a key is not accessible on this device
// and which of the user's devices can approve this one. Reason 25 always.
class KeyAccessError : public InternalError {
 public:
  // Message from get_message, code from convertToInternalCode. A type other
  // than 0, 1 or 2 throws ClientException code 1 instead.
  KeyAccessError(KeyAccessErrorType type, const std::vector<BasicUserDeviceInfo>& devices);
  KeyAccessError(int code, const std::string& message);
  KeyAccessError(int code, const std::string& message,
                 const std::vector<BasicUserDeviceInfo>& devices);
  ~KeyAccessError() override;

  const std::vector<BasicUserDeviceInfo>& devices() const { return devices_; }

  // convertToInternalCode gives 50001 + type for types 0 to 2, else 50003.
  static int convertToInternalCode(KeyAccessErrorType type);
  // get_message gives the user-facing text of the type; for type 0 it lists
  // the devices. Any other type throws ClientException code 1.
  static std::string get_message(KeyAccessErrorType type,
                                 const std::vector<BasicUserDeviceInfo>& devices);

 private:
  std::vector<BasicUserDeviceInfo> devices_;
};

// SecretKeySeedNotFoundException: code 2. Generation 0 means "none at all".
class SecretKeySeedNotFoundException : public InternalError {
 public:
  explicit SecretKeySeedNotFoundException(uint32_t generation);
  ~SecretKeySeedNotFoundException() override;
};

// HeartbeatException: "HeartbeatException: " + detail; code 7001. It also
// keeps the site's heartbeat-failure reason (4 to 23), which is not the
// telemetry reason (always 7).
class HeartbeatException : public InternalError {
 public:
  HeartbeatException(int32_t failure_reason, const std::string& detail)
      : InternalError(7001, "HeartbeatException: " + detail, error_reason::kHeartbeat),
        failure_reason_(failure_reason) {}
  ~HeartbeatException() override;

  int32_t failure_reason() const { return failure_reason_; }

 private:
  int32_t failure_reason_;
};

// SetMeetingValueException: a meeting-value write was not acknowledged.
class SetMeetingValueException : public InternalError {
 public:
  SetMeetingValueException()
      : InternalError(1, "failed to SetMeetingValue", error_reason::kSetMeetingValue) {}
  ~SetMeetingValueException() override;
};

// ElapsedTimeException: the remote and the locally perceived elapsed times
// differ by more than allowed. Durations are nanoseconds; the message shows
// them in milliseconds.
class ElapsedTimeException : public InternalError {
 public:
  ElapsedTimeException(int64_t remote_elapsed_ns, int64_t perceived_elapsed_ns,
                       int64_t max_diff_ns);
  ~ElapsedTimeException() override;

  int64_t remote_elapsed_ns() const { return remote_elapsed_ns_; }
  int64_t perceived_elapsed_ns() const { return perceived_elapsed_ns_; }
  int64_t max_diff_ns() const { return max_diff_ns_; }

 private:
  int64_t remote_elapsed_ns_;
  int64_t perceived_elapsed_ns_;
  int64_t max_diff_ns_;
};

// VexoAppMeetingShutdownException: a task refused because its meeting shut
// down; `task_name` + " aborted because the meeting has been shutdown".
class VexoAppMeetingShutdownException : public InternalError {
 public:
  explicit VexoAppMeetingShutdownException(const std::string& task_name)
      : InternalError(1,
                      task_name +
                          " aborted because the meeting has been "
                          "shutdown",
                      error_reason::kMeetingShutdown) {}
  ~VexoAppMeetingShutdownException() override;
};

// VexoAppManagerShutdownException: a task refused after the task manager
// shut down.
class VexoAppManagerShutdownException : public InternalError {
 public:
  explicit VexoAppManagerShutdownException(const std::string& task_name)
      : InternalError(1,
                      task_name +
                          " aborted because the manager has been "
                          "shutdown",
                      error_reason::kManagerShutdown) {}
  ~VexoAppManagerShutdownException() override;
};

// UnknownUserError: "unknown user when fetching global context: " + detail.
class UnknownUserError : public InternalError {
 public:
  explicit UnknownUserError(const std::string& detail)
      : InternalError(1006, "unknown user when fetching global context: " + detail,
                      error_reason::kUnknownUser) {}
  ~UnknownUserError() override;
};

// UnsupportedSigchainError: "unsupported link type " N " on chain type " name;
// code 20004. The chain type arrives already named by its printer.
class UnsupportedSigchainError : public InternalError {
 public:
  UnsupportedSigchainError(int64_t link_type, const std::string& chain_type_name)
      : InternalError(20004,
                      "unsupported link type " + std::to_string(link_type) + " on chain type " +
                          chain_type_name,
                      error_reason::kNone) {}
  ~UnsupportedSigchainError() override;
};

// CurlError: a request the host's web service reports as failed; code 5001.
class CurlError : public InternalError {
 public:
  explicit CurlError(const std::string& detail)
      : InternalError(5001, "curl error: " + detail, error_reason::kNone) {}
  ~CurlError() override;
};

// kServerTextInErrorBytes is how much of a text that a server sent an
// exception's text takes over.
constexpr size_t kServerTextInErrorBytes = 256;

// ServerTextForError is `text` when it has at most kServerTextInErrorBytes
// bytes; a longer one is cut there (a few bytes earlier when the cut would
// split a UTF-8 sequence) and followed by " ... (<size> bytes)".
std::string ServerTextForError(const std::string& text);

// HTTPResponseException: an HTTP error answer of the key server; code 5001,
// message "http bad response code: " + status + " | " + the server text as
// ServerTextForError gives it. The info keeps the text whole.
class HTTPResponseException : public InternalError {
 public:
  HTTPResponseException(int32_t http_status, int32_t server_code, const std::string& server_text);
  ~HTTPResponseException() override;

  // http_info is the info this exception was made with; never null.
  std::shared_ptr<const HTTPResponseExceptionInfo> http_info() const;
};

// SigchainServerError: a sigchain error reported by the key server. Code 2
// when the server's code is 27, else 1.
class SigchainServerError : public InternalError {
 public:
  SigchainServerError(int32_t server_code, const std::string& message);
  ~SigchainServerError() override;

  int32_t server_code() const;
};

// InvalidClientVersionException: the server refuses this client's version.
class InvalidClientVersionException : public InternalError {
 public:
  explicit InvalidClientVersionException(const std::string& detail)
      : InternalError(1,
                      "Client version invalid, please upgrade to the latest to "
                      "continue (" +
                          detail + ")",
                      error_reason::kInvalidClientVersion) {}
  ~InvalidClientVersionException() override;
};

// VakExpiredException: "vak expired. server error: " + detail; code 15.
class VakExpiredException : public InternalError {
 public:
  explicit VakExpiredException(const std::string& detail)
      : InternalError(15, "vak expired. server error: " + detail, error_reason::kVakExpired) {}
  ~VakExpiredException() override;
};

// KeyserverRateLimitExceeded: "server error: " + detail; code 8005.
class KeyserverRateLimitExceeded : public InternalError {
 public:
  explicit KeyserverRateLimitExceeded(const std::string& detail)
      : InternalError(8005, "server error: " + detail, error_reason::kNone) {}
  ~KeyserverRateLimitExceeded() override;
};

// HTTPException and ProxyException exist only to be caught by type; nothing
// in the library raises them.
class HTTPException : public InternalError {
 public:
  using InternalError::InternalError;
  ~HTTPException() override;
};

class ProxyException : public InternalError {
 public:
  using InternalError::InternalError;
  ~ProxyException() override;
};

// ErrorDesc is the error record handed to the host.
struct ErrorDesc {
  int32_t code = 0;
  std::string message;
  std::shared_ptr<ExceptionInfo> info;

  // printf gives "<error code:" + code + ">: " + message.
  std::string printf() const;
};

// ExceptionToErrorDesc turns the exception in `error` into a record for the
// failed public operation `operation`. Never throws for the exception given:
// an InternalError keeps its code and info, any other std::exception becomes
// code 1 with its what(), anything else (an empty `error` included) code 1
// with a fixed text.
ErrorDesc ExceptionToErrorDesc(const std::string& operation, const std::exception_ptr& error);

// TaskFailureToErrorDesc turns the exception in `error` into the record of
// the failed task `task` (its printed name). The host reads the failure's
// own words: an InternalError keeps its code, message and info, any other
// std::exception becomes code 1 with its what(). Where there are no words
// (an empty message or what(), an exception not derived from
// std::exception, an empty `error`) the text is "an unexpected error has
// occurred during " + task, with code 1 unless an InternalError gives its
// own code and info. Never throws for the exception given.
ErrorDesc TaskFailureToErrorDesc(const std::string& task, const std::exception_ptr& error);

namespace errors_detail {
[[noreturn]] void ThrowResultIsError(const std::string& message);
[[noreturn]] void ThrowErrorIsResult();
}  // namespace errors_detail

// ErrorOrResult holds either a result of the public call or its error.
template <typename T, typename E = ErrorDesc>
class ErrorOrResult {
 public:
  ErrorOrResult(const T& result) : result_(result), is_result_(true) {}
  ErrorOrResult(T&& result) : result_(std::move(result)), is_result_(true) {}
  ErrorOrResult(const E& error) : error_(error), is_result_(false) {}
  ErrorOrResult(E&& error) : error_(std::move(error)), is_result_(false) {}

  bool HasResult() const { return is_result_; }

  // GetResult throws std::runtime_error naming the error's message when this
  // holds an error.
  T& GetResult() {
    if (!is_result_) errors_detail::ThrowResultIsError(error_.message);
    return result_;
  }
  const T& GetResult() const {
    if (!is_result_) errors_detail::ThrowResultIsError(error_.message);
    return result_;
  }
  // GetError throws std::runtime_error when this holds a result.
  E& GetError() {
    if (is_result_) errors_detail::ThrowErrorIsResult();
    return error_;
  }
  const E& GetError() const {
    if (is_result_) errors_detail::ThrowErrorIsResult();
    return error_;
  }

 private:
  T result_{};
  E error_{};
  bool is_result_;
};

}  // namespace halcyx
