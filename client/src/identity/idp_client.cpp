/*
 * Talks to an identity provider through a proxy: it loads the provider's discovery document and
 * signing keys, sends or fetches identity snapshots, and verifies the tokens that come back.
 * LoadOpenIDConfiguration has to run first, then SetIDPSnapshotPath, because the snapshot calls
 * build their URL from both. Network traffic goes through doPrivateCurlyRequest, which does the
 * retrying. The verify calls share one immutable key set that is replaced whole under a lock, and
 * a token naming an unfamiliar key can trigger a rate-limited refetch of that set.
 */
#include "identity/idp_client.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "foundation/async_value.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/json.h"
#include "foundation/proto_bytes.h"
#include "identity/idp_requests.h"
#include "identity/json_web_key.h"
#include "identity/json_web_token.h"
#include "keyserver/device_auth_token.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

namespace {

constexpr int32_t kReason = 116;
// Fills the server-code argument of HTTPResponseException, since at that point only the HTTP
// status is known.
constexpr int32_t kNoServerCode = -1;

// Being noreturn, it can end a function that has a return type, as doPrivateCurlyRequest does
// after its loop. The defaults suit general failures; the snapshot upload passes its own code and
// reason.
[[noreturn]] void refuse(const std::string& operation, const std::string& text, int32_t code = 1,
                         int32_t reason = kReason) {
  throw ClientException(code, operation + ": " + text, reason);
}

// Clamps instead of letting the cast wrap: 502 stays 502, while 5000000000 becomes 2147483647.
int32_t statusForException(uint64_t status) {
  return static_cast<int32_t>(
      std::min<uint64_t>(status, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

// userinfoQuery names the claims the provider is asked to include.
std::string userinfoQuery(bool with_email, bool with_profile) {
  if (with_email && with_profile) return "userinfo=profile+email";
  if (with_email) return "userinfo=email";
  if (with_profile) return "userinfo=profile";
  // With neither claim wanted the parameter is still sent, with an empty value.
  return "userinfo=";
}

// describe names a request for log lines: method, scheme, host and path;
// the query is left out.
std::string describe(HTTPMethod method, const URL& url) {
  // The parts are read in their optional form, so a URL lacking one still gives a log line: a
  // missing scheme or host shows as "?", a missing path as nothing.
  const URLGetResult scheme = url.TryGetScheme();
  const URLGetResult host = url.TryGetHost();
  const URLGetResult path = url.TryGetPath();
  return std::string(method == HTTPMethod::GET ? "GET " : "POST ") +
         (scheme.value ? *scheme.value : std::string("?")) + "://" +
         (host.value ? *host.value : std::string("?")) + (path.value ? *path.value : std::string());
}

// The bound is inclusive: a body of exactly kMaxBodyBytes passes and one byte more throws. Callers
// run it before parsing, so an oversized body never reaches the JSON code.
void refuseOversized(const std::string& body) {
  if (body.size() > IdpClient::kMaxBodyBytes) {
    throw ClientException(1,
                          "answer of " + std::to_string(body.size()) +
                              " bytes is over the limit of " +
                              std::to_string(IdpClient::kMaxBodyBytes) + " bytes",
                          kReason);
  }
}

// httpsURL reads the required member `name` of the discovery document as an
// "https" URL.
URL httpsURL(const Json::Value& document, const char* name) {
  const std::string field = std::string("\"") + name + "\" field";
  URL url = URL::ParseWithErrMsg(json::getStringFromObject(document, name),
                                 "Failed to parse URL in " + field);
  // The document says where keys come from and where tokens go: nothing
  // may travel in the clear.
  if (url.GetScheme() != "https") {
    throw ClientException(1, "URL in " + field + " is not an https URL", kReason);
  }
  return url;
}

}  // namespace

IIdpClient::~IIdpClient() = default;

// The key set starts out empty rather than null, so KeyCount gives 0 and a look-up can walk the
// set before any configuration is loaded.
IdpClient::IdpClient(GlobalContext* gctx, ICurly& curly)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "IdpClient"),
      curly_(curly),
      attempt_limit_(5),
      keys_(std::make_shared<const KeySet>()) {}

IdpClient::~IdpClient() = default;

// --- requests ----------------------------------------------------------------------

CurlyResponse IdpClient::doPrivateCurlyRequest(const std::shared_ptr<Context>& ctx,
                                               HTTPMethod method, const URL& url,
                                               const HTTPHeaders& headers, std::string&& body,
                                               std::optional<uint64_t> expected_status,
                                               std::optional<int64_t> deadline_ns) const {
  // Sends one request with up to attempt_limit_ tries. A wanted answer returns at once; any other
  // status, a transport error or a time-out is retried after a delay that doubles. When tries or
  // time run out, the last failure is thrown: HTTPResponseException for a status, the original
  // exception for a transport failure.
  static const char kOperation[] = "doPrivateCurlyRequest";
  const IdpSettings settings = gctx_->GetIdpSettings();
  IClock* const clock = gctx_->GetClock();
  int64_t delay = idp_internal::FirstRetryDelay(settings.first_retry_delay_ns);
  const idp_internal::FillDeadline deadline(clock, deadline_ns);
  CurlyHTTPRequest request =
      method == HTTPMethod::GET
          ? CurlyHTTPRequest::Get(ctx, url.ToString(), headers)
          : CurlyHTTPRequest::Post(ctx, url.ToString(), headers, std::move(body));
  // A provider's answer far over the bound is refused by the transport while
  // it is still the host's text, before it is decoded or copied.
  request.SetMaxAnswerBodyBytes(kMaxBodyBytes);
  const std::string proxy = gctx_->GetIdpManager()->GetProxyAddress();
  const std::string target = url.GetHost() + ":" + url.GetPortOrDefault();
  // The token is made for the tunnel request, hence "CONNECT" and host:port instead of the real
  // method and URL. It is made once, so all attempts carry the same one.
  std::optional<std::string> token =
      make_device_auth_token(*this, gctx_, ctx, "CONNECT", target, HTTPHeaders(), nullptr);
  if (!token) refuse(kOperation, "cannot create device auth token");
  // Kept apart from the caller's headers: these are handed over with the proxy address, while
  // `headers` belongs to the request to the provider.
  HTTPHeaders tunnel_headers;
  std::string bearer = "Bearer " + *token;
  tunnel_headers.Set("Proxy-Authorization", bearer);
  // The wipes must follow Set, which still reads the bearer text.
  tarnik::wipe_string(&bearer);
  tarnik::wipe_string(&*token);
  // An empty proxy address ends the call before anything is sent, so the request does not fall
  // back to a direct connection.
  if (proxy.empty()) refuse(kOperation, "proxy address is not set in IdpManager");
  request.SetPrivacyMode(proxy, tunnel_headers);

  const std::string what = describe(method, url);
  for (int32_t attempt = 0; attempt < attempt_limit_; ++attempt) {
    // The transport refuses an id it has seen pending, and the provider
    // may have seen the first send: every resend is a request of its own.
    if (attempt > 0) request.ResetRequestID();
    // After the try block exactly one of these two is set; any other exception leaves the loop at
    // once and is not retried.
    std::optional<CurlyResponse> answer;
    std::exception_ptr transport_error;
    try {
      answer = curly_.Do(request)->waitForResolveAndGetWithTimeout(
          ctx, deadline.AttemptWait(settings.attempt_deadline_ns));
    } catch (const CurlError&) {
      // Cancellation is checked first because a cancelled call may surface as a transport error or
      // time-out, and must then end the call instead of starting another attempt.
      ctx->ThrowOnCanceled();
      transport_error = std::current_exception();
    } catch (const AsyncValueTimeoutError&) {
      ctx->ThrowOnCanceled();
      transport_error = std::current_exception();
    }
    // The deadline is tested with the coming delay included, so the loop fails now instead of
    // sleeping through a wait that leaves no time for another attempt.
    const bool last = attempt + 1 == attempt_limit_ || deadline.PassedAfter(delay);
    if (answer) {
      // With an expected status only that one will do: if 200 is expected, a 204 is retried.
      // Without one, anything below 400 is accepted, a 302 included.
      const bool wanted =
          expected_status ? answer->status == *expected_status : answer->status < 400;
      if (wanted) return std::move(*answer);
      HX_LOG(ctx, what + ": attempt " + std::to_string(attempt + 1) + " answered " +
                      std::to_string(answer->status));
      if (last) {
        throw HTTPResponseException(statusForException(answer->status), kNoServerCode,
                                    idp_internal::ErrorBodyExcerpt(answer->body));
      }
    } else {
      HX_LOG(ctx, what + ": attempt " + std::to_string(attempt + 1) + " failed in transport");
      if (last) std::rethrow_exception(transport_error);
    }
    WaitOrCancel(ctx, clock, delay);
    // If the first delay is 1 s, the waits are 1, 2, 4 and 8 s, and a fifth failure throws without
    // waiting. The multiplication saturates, so a huge configured delay cannot overflow.
    delay = SaturatingMul(delay, 2);
  }
  // attempt_limit_ is 5: the loop returns or throws.
  refuse(kOperation, "no attempt made");
}

// --- configuration -----------------------------------------------------------------

void IdpClient::LoadOpenIDConfiguration(const std::shared_ptr<Context>& ctx, const URL& base,
                                        std::optional<int64_t> deadline_ns) {
  // Works on a copy, because `base` is still needed unchanged for the issuer comparison and for
  // config_.
  URL discovery = base;
  throwOnURLError(discovery.SetPath(kDiscoveryPath));
  // Sent outside the try block, so a failed discovery request reaches the caller as it was thrown;
  // errors from the steps below, the key fetch included, are wrapped.
  const CurlyResponse answer = doPrivateCurlyRequest(ctx, HTTPMethod::GET, discovery, HTTPHeaders(),
                                                     std::string(), 200, deadline_ns);
  try {
    refuseOversized(answer.body);
    const Json::Value document = json::parseStringAsObject(answer.body);
    URL authorization = httpsURL(document, "authorization_endpoint");
    URL token = httpsURL(document, "token_endpoint");
    URL jwks = httpsURL(document, "jwks_uri");
    // A document served for one provider must not speak for another.
    const URL issuer = URL::ParseWithErrMsg(json::getStringFromObject(document, "issuer"),
                                            "Failed to parse URL in \"issuer\" field");
    if (issuer.ToString() != base.ToString()) {
      throw ClientException(1, "\"issuer\" field is not the provider's URL", kReason);
    }
    // The snapshot path starts out empty, so each load requires a new SetIDPSnapshotPath before
    // the snapshot calls work. `jwks` is copied, not moved, because the key fetch below still uses
    // it.
    config_ =
        OpenIDConfiguration{base, std::move(authorization), std::move(token), jwks, std::string()};
    // The fetch finishes before keys_mutex_ is taken, so threads reading the keys never wait for
    // the network.
    auto loaded = std::make_shared<const KeySet>(getJSONWebKeys(ctx, jwks, deadline_ns));
    std::lock_guard<std::mutex> lock(keys_mutex_);
    keys_ = std::move(loaded);
  } catch (const ContextCanceledException&) {
    // A cancelled load says nothing about the provider.
    throw;
  } catch (const std::exception& e) {
    // The cause stays attached as the nested exception, while the message also carries its text.
    std::throw_with_nested(ClientException(
        1, std::string("LoadOpenIDConfiguration: can't parse openid configuration: ") + e.what(),
        kReason));
  }
}

// Needs a loaded configuration, because the path is stored inside config_.
void IdpClient::SetIDPSnapshotPath(const std::string& path) {
  if (!config_) refuse("SetIDPSnapshotPath", "config field is not set");
  config_->snapshot_path = path;
}

std::vector<JSONWebKey> IdpClient::getJSONWebKeys(const std::shared_ptr<Context>& ctx,
                                                  const URL& url,
                                                  std::optional<int64_t> deadline_ns) const {
  // The request stays outside the try block, so HTTP failures and cancellation pass through
  // unwrapped; only an oversized or unparsable key set gets the "can't extract" message.
  const CurlyResponse answer = doPrivateCurlyRequest(ctx, HTTPMethod::GET, url, HTTPHeaders(),
                                                     std::string(), 200, deadline_ns);
  try {
    refuseOversized(answer.body);
    return JSONWebKey::LoadJWKSetFromJSON(answer.body);
  } catch (const std::exception& e) {
    std::throw_with_nested(ClientException(
        1, std::string("getJSONWebKeys: can't extract JSON web keys: ") + e.what(), kReason));
  }
}

size_t IdpClient::KeyCount() const { return keys()->size(); }

// Hands out shared ownership of an immutable set. A caller can go on using it without the lock
// while another thread installs a newer one; the old set lives until its last holder lets go.
std::shared_ptr<const IdpClient::KeySet> IdpClient::keys() const {
  std::lock_guard<std::mutex> lock(keys_mutex_);
  return keys_;
}

// --- snapshot and attestation --------------------------------------------------------

URL IdpClient::getSnapshotURL() const {
  // Both conditions depend on call order: the configuration must be loaded and the snapshot path
  // set afterwards. The path is applied to a copy of the base URL, so config_ is unchanged.
  if (!config_) refuse("getSnapshotURL", "config field is not set");
  if (config_->snapshot_path.empty()) refuse("getSnapshotURL", "snapshot URL is not set");
  URL url = config_->base_url;
  throwOnURLError(url.SetPath(config_->snapshot_path));
  return url;
}

namespace {

HTTPHeaders snapshotHeaders(const std::string& access_token) {
  HTTPHeaders headers;
  headers.Set("Content-Type", "application/json;charset=UTF-8");
  headers.Set("Accept", "application/idsnapshot+jwt;charset=UTF-8");
  std::string bearer = "Bearer " + access_token;
  headers.Set("Authorization", bearer);
  // Wiped only after Set has read it; the returned headers still carry the token.
  tarnik::wipe_string(&bearer);
  return headers;
}

}  // namespace

halcyxd::v1::IDPAttestation IdpClient::PutIdentitySnapshot(
    const std::shared_ptr<Context>& ctx, const std::string& access_token,
    const halcyxd::v1::IdentitySnapshot& snapshot, bool with_email, bool with_profile) const {
  return putIdentitySnapshotBytes(ctx, access_token, protoSerializeToString(snapshot), with_email,
                                  with_profile);
}

halcyxd::v1::IDPAttestation IdpClient::putIdentitySnapshotBytes(const std::shared_ptr<Context>& ctx,
                                                                const std::string& access_token,
                                                                const std::string& snapshot_bytes,
                                                                bool with_email,
                                                                bool with_profile) const {
  static const char kOperation[] = "putIdentitySnapshotBytes";
  URL url = getSnapshotURL();
  // Checked before any request is made. It uses the same code and reason as a provider refusal
  // below, so callers see both as one kind of failure.
  if (access_token.empty()) refuse(kOperation, "IDP access token is empty", 30002, 0);
  throwOnURLError(url.SetQuery(userinfoQuery(with_email, with_profile)));
  Json::Value document(Json::objectValue);
  // Serialized bytes need not be valid text, which a JSON string requires; hex makes them so at
  // twice the length, 3 bytes becoming 6 characters.
  document["identity_snapshot"] = hexEncode(snapshot_bytes);
  std::string body = Json::writeString(Json::StreamWriterBuilder(), document);
  CurlyResponse answer;
  try {
    answer = doPrivateCurlyRequest(ctx, HTTPMethod::POST, url, snapshotHeaders(access_token),
                                   std::move(body), 200);
  } catch (const HTTPResponseException& e) {
    // Only a refused HTTP status is translated to this code. Transport errors, time-outs and
    // cancellation keep their own types.
    refuse(kOperation, e.message(), 30002, 0);
  }
  halcyxd::v1::IDPAttestation attestation;
  // The whole body is taken as the token without being parsed; VerifyAttestation is where it gets
  // parsed and checked.
  attestation.set_jwt(std::move(answer.body));
  return attestation;
}

halcyxd::v1::IDPAttestation IdpClient::GetAttestation(const std::shared_ptr<Context>& ctx,
                                                      const std::string& access_token,
                                                      bool with_email, bool with_profile) const {
  URL url = getSnapshotURL();
  // Unlike the upload, this uses the default code and reason, and an HTTPResponseException from
  // the request passes through untranslated.
  if (access_token.empty()) refuse("GetAttestation", "IDP access token is empty");
  throwOnURLError(url.SetQuery(userinfoQuery(with_email, with_profile)));
  CurlyResponse answer = doPrivateCurlyRequest(ctx, HTTPMethod::GET, url,
                                               snapshotHeaders(access_token), std::string(), 200);
  halcyxd::v1::IDPAttestation attestation;
  attestation.set_jwt(std::move(answer.body));
  return attestation;
}

// --- verification --------------------------------------------------------------------

Json::Value IdpClient::VerifyAttestation(const std::shared_ptr<Context>& ctx,
                                         const halcyxd::v1::IDPAttestation& attestation) const {
  JSONWebToken token = JSONWebToken::LoadJWT(attestation.jwt());
  // The type is compared before any key look-up, so a token of another type cannot cause a key
  // fetch.
  if (token.Type() != kAttestationType) {
    refuse("VerifyAttestation",
           std::string("Unexpected \"typ\" field in JWT header. Type must be: \"") +
               kAttestationType + "\"");
  }
  return verifyWithKeys(ctx, std::move(token));
}

Json::Value IdpClient::VerifyIDToken(const std::shared_ptr<Context>& ctx,
                                     const std::string& id_token) const {
  return verifyWithKeys(ctx, JSONWebToken::LoadJWT(id_token));
}

Json::Value IdpClient::verifyWithKeys(const std::shared_ptr<Context>& ctx,
                                      JSONWebToken&& token) const {
  // The keys must be chosen before the token is moved into the verification, since keysForKid
  // reads its key ID and algorithm. Holding `kept` keeps that set alive even if another thread
  // swaps keys_ meanwhile.
  const std::shared_ptr<const KeySet> kept = keysForKid(ctx, token);
  JWTTimeRules rules;
  rules.leeway_seconds = gctx_->GetIdpSettings().token_time_leeway_seconds;
  return JSONWebKey::VerifyWithKeySet(*kept, std::move(token), gctx_->GetClock(), rules);
}

// Returns the set to verify with, which may still lack the token's key; the verification then
// decides. `kid` refers into `token`, which must outlive the call.
std::shared_ptr<const IdpClient::KeySet> IdpClient::keysForKid(const std::shared_ptr<Context>& ctx,
                                                               const JSONWebToken& token) const {
  const std::string& kid = token.KeyID();
  // A key of another type under the same "kid" could not verify the token,
  // so it does not count as the provider's key for it.
  const auto carries = [&kid, &token](const KeySet& set) {
    return std::any_of(set.begin(), set.end(), [&kid, &token](const JSONWebKey& key) {
      return key.KeyID() == kid && key.FitsAlgorithm(token.Algorithm());
    });
  };
  std::shared_ptr<const KeySet> kept = keys();
  // The common case ends here without touching refetch_mutex_, so tokens with a known key never
  // wait for a fetch. Without a key ID there is nothing to look for, and without config_ no URL to
  // fetch from.
  if (kid.empty() || carries(*kept) || !config_) return kept;

  // Held through the fetch, so threads missing a key queue up behind one request. keys_mutex_ is
  // taken while this is held; taking the two in the opposite order elsewhere could deadlock.
  std::lock_guard<std::mutex> refetching(refetch_mutex_);
  // Another thread may have fetched meanwhile.
  kept = keys();
  if (carries(*kept)) return kept;
  const int64_t now = gctx_->GetClock()->MonotonicTime();
  const int64_t interval = gctx_->GetIdpSettings().key_set_refetch_interval_ns;
  // Limits how often tokens with made-up key IDs can cause requests. With an interval of 60 s and
  // a fetch at 100 s, a miss at 130 s gets the kept set and one at 160 s fetches again.
  if (last_refetch_ns_ && now - *last_refetch_ns_ < interval) return kept;
  // Recorded before the fetch, so a failed attempt also uses up the interval and an unreachable
  // provider is not asked again for every token.
  last_refetch_ns_ = now;
  HX_LOG(ctx, "a token names a key the kept set lacks; fetching the key set again");
  try {
    auto fetched = std::make_shared<const KeySet>(getJSONWebKeys(ctx, config_->jwks_uri));
    std::lock_guard<std::mutex> lock(keys_mutex_);
    keys_ = fetched;
    return fetched;
  } catch (const ContextCanceledException&) {
    // Cancellation concerns this caller, so it is passed on; the other failures below fall back to
    // the kept set.
    throw;
  } catch (const InternalError& e) {
    // The kept keys stay; the token is judged by them. The error's text may
    // quote the provider's answer, so only its code is logged.
    HX_LOG(ctx, "key set fetch failed with code " + std::to_string(e.code()));
  } catch (const std::exception&) {
    HX_LOG(ctx, "key set fetch failed");
  }
  return kept;
}

}  // namespace halcyx
