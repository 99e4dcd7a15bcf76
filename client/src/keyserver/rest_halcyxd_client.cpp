/*
 * Sends key-server requests over HTTP and turns the answers into typed results. An endpoint method
 * builds its message and calls simpleGet or simplePost, which read the current address and enter
 * doCurl. There makeCurlyRequest encodes the message and adds a device token where the version
 * calls for one, and the loop sends, waits and repeats until an answer, a final error or the last
 * attempt. Address and access token sit behind their own locks, so they can be updated while
 * requests run; a request already begun keeps the values it read.
 */
#include "keyserver/rest_halcyxd_client.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <optional>
#include <utility>

#include "foundation/async_value.h"
#include "foundation/base64.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "foundation/url.h"
#include "keyserver/device_auth_token.h"
#include "keyserver/error_answer.h"
#include "keyserver/key_server_address.h"
#include "protocol/device_key_api/device_key_api.h"
#include "protocol/event_posting/event_posting.h"
#include "protocol/idp/attestation_requests.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/phone_binding/phone_binding.h"
#include "protocol/request_auth/device_key_auth.h"
#include "protocol/server_keys_api/server_keys_api.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

namespace {

using EndpointBase = RESTHalcyxdClient::EndpointBase;
using EndpointVersion = RESTHalcyxdClient::EndpointVersion;

// Shared by GetAttestation and PostIDPAttestation; the HTTP method alone tells the two apart.
constexpr char kAttestationEndpoint[] = "attestation";

std::string versionText(EndpointVersion version) {
  switch (version) {
    case EndpointVersion::k1_0:
      return "1.0";
    case EndpointVersion::k1_2:
      return "1.2";
    case EndpointVersion::k2_0:
      return "2.0";
    case EndpointVersion::k3_0:
      return "3.0";
  }
  return "";
}

// The test server numbers its versions with whole numbers, so 1.2 has none and gives 0.
// normalizeEndpoint rejects 1.2 before it calls this, so 0 does not end up in a path for a known
// version.
int testServerNumber(EndpointVersion version) {
  switch (version) {
    case EndpointVersion::k1_0:
      return 1;
    case EndpointVersion::k2_0:
      return 2;
    case EndpointVersion::k3_0:
      return 3;
    case EndpointVersion::k1_2:
      break;
  }
  return 0;
}

// carriesAuthToken: the key server authenticates the device on the main
// server's versions above 1.0 and on every other base's 1.0.
bool carriesAuthToken(EndpointBase base, EndpointVersion version) {
  // On the main server the two attestation calls, made with 1.2, get the header, while the
  // endpoints called with 1.0 go without it.
  if (base == EndpointBase::kKeyserver) return version != EndpointVersion::k1_0;
  return version == EndpointVersion::k1_0;
}

const char* methodText(HTTPMethod method) {
  switch (method) {
    case HTTPMethod::GET:
      return "GET";
    case HTTPMethod::POST:
      return "POST";
  }
  throw InternalError(1, "developer error: unknown http method", error_reason::kNone);
}

// The comparison is made in 64 bits before the cast, so a huge status is capped instead of turning
// negative: 404 stays 404, 5000000000 becomes 2147483647.
int32_t statusForException(uint64_t status) {
  return static_cast<int32_t>(
      std::min<uint64_t>(status, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

// Only malformed bytes throw. An empty body is valid protobuf for a message without required
// fields and gives one with default values, so callers cannot take a returned message as proof
// that the server filled it.
template <typename Response>
Response parseAnswer(const std::string& body) {
  Response response;
  if (!response.ParseFromString(body)) throw ProtobufParseException(response.GetTypeName());
  return response;
}

}  // namespace

// --- ThreadSafeText ------------------------------------------------------------

ThreadSafeText::~ThreadSafeText() { tarnik::wipe_string(&text_); }

// The old text is moved out under the lock but wiped after it is released, so readers wait only
// for the swap. The argument is copied, and the caller still has to wipe its own.
ThreadSafeText& ThreadSafeText::operator=(const std::string& text) {
  std::string previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(text_);
    text_ = text;
  }
  tarnik::wipe_string(&previous);
  return *this;
}

// The copy is made while the lock is held; a returned reference could be read during an
// assignment. The caller owns the copy and must wipe it when it is a secret.
std::string ThreadSafeText::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

// --- RESTHalcyxdClient ---------------------------------------------------------

RESTHalcyxdClient::RESTHalcyxdClient(GlobalContext* gctx, const std::string& address,
                                     const std::string& access_token, ICurly* curly)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "RESTHalcyxdClient"),
      address_(address),
      access_token_(access_token),
      semver_(g_semversion),
      curly_(curly),
      max_attempts_(5) {}

RESTHalcyxdClient::~RESTHalcyxdClient() = default;

void RESTHalcyxdClient::UpdateAccessToken(const std::string& access_token) {
  access_token_ = access_token;
}

void RESTHalcyxdClient::UpdateAddress(const std::string& address) { address_ = address; }

std::string RESTHalcyxdClient::GetAccessToken() const { return access_token_.Get(); }

std::string RESTHalcyxdClient::GetAddress() const { return address_.Get(); }

bool RESTHalcyxdClient::IsDev() const {
  return IsDevAddress(GetAddress(), gctx_->GetKeyServerSettings());
}

uint32_t RESTHalcyxdClient::GetCloudID() const {
  return CloudIDOfAddress(GetAddress(), gctx_->GetKeyServerSettings());
}

// Builds the path and query that are both sent and signed. Version 1.2, endpoint "attestation",
// argument "CgE", trace "T" and retry give
// "/keyserver/1.2/attestation?arg=CgE&client_trace=T&retry=1"; with an empty argument the query
// starts at "client_trace". The argument is inserted as it stands, so it must already be fit for a
// URL.
std::string RESTHalcyxdClient::normalizeEndpoint(const std::shared_ptr<Context>& ctx,
                                                 EndpointBase base, EndpointVersion version,
                                                 const std::string& endpoint,
                                                 const std::string& encoded_arg, bool retry) const {
  std::string out;
  switch (base) {
    case EndpointBase::kKeyserver:
      out = "/keyserver/" + versionText(version);
      break;
    case EndpointBase::kTestServer:
      if (version == EndpointVersion::k1_2) {
        throw ClientException(1, "Invalid endpoint version 1.2 for testsrv request",
                              error_reason::kNone);
      }
      out = "/v" + std::to_string(testServerNumber(version));
      break;
    case EndpointBase::kVtt:
      out = "/vtt/" + versionText(version);
      break;
  }
  out += "/" + endpoint;
  out += encoded_arg.empty() ? "?" : "?arg=" + encoded_arg + "&";
  out += "client_trace=" + ctx->LogTrace();
  if (retry) out += "&retry=1";
  return out;
}

// Gives an empty text when the user has no device key, and the request then goes out without the
// header instead of failing. An argument that serialises to nothing adds no hash to the signed
// statement.
std::string RESTHalcyxdClient::device_auth_token(const std::shared_ptr<Context>&, HTTPMethod method,
                                                 const std::string& path,
                                                 const HTTPHeaders& headers,
                                                 const google::protobuf::MessageLite& arg) const {
  const std::string method_text = methodText(method);
  std::optional<std::string> token = deviceAuthToken(gctx_, method_text, path, headers, &arg,
                                                     request_auth::ArgumentHash::kWhenNotEmpty);
  return token ? std::move(*token) : std::string();
}

CurlyHTTPRequest RESTHalcyxdClient::makeCurlyRequest(const std::shared_ptr<Context>& ctx,
                                                     HTTPMethod method, const std::string& address,
                                                     EndpointBase base, EndpointVersion version,
                                                     const std::string& endpoint,
                                                     const google::protobuf::MessageLite& arg,
                                                     bool retry) const {
  // Arguments hold access tokens and key-wrapping keys: the plain bytes are
  // wiped once encoded.
  std::string serialized = protoSerializeToString(arg);
  std::string encoded = base64::encode_url(serialized);
  tarnik::wipe_string(&serialized);
  const bool in_query = method == HTTPMethod::GET;
  // The path must be complete before the token is made, because the token signs it. For GET that
  // includes the encoded argument, and on a repeat also "&retry=1".
  const std::string path =
      normalizeEndpoint(ctx, base, version, endpoint, in_query ? encoded : std::string(), retry);
  HTTPHeaders headers;
  if (carriesAuthToken(base, version)) {
    std::string token = device_auth_token(ctx, method, path, headers, arg);
    // Set only after signing: the token covers the headers as they were before it was added and so
    // never has to cover itself.
    if (!token.empty()) headers.Set(request_auth::kAuthHeaderName, token);
    tarnik::wipe_string(&token);
  }
  std::string body = in_query ? std::string() : "arg=" + encoded;
  tarnik::wipe_string(&encoded);
  switch (method) {
    case HTTPMethod::GET:
      // Address and path are simply joined and the path starts with "/", so an address that ends
      // in "/" would give a double slash.
      return CurlyHTTPRequest::Get(ctx, address + path, headers);
    case HTTPMethod::POST:
      return CurlyHTTPRequest::Post(ctx, address + path, headers, std::move(body));
  }
  throw InternalError(1, "developer error: unknown http method", error_reason::kNone);
}

void RESTHalcyxdClient::backOff(const std::shared_ptr<Context>& ctx, int64_t delay_ns) const {
  WaitOrCancel(ctx, gctx_->GetClock(), delay_ns);
}

std::string RESTHalcyxdClient::doCurl(const std::shared_ptr<Context>& ctx, HTTPMethod method,
                                      const std::string& address, EndpointBase base,
                                      EndpointVersion version, const std::string& endpoint,
                                      const google::protobuf::MessageLite& arg) const {
  // An address that is no URL would send the request who knows where.
  URL::ParseWithErrMsg(address, "doCurl");
  // One copy of the settings serves the whole call, so a change made meanwhile does not alter the
  // deadline between attempts.
  const KeyServerSettings settings = gctx_->GetKeyServerSettings();
  CurlyHTTPRequest request =
      makeCurlyRequest(ctx, method, address, base, version, endpoint, arg, /*retry=*/false);
  int64_t delay = settings.first_retry_delay_ns;
  if (max_attempts_ < 1) {
    throw ClientException(2, "doCurl: RESTHalcyxdClient::doCurl escaped loop", error_reason::kNone);
  }
  if (curly_ == nullptr) {
    throw InternalError(1, "doCurl: no web transport", error_reason::kNone);
  }
  // With 5 attempts the loop waits at most four times between them. The attempt deadline applies
  // to each attempt alone, so the whole call can last five deadlines plus the waits.
  for (int32_t attempt = 0; attempt < max_attempts_; ++attempt) {
    const bool last = attempt + 1 == max_attempts_;
    // The retry mark changes the path, and the first token was signed over the path without it, so
    // the request is built and signed anew. Attempts after this one send the same request again
    // under a new request ID and need no further build.
    if (attempt == 1) {
      request =
          makeCurlyRequest(ctx, method, address, base, version, endpoint, arg, /*retry=*/true);
    }
    CurlyResponse response;
    bool transport_failed = false;
    try {
      response =
          curly_->Do(request)->waitForResolveAndGetWithTimeout(ctx, settings.attempt_deadline_ns);
    } catch (const CurlError&) {
      // A canceled context ends the call even when attempts remain. The bare throw passes on the
      // transport's own exception, so the caller sees the real cause of the last failure.
      if (ctx->IsCanceled() || last) throw;
      transport_failed = true;
    } catch (const AsyncValueTimeoutError&) {
      // The transport has withdrawn the request; a late answer changes
      // nothing.
      if (ctx->IsCanceled() || last) throw;
      transport_failed = true;
    }
    if (transport_failed) {
      // The log names the endpoint and not the path, since the path of a GET carries the encoded
      // argument, which may hold an access token.
      HX_LOG(ctx, endpoint + ": attempt " + std::to_string(attempt + 1) + " failed in transport");
      request.ResetRequestID();
      backOff(ctx, delay);
      // The wait doubles after each failed attempt: a first delay d gives d, 2d, 4d and 8d,
      // together 15d over 5 attempts. The saturating product keeps a very large configured delay
      // from overflowing into a negative one.
      delay = SaturatingMul(delay, 2);
      continue;
    }
    // Every status below 400 counts as an answer, redirects included, and its body goes to the
    // caller's parser unjudged.
    if (response.status < 400) return std::move(response.body);

    const ServerError error = ReadServerError(response.body);
    HX_LOG(ctx, endpoint + ": attempt " + std::to_string(attempt + 1) + " answered " +
                    std::to_string(response.status) + ", server code " +
                    std::to_string(error.code));
    // Must come before the wait below, or an error that no repeat can cure would be tried again.
    // Code 15 leaves here with VakExpiredException on the first attempt; code -1, given when the
    // body named none, returns and the loop goes on.
    ThrowIfFinal(error);
    if (!last) {
      request.ResetRequestID();
      backOff(ctx, delay);
      delay = SaturatingMul(delay, 2);
    }
    if (last || response.status == 404) {
      // The exception keeps the HTTP status and the server's own code apart, because one status
      // can stand for many server codes.
      throw HTTPResponseException(statusForException(response.status), error.code, response.body);
    }
  }
  // The loop returns or throws on its last attempt.
  throw ClientException(2, "doCurl: RESTHalcyxdClient::doCurl escaped loop", error_reason::kNone);
}

std::string RESTHalcyxdClient::simpleGet(const std::shared_ptr<Context>& ctx, EndpointBase base,
                                         EndpointVersion version, const std::string& endpoint,
                                         const google::protobuf::MessageLite& arg) const {
  // The address is read once here, so the attempts of one call go to the same server even if
  // UpdateAddress runs in between.
  return doCurl(ctx, HTTPMethod::GET, GetAddress(), base, version, endpoint, arg);
}

// The loop may send a POST again after a timeout, although the server may have acted on the first
// one. An endpoint used through this method has to bear being repeated.
std::string RESTHalcyxdClient::simplePost(const std::shared_ptr<Context>& ctx, EndpointBase base,
                                          EndpointVersion version, const std::string& endpoint,
                                          const google::protobuf::MessageLite& arg) const {
  return doCurl(ctx, HTTPMethod::POST, GetAddress(), base, version, endpoint, arg);
}

// --- endpoints -------------------------------------------------------------------

namespace {

device_key_api::Device deviceOf(const GlobalContext& gctx) {
  return device_key_api::Device{gctx.GetUID(), gctx.GetHardwareID()};
}

}  // namespace

void RESTHalcyxdClient::RevokeDeviceKey(const std::shared_ptr<Context>& ctx,
                                        const tarnik::signing::PublicKey& device_key,
                                        const tarnik::signing::PublicKey& key_to_revoke,
                                        const tarnik::signing::DetachedSig& sig,
                                        int64_t client_time) const {
  // Comes first because the call blocks: it waits for the transport and, between attempts, for the
  // back-off delay.
  RequireWorkerThread(ctx, "RevokeDeviceKey", __LINE__);
  std::string token = GetAccessToken();
  const halcyxd::v1::RevokeDeviceKeyRequest request = device_key_api::MakeRevokeDeviceKeyRequest(
      deviceOf(*gctx_), client_time, device_key, key_to_revoke, sig, token);
  // The local copy is no longer needed once the request is built. The same steps, copy, build and
  // wipe, recur in the other methods that send the access token.
  tarnik::wipe_string(&token);
  // The answer's body is dropped: returning without an exception is the whole result.
  simplePost(ctx, EndpointBase::kKeyserver, EndpointVersion::k1_0,
             device_key_api::kRevokeDeviceKeyEndpoint, request);
}

void RESTHalcyxdClient::PostDeviceKey(const std::shared_ptr<Context>& ctx,
                                      const tarnik::signing::PublicKey& device_key,
                                      int64_t client_time, const tarnik::signing::DetachedSig& sig,
                                      const SecretKeySeedBase& kwk, bool is_ephemeral,
                                      bool is_anonymous) const {
  RequireWorkerThread(ctx, "PostDeviceKey", __LINE__);
  std::string token = GetAccessToken();
  const device_key_api::PostRequest request = device_key_api::MakePostDeviceKeyRequest(
      deviceOf(*gctx_), client_time, device_key, sig, kwk.Seed(), token,
      device_key_api::PostOptions{is_ephemeral, is_anonymous});
  tarnik::wipe_string(&token);
  // The message belongs to `request`, which therefore has to stay alive until the call returns.
  simplePost(ctx, EndpointBase::kKeyserver, EndpointVersion::k1_0,
             device_key_api::kPostDeviceKeyEndpoint, request.message());
}

SecretKeySeedBase RESTHalcyxdClient::GetKeyWrappingKey(const std::shared_ptr<Context>& ctx) const {
  RequireWorkerThread(ctx, "GetKeyWrappingKey", __LINE__);
  std::string token = GetAccessToken();
  const halcyxd::v1::GetKeyWrappingKeyRequest request =
      device_key_api::MakeGetKeyWrappingKeyRequest(deviceOf(*gctx_), token);
  tarnik::wipe_string(&token);
  std::string body = simpleGet(ctx, EndpointBase::kKeyserver, EndpointVersion::k1_0,
                               device_key_api::kGetKeyWrappingKeyEndpoint, request);
  try {
    // The body holds key material, so it is wiped on both ways out: here after the seed has been
    // built from it, and in the handler when parsing throws. The rethrow keeps the parser's
    // exception. The request itself stays outside the try, since a failed one leaves no body to
    // wipe.
    SecretKeySeedBase out(device_key_api::ParseKeyWrappingKey(body));
    tarnik::wipe_string(&body);
    return out;
  } catch (...) {
    tarnik::wipe_string(&body);
    throw;
  }
}

halcyxd::v1::ServerKeysResponse RESTHalcyxdClient::ServerKeys(
    const std::shared_ptr<Context>& ctx) const {
  // Needs no thread check of its own, because ServerKeysExt makes it before sending.
  return ServerKeysExt(ctx, server_keys_api::MakeServerKeysRequest());
}

halcyxd::v1::ServerKeysResponse RESTHalcyxdClient::ServerKeysExt(
    const std::shared_ptr<Context>& ctx, const halcyxd::v1::ServerKeysRequest& request) const {
  RequireWorkerThread(ctx, "ServerKeysExt", __LINE__);
  return server_keys_api::ParseServerKeysResponse(
      simpleGet(ctx, EndpointBase::kKeyserver, EndpointVersion::k1_0,
                server_keys_api::kServerKeysEndpoint, request));
}

halcyxd::v1::SignKeyForMeetingResponse RESTHalcyxdClient::SignKeyForMeeting(
    const std::shared_ptr<Context>& ctx, const halcyxd::v1::MeetingBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& sig, bool is_leader) const {
  RequireWorkerThread(ctx, "SignKeyForMeeting", __LINE__);
  // The version text sent along was stored when the client was constructed, so it does not follow
  // a later change of g_semversion.
  return meeting_binding::ParseSignKeyForMeetingResponse(
      simplePost(ctx, EndpointBase::kKeyserver, EndpointVersion::k1_0,
                 meeting_binding::kSignKeyForMeetingEndpoint,
                 meeting_binding::MakeSignKeyForMeetingRequest(request, sig, is_leader, semver_)));
}

halcyxd::v1::SignKeyForPhoneCallResponse RESTHalcyxdClient::SignKeyForPhoneCall(
    const std::shared_ptr<Context>& ctx, const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& sig, bool flag) const {
  RequireWorkerThread(ctx, "SignKeyForPhoneCall", __LINE__);
  return phone_binding::ParseSignKeyForPhoneCallResponse(
      simplePost(ctx, EndpointBase::kKeyserver, EndpointVersion::k1_0,
                 phone_binding::kSignKeyForPhoneCallEndpoint,
                 phone_binding::MakeSignKeyForPhoneCallRequest(request, sig, flag, semver_)));
}

halcyxd::v1::GetIDPAttestationResponse RESTHalcyxdClient::GetAttestation(
    const std::shared_ptr<Context>& ctx,
    const halcyxd::v1::GetIDPAttestationRequest& request) const {
  RequireWorkerThread(ctx, "GetAttestation", __LINE__);
  return parseAnswer<halcyxd::v1::GetIDPAttestationResponse>(simpleGet(
      ctx, EndpointBase::kKeyserver, EndpointVersion::k1_2, kAttestationEndpoint, request));
}

halcyxd::v1::PostIDPAttestationResponse RESTHalcyxdClient::PostIDPAttestation(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
    const std::string& isk, int64_t attestation_exp, bool show_email, bool show_name,
    const std::string& signed_attestation) const {
  RequireWorkerThread(ctx, "PostIDPAttestation", __LINE__);
  std::string token = GetAccessToken();
  // Of the participant only the member `u` enters the request; the rest is not sent.
  const halcyxd::v1::PostIDPAttestationRequest request = idp::MakePostIDPAttestationRequest(
      participant.u, isk, attestation_exp, show_email, show_name, token, signed_attestation);
  tarnik::wipe_string(&token);
  return parseAnswer<halcyxd::v1::PostIDPAttestationResponse>(simplePost(
      ctx, EndpointBase::kKeyserver, EndpointVersion::k1_2, kAttestationEndpoint, request));
}

halcyxd::v1::PostEventResponse RESTHalcyxdClient::PostEvent(
    const std::shared_ptr<Context>& ctx, const halcyxd::v1::PostEventRequest& request) const {
  RequireWorkerThread(ctx, "PostEvent", __LINE__);
  std::string token = GetAccessToken();
  // The token goes into a new message, so the caller's request is left as it was and can be posted
  // again with a newer token.
  const halcyxd::v1::PostEventRequest sent = event_posting::WithAccessToken(request, token);
  tarnik::wipe_string(&token);
  return event_posting::ParsePostEventResponse(simplePost(ctx, EndpointBase::kKeyserver,
                                                          EndpointVersion::k1_0,
                                                          event_posting::kPostEventEndpoint, sent));
}

}  // namespace halcyx
