// A key server for tests: a back end of the test host's web service that
// reads requests in the form the real server reads them, checks their
// tokens and signatures with code of its own, keeps device keys, signs
// meeting bindings with Ed25519 keys certified through the test PKI and
// records every request and event.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/user_services.h"
#include "foundation/clock.h"
#include "protocol/client/halcyx-web-service.pb.h"
#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "protocol/halcyxd/v1/halcyxd_idp.pb.h"
#include "support/core/fake_web_service.h"
#include "support/tarnik/test_pki.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace test {

// FakeKeyServer answers "<address>/keyserver/<version>/<name>" requests:
//
// - Form. Every request is checked against the real forms: the method,
//   version and name of a known endpoint; for GET the query
//   "arg=<a>&client_trace=<t>" and no body, for POST the query
//   "client_trace=<t>" and the body "arg=<a>", either followed by
//   "&retry=1"; <a> the unpadded URL-safe base64 of the endpoint's request
//   message; no header but "x-halcyx-auth", and that one only on the 1.2
//   endpoints. A request that breaks the form is a violation: it goes to the
//   violation reporter (by default the running test fails) and is answered
//   400.
// - Device authentication ("x-halcyx-auth", required on the 1.2 endpoints):
//   the statement is rebuilt from the request as received (method, path and
//   query, the covered headers, SHA-256 of the argument when it has bytes)
//   with the bundle's time and user, and the bundle's signature is checked
//   with libsodium's crypto_sign_verify_detached; the key must be one the
//   user posted and not revoked, and the time within MaxSkew of the fake's
//   clock. A failing token is answered 401 with code kAuthFailedCode.
// - Access tokens (AddUser): a request that carries an unknown token, or the
//   token of another user than the one it names, is answered 401 with the
//   chosen UnknownTokenCode.
// - deviceKey: the post's signature over the rebuilt registration record is
//   checked the same way; key, key-wrapping key and flags are kept per user
//   and device. kwk: the kept key-wrapping key, or 404 with a JSON error.
// - serverKeys: the signing keys with their records, signed by themselves
//   and by the test PKI's leaf, with the chain and a stapled good OCSP
//   response. signKeyForMeeting (and signKeyForPhoneCall): the participant's
//   signature is checked, the binding is signed with the first signing key
//   and answered with the same keys and chain. event: kept in order.
// - attestation, POST: the access token (`sigchain_token`) must be known
//   (401 otherwise) and the identity sharing key non-empty (400). The post's
//   envelope is kept per user and visibility pair (show_email, show_name);
//   a post with expiry 0 and no envelope bytes is a reuse and takes the
//   envelope kept for that user and pair (404 with kNotFoundCode when none
//   is kept); an empty envelope with an expiry is refused (400). Every
//   successful post files, under its meeting user identifier, the envelope,
//   the identity sharing key, the visibility pair and the poster. The answer's
//   `info` is, in this order of precedence: none (AnswerNoInfo), the override
//   (SetVakInfoAnswer), the poster's account (SetAccount), or account details
//   read from the envelope's token without checking it: "email", the host of
//   "iss" as IdP domain and the e-mail's domain as ADN.
// - attestation, GET: the record filed under `meeting_user_id` (404
//   otherwise); `meeting_token` must be a MEETING_TOKEN whose text is the
//   lower-case hex of HMAC-SHA256, keyed by the record's identity sharing
//   key, over the canonical hash of the request's `id_visibility` (403
//   otherwise); `uid`, `device_key` (against the envelope's) and the
//   visibility pair must be the record's (404 otherwise). The answer holds
//   the envelope and the poster's account details as the POST derives them,
//   never the POST's override.
// - Scripts: each request to an endpoint with a script takes the script's
//   next step instead of the normal answer, after the request has been
//   recorded and its form checked.
//
// Thread-safe; the back end runs on the library thread that made the
// request, with the fake's mutex held only while it reads or changes its
// state.
class FakeKeyServer {
 public:
  static constexpr const char* kDefaultAddress = "https://keys.example.test";
  // The fingerprint under which the chain of the test PKI's leaf is sent.
  static constexpr const char* kFingerprint = "fp-test-leaf";
  static constexpr int32_t kAuthFailedCode = 401;
  static constexpr int32_t kBadSignatureCode = 400;
  static constexpr int32_t kNoKeyWrappingKeyCode = 404;
  static constexpr int32_t kNotFoundCode = 404;

  // Step is one scripted answer.
  struct Step {
    enum class Kind { kAnswer, kSlow, kDrop, kTransportError };
    Kind kind = Kind::kAnswer;
    uint64_t status = 200;
    std::string body;
    std::chrono::microseconds delay{0};
    std::string error;

    // Error answers `status` with the JSON body {"code":code,"message":message}.
    static Step Error(uint64_t status, int32_t code, const std::string& message);
    // Raw answers `status` with `body` as it is: a garbled answer, a body that
    // is no JSON, a JSON error of another shape.
    static Step Raw(uint64_t status, std::string body);
    // Slow gives the normal answer `delay` later (real time).
    static Step Slow(std::chrono::microseconds delay);
    // Drop gives no answer at all.
    static Step Drop();
    // TransportError answers with the host's transport error `text`.
    static Step TransportError(std::string text);
  };

  // Received is one request as the fake read it.
  struct Received {
    std::string method;
    std::string path;  // path and query, without the address
    std::string version;
    std::string endpoint;
    bool arg_in_query = false;
    bool arg_in_body = false;
    std::string arg;  // the decoded argument bytes
    std::string client_trace;
    bool retry = false;
    std::map<std::string, std::string> headers;
    std::string req_id;
    bool has_auth = false;
    bool auth_ok = false;
    std::string auth_user;  // the user a good token named
  };

  // DeviceRecord is what a device posted.
  struct DeviceRecord {
    std::string device_key;  // 34 tagged bytes
    std::string kwk;
    bool is_ephemeral = false;
    bool is_anonymous = false;
    bool revoked = false;
  };

  // SigningKey is one of the fake's Ed25519 server signing keys.
  struct SigningKey {
    std::array<uint8_t, 64> secret{};  // libsodium's form: seed then public key
    std::array<uint8_t, 32> raw_public{};
    int64_t start = 0;
    int64_t end = 0;
    std::string fingerprint = kFingerprint;

    tarnik::signing::PublicKey PublicKey() const;
  };

  // PostedAttestation is one attestation post from a known user, whatever it
  // was answered.
  struct PostedAttestation {
    std::string user;             // the user of the post's access token
    std::string meeting_user_id;  // bytes
    bool show_email = false;
    bool show_name = false;
    int64_t expiry = 0;    // nanoseconds, as posted
    bool reuse = false;    // expiry 0 and no envelope bytes
    std::string envelope;  // as posted (empty on a reuse)
    uint64_t status = 0;   // the answer's HTTP status
  };

  // Endpoint describes one endpoint the fake knows.
  struct Endpoint;

  // `clock` (not owned) is the time tokens are judged by and lifespans start
  // at; it must outlive the fake.
  explicit FakeKeyServer(const IClock* clock, std::string address = kDefaultAddress);

  const std::string& Address() const { return address_; }
  // Install routes every request under the address to this fake.
  void Install(WebRoutes* routes);
  // Backend is the back end Install routes.
  HttpBackend Backend();

  // TrustingSettings are this build's settings with the fake's address
  // taken for a production server whose PKI name is the test PKI leaf's and
  // whose trust anchor is the test PKI's root.
  KeyServerSettings TrustingSettings() const;

  // Users.
  void AddUser(const std::string& uid, const std::string& access_token);
  // AddAnonymousUser accepts `access_token` for every user identifier the
  // library makes up for an anonymous set-up ("anon_" and more).
  void AddAnonymousUser(const std::string& access_token);
  void SetUnknownTokenCode(int32_t code);
  void SetMaxSkew(int64_t ns);

  // Devices.
  std::optional<DeviceRecord> Device(const std::string& uid, const std::string& device_id) const;
  // DevicesOf is every device record of `uid`, in device-id order: what a
  // host's side learns of a user's device keys without asking the library.
  std::vector<DeviceRecord> DevicesOf(const std::string& uid) const;
  void PutDevice(const std::string& uid, const std::string& device_id, DeviceRecord record);

  // Server keys. By default one key made from seed 1, valid from an hour
  // before the clock's time at construction for 30 days.
  static SigningKey MakeSigningKey(uint8_t seed, int64_t start, int64_t end,
                                   std::string fingerprint = kFingerprint);
  // SignedRecord is the ServerKey of `key`: self-signed, and signed with
  // `signer`'s key (the test PKI's leaf when null) over the same record.
  // `self_signer`, when given, self-signs in the key's place (a wrong
  // self-signature).
  static halcyxd::v1::ServerKey SignedRecord(const SigningKey& key,
                                             const TestCert* signer = nullptr,
                                             const SigningKey* self_signer = nullptr);
  // SignMeetingBinding is `key`'s signature over `binding` as the fake signs
  // the bindings it answers, for tests that bind a peer's key without a
  // request.
  static std::string SignMeetingBinding(const SigningKey& key,
                                        const halcyxd::v1::MeetingBindingDIZU& binding);
  // Chain lists `certs` (leaf first) with `ocsp` stapled.
  static halcyxd::v1::StapledX509CertificateChain Chain(const std::vector<const TestCert*>& certs,
                                                        const std::vector<uint8_t>& ocsp);
  // GoodChain is the test PKI's leaf and both intermediates with a good OCSP
  // response.
  static halcyxd::v1::StapledX509CertificateChain GoodChain();
  // SetSigningKeys replaces the keys; the first signs bindings.
  void SetSigningKeys(std::vector<SigningKey> keys);
  std::vector<SigningKey> SigningKeys() const;
  // SetServerKeysAnswer makes serverKeys answer `answer` as it is (nullopt:
  // built from the signing keys again).
  void SetServerKeysAnswer(std::optional<halcyxd::v1::ServerKeysResponse> answer);

  // SetBindingSignatureLength makes the meeting-binding answers carry a
  // server signature of `length` bytes: the real 64 cut short, or followed
  // by 0xee bytes (nullopt: the real 64). SetIdentitySharingKey puts `key`
  // in every meeting-binding answer (empty: none).
  void SetBindingSignatureLength(std::optional<size_t> length);
  void SetIdentitySharingKey(std::string key);

  // Accounts and attestations. SetAccount registers the account details the
  // server holds for `uid`; both attestation answers carry them as `info`.
  // SetVakInfoAnswer makes attestation posts of `uid` answer `info` instead
  // (nullopt: the default again); AnswerNoInfo(uid, true) makes them answer
  // no `info` at all, ahead of either.
  void SetAccount(const std::string& uid, halcyxd::v1::VakInfo info);
  void SetVakInfoAnswer(const std::string& uid, std::optional<halcyxd::v1::VakInfo> info);
  void AnswerNoInfo(const std::string& uid, bool none);
  // AlterAttestation(meeting_user_id, true) makes the fetches of the
  // attestation filed under `meeting_user_id` (bytes) answer its envelope
  // with the first byte of the device's signature flipped (the whole last
  // byte when the envelope is no signed attestation); the record itself
  // stays as posted. False: answered as posted again.
  void AlterAttestation(const std::string& meeting_user_id, bool altered);
  std::vector<PostedAttestation> PostedAttestations() const;

  // Script queues `steps` for `endpoint` (its name, "kwk").
  void Script(const std::string& endpoint, std::vector<Step> steps);

  // Records.
  std::vector<Received> Requests() const;
  std::vector<Received> RequestsTo(const std::string& endpoint) const;
  std::vector<halcyxd::v1::PostEventRequest> Events() const;
  // WaitForEvents waits until `n` events have been kept (a real-time guard
  // against a hung test, not a means to pass).
  bool WaitForEvents(size_t n, std::chrono::milliseconds guard = std::chrono::seconds(10)) const;
  // WaitForRequests waits until `n` requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds guard = std::chrono::seconds(10)) const;

  // Violations lists the form violations seen; SetViolationReporter replaces
  // the reporter (default: ADD_FAILURE with the text), which runs with no
  // lock held.
  std::vector<std::string> Violations() const;
  void SetViolationReporter(std::function<void(const std::string&)> reporter);

 private:
  struct Answer {
    uint64_t status = 200;
    std::string body;
  };

  Reply handle(const halcyx_web_service::HTTPRequest& request);
  // read checks the form; it returns false (and fills `violation`) when the
  // request breaks it.
  bool read(const halcyx_web_service::HTTPRequest& request, Received* out,
            const Endpoint** endpoint, std::string* violation) const;
  Answer answer(const Endpoint& endpoint, Received* received);
  bool checkAuth(Received* received, std::string* user);
  // userOfTokenLocked: the user of an access token, or nullopt.
  std::optional<std::string> userOfTokenLocked(const std::string& token) const;
  // tokenFitsLocked: `token` belongs to `uid`.
  bool tokenFitsLocked(const std::string& token, const std::string& uid) const;

  Answer deviceKey(const std::string& arg);
  Answer kwk(const std::string& arg);
  Answer revokeDeviceKey(const std::string& arg);
  Answer serverKeys();
  Answer signKeyForMeeting(const std::string& arg);
  Answer signKeyForPhoneCall(const std::string& arg);
  // signBinding checks the participant's signature of `request` by
  // `device_key` and answers the binding of `Binding`, signed with the first
  // signing key, in a `Response` with the keys and their chain.
  template <typename Binding, typename Response, typename Request>
  Answer signBinding(const Request& request, const std::string& user_sig,
                     const std::string& device_key, const char* request_label,
                     const char* binding_label);
  Answer event(const std::string& arg);
  Answer getAttestation(const std::string& arg);
  Answer postAttestation(const std::string& arg);

  halcyxd::v1::ServerKeysResponse serverKeysLocked() const;
  void violate(const std::string& text);

  const IClock* clock_;
  const std::string address_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::string> users_by_token_;                    // guarded by mutex_
  int32_t unknown_token_code_ = 401;                                     // guarded by mutex_
  int64_t max_skew_ns_;                                                  // guarded by mutex_
  std::map<std::pair<std::string, std::string>, DeviceRecord> devices_;  // guarded by mutex_
  std::vector<SigningKey> signing_keys_;                                 // guarded by mutex_
  std::optional<halcyxd::v1::ServerKeysResponse> server_keys_answer_;    // guarded by mutex_
  std::optional<size_t> binding_sig_length_;                             // guarded by mutex_
  std::string identity_sharing_key_;                                     // guarded by mutex_
  std::map<std::string, std::deque<Step>> scripts_;                      // guarded by mutex_
  std::vector<Received> requests_;                                       // guarded by mutex_
  std::vector<halcyxd::v1::PostEventRequest> events_;                    // guarded by mutex_
  // KeptEnvelope is the last envelope a user posted for a visibility pair.
  struct KeptEnvelope {
    std::string envelope;
    int64_t expiry = 0;
  };
  // FiledAttestation is what a fetch by meeting user identifier finds.
  struct FiledAttestation {
    std::string envelope;
    std::string isk;
    bool show_email = false;
    bool show_name = false;
    std::string user;
  };
  using VisibilityPair = std::pair<bool, bool>;  // show_email, show_name
  // accountLocked: the account details of `user`, registered or read from
  // `envelope`.
  halcyxd::v1::VakInfo accountLocked(const std::string& user, const std::string& envelope) const;

  std::map<std::string, halcyxd::v1::VakInfo> accounts_;                 // guarded by mutex_
  std::map<std::string, halcyxd::v1::VakInfo> info_overrides_;           // guarded by mutex_
  std::set<std::string> no_info_;                                        // guarded by mutex_
  std::set<std::string> altered_;  // by meeting user id; guarded by mutex_
  std::map<std::pair<std::string, VisibilityPair>, KeptEnvelope> kept_;  // guarded by mutex_
  std::map<std::string, FiledAttestation> attestations_;  // by meeting user id; guarded by mutex_
  std::vector<PostedAttestation> posted_;                 // guarded by mutex_
  std::vector<std::string> violations_;                   // guarded by mutex_
  std::function<void(const std::string&)> reporter_;      // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
