// The key-server client: every operation is one HTTPS request carried through
// the host's web service, retried with back-off, its error answers turned
// into typed exceptions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/message_lite.h>

#include "core/global_context.h"
#include "core/user_services.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "host/curly.h"
#include "host/curly_request.h"
#include "protocol/types/semver.h"

namespace halcyx {

// ThreadSafeText is one text behind its own mutex, which is held only while
// the text is copied or replaced and under which nothing else is locked or
// called. A replaced or destroyed text is wiped: one of them holds the
// access token.
class ThreadSafeText {
 public:
  explicit ThreadSafeText(std::string text) : text_(std::move(text)) {}
  ThreadSafeText(const ThreadSafeText&) = delete;
  ThreadSafeText& operator=(const ThreadSafeText&) = delete;
  ~ThreadSafeText();

  ThreadSafeText& operator=(const std::string& text);
  std::string Get() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

using ThreadSafeAddress = ThreadSafeText;
using ThreadSafeAccessToken = ThreadSafeText;

// RESTHalcyxdClient is a user's IHalcyxdClient. Any number of worker threads
// may call it at once: the endpoint operations are const, the address and
// the access token are read once per call, and no lock is held while a
// request is in flight, while waiting for its answer or between attempts.
//
// An attempt loop (doCurl) sends each logical request at most
// max_attempts_ times. Transport failures (CurlError, and an answer that
// misses the attempt deadline of the user's settings, after which the
// transport withdraws the request) and error answers share one back-off:
// the settings' first delay (100 ms), doubled after each wait, so 100, 200,
// 400 and 800 ms for five attempts. The waits run on the user's clock and
// end at once when the context is cancelled. From the second attempt on the
// request carries "&retry=1", a fresh request id and, where it applies, a
// fresh token. A 404 answer ends the loop after one wait. Server codes 15,
// 16, 18 to 28, 35, 41, 56 and 58 end it at once (see ThrowIfFinal).
//
// Requests carry the access token in their arguments and some the device's
// key-wrapping key: no URL, query, body or header is ever logged.
class RESTHalcyxdClient : public Contextified, public LabelingLogger, public IHalcyxdClient {
 public:
  // EndpointBase chooses the path prefix, EndpointVersion the API version.
  enum class EndpointBase : int32_t { kKeyserver = 0, kTestServer = 1, kVtt = 2 };
  enum class EndpointVersion : int32_t { k1_0 = 0, k1_2 = 1, k2_0 = 2, k3_0 = 3 };

  // `curly` is not owned and must outlive the client; it may be null for a
  // client that only answers the address questions.
  RESTHalcyxdClient(GlobalContext* gctx, const std::string& address,
                    const std::string& access_token, ICurly* curly);
  ~RESTHalcyxdClient() override;

  void UpdateAccessToken(const std::string& access_token) override;
  void UpdateAddress(const std::string& address) override;
  std::string GetAccessToken() const override;
  std::string GetAddress() const override;
  // IsDev and GetCloudID judge the address's parsed host against the
  // service domains of the user's settings (see key_server_address.h). They
  // take only the address mutex and the settings' mutex, so they may be
  // called under the context's mutex.
  bool IsDev() const override;
  uint32_t GetCloudID() const override;

  // The endpoint operations. Each throws InternalError code 1, reason 65,
  // "<operation>(<line>): must be called from a worker thread" off a worker
  // thread, ClientException code 1, reason 157 when the address does not
  // parse as a URL (nothing is sent), and every failure of the attempt
  // loop; answers that do not parse throw ProtobufParseException 6001.
  //
  // RevokeDeviceKey and PostDeviceKey do not read the answer.
  void RevokeDeviceKey(const std::shared_ptr<Context>& ctx,
                       const tarnik::signing::PublicKey& device_key,
                       const tarnik::signing::PublicKey& key_to_revoke,
                       const tarnik::signing::DetachedSig& sig, int64_t client_time) const override;
  // PostDeviceKey registers `device_key` with its signature and the
  // device's key-wrapping key; the token field is left out when the token
  // is empty.
  void PostDeviceKey(const std::shared_ptr<Context>& ctx,
                     const tarnik::signing::PublicKey& device_key, int64_t client_time,
                     const tarnik::signing::DetachedSig& sig, const SecretKeySeedBase& kwk,
                     bool is_ephemeral, bool is_anonymous) const override;
  // GetKeyWrappingKey throws ClientException code 2, reason 112 "empty kwk"
  // for an answer without a key and CryptoException 31 for a key that is
  // not 32 bytes. A 404 answer (no key for this device) is an
  // HTTPResponseException after one back-off wait.
  SecretKeySeedBase GetKeyWrappingKey(const std::shared_ptr<Context>& ctx) const override;
  // ServerKeys asks for every key (field 2 true) through ServerKeysExt.
  halcyxd::v1::ServerKeysResponse ServerKeys(const std::shared_ptr<Context>& ctx) const override;
  // ServerKeysExt sends `request` as it is; an answer without keys throws
  // ProtobufMissingFieldException "keys is empty".
  halcyxd::v1::ServerKeysResponse ServerKeysExt(
      const std::shared_ptr<Context>& ctx, const halcyxd::v1::ServerKeysRequest& request) const;
  // SignKeyForMeeting and SignKeyForPhoneCall throw
  // ProtobufMissingFieldException unless the answer holds its lifespan,
  // signature, server key and other server keys.
  halcyxd::v1::SignKeyForMeetingResponse SignKeyForMeeting(
      const std::shared_ptr<Context>& ctx, const halcyxd::v1::MeetingBindingRequestDIZU& request,
      const tarnik::signing::DetachedSig& sig, bool is_leader) const override;
  halcyxd::v1::SignKeyForPhoneCallResponse SignKeyForPhoneCall(
      const std::shared_ptr<Context>& ctx, const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
      const tarnik::signing::DetachedSig& sig, bool flag) const override;
  // GetAttestation sends `request` unchanged and returns the answer
  // unchecked.
  halcyxd::v1::GetIDPAttestationResponse GetAttestation(
      const std::shared_ptr<Context>& ctx,
      const halcyxd::v1::GetIDPAttestationRequest& request) const override;
  // PostIDPAttestation throws ClientException code 1 "passed empty ISK"
  // before anything is sent when `isk` is empty.
  halcyxd::v1::PostIDPAttestationResponse PostIDPAttestation(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
      const std::string& isk, int64_t attestation_exp, bool show_email, bool show_name,
      const std::string& signed_attestation) const override;
  // PostEvent sends a copy of `request` whose access token is the client's.
  halcyxd::v1::PostEventResponse PostEvent(
      const std::shared_ptr<Context>& ctx,
      const halcyxd::v1::PostEventRequest& request) const override;

  // SetMaxAttempts replaces the attempt limit of 5, for tests of the loop's
  // bounds.
  void SetMaxAttempts(int32_t max_attempts) { max_attempts_ = max_attempts; }

 private:
  // doCurl performs one logical request and returns the body of its first
  // answer below 400.
  std::string doCurl(const std::shared_ptr<Context>& ctx, HTTPMethod method,
                     const std::string& address, EndpointBase base, EndpointVersion version,
                     const std::string& endpoint, const google::protobuf::MessageLite& arg) const;
  CurlyHTTPRequest makeCurlyRequest(const std::shared_ptr<Context>& ctx, HTTPMethod method,
                                    const std::string& address, EndpointBase base,
                                    EndpointVersion version, const std::string& endpoint,
                                    const google::protobuf::MessageLite& arg, bool retry) const;
  // normalizeEndpoint returns the path and query: prefix, "/" and the name,
  // "?arg=" + the argument + "&" (or "?" without one), "client_trace=" and
  // the context's trace, and "&retry=1" on a retry.
  std::string normalizeEndpoint(const std::shared_ptr<Context>& ctx, EndpointBase base,
                                EndpointVersion version, const std::string& endpoint,
                                const std::string& encoded_arg, bool retry) const;
  // device_auth_token returns the token over the request, or "" without a
  // device key.
  std::string device_auth_token(const std::shared_ptr<Context>& ctx, HTTPMethod method,
                                const std::string& path, const HTTPHeaders& headers,
                                const google::protobuf::MessageLite& arg) const;
  std::string simpleGet(const std::shared_ptr<Context>& ctx, EndpointBase base,
                        EndpointVersion version, const std::string& endpoint,
                        const google::protobuf::MessageLite& arg) const;
  std::string simplePost(const std::shared_ptr<Context>& ctx, EndpointBase base,
                         EndpointVersion version, const std::string& endpoint,
                         const google::protobuf::MessageLite& arg) const;
  // backOff waits `delay_ns` on the user's clock; throws
  // ContextCanceledException as soon as the context is cancelled.
  void backOff(const std::shared_ptr<Context>& ctx, int64_t delay_ns) const;

  ThreadSafeAddress address_;
  ThreadSafeAccessToken access_token_;
  const SemVer semver_;
  ICurly* const curly_;
  int32_t max_attempts_;
};

}  // namespace halcyx
