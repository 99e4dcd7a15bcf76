/*
 * Plays an OpenID-style identity provider inside the test process, answering the client's HTTP
 * requests with discovery, key-set, token and snapshot-attestation documents. A request enters
 * through handle, which has checkPrivacy verify the tunnel and its signed device token, records
 * the request, and then answers from a scripted step if one is queued or from the built-in
 * endpoints otherwise. Keys, users, devices, scripts and overrides set by the test share mutex_
 * with the request path. That mutex is not recursive, so methods that lock it have to be called
 * with it released.
 */
#include "support/core/fake_identity_provider.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <stdexcept>
#include <utility>

#include "foundation/ascii.h"
#include "foundation/base64.h"
#include "foundation/hex.h"
#include "protocol/dizu/dizu.h"
#include "protocol/halcyxd/v1/types.pb.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace test {

namespace {

// Clock readings and token times are in nanoseconds; dividing by this gives the whole seconds that
// JWT time claims use.
constexpr int64_t kSecond = 1'000'000'000;
constexpr char kTunnelHeader[] = "proxy-authorization";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fake identity provider: " + what);
}

// An empty indentation makes jsoncpp write one line without padding. Members come out in key
// order, so equal values give equal bytes to sign.
std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// parseJson reads `text` with jsoncpp's strict settings; false when it is
// not JSON.
bool parseJson(const std::string& text, Json::Value* out) {
  // Strict mode refuses comments, duplicate keys, text after the value and a root that is neither
  // object nor array.
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

// Gives the 32 raw digest bytes, not hex, so that the result can be joined directly to another
// hash.
std::string sha256(const std::string& bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// tunnelTokenUser checks `token` as a device token for a tunnel to `target`
// and returns the device's public key and user, or false.
bool openTunnelToken(const std::string& token, const std::string& target, std::string* key,
                     std::string* uid, int64_t* time_ns) {
  // Only the signature and its binding to the target are decided here. Whether the key is a
  // registered device and the time is recent is left to checkPrivacy. The outputs are written on
  // success alone.
  halcyxd::v1::DeviceKeyAuthBundle bundle;
  // An exception while decoding and a false from ParseFromString both end as false, so a malformed
  // token becomes a refusal and does not throw out of the request handler.
  try {
    if (!bundle.ParseFromString(base64::decode_url_strict(token, false))) return false;
  } catch (const std::exception&) {
    return false;
  }
  // The signed statement is rebuilt with the target of the actual request, not one claimed by the
  // token. A token signed for "host:443" therefore gives another hash, and fails, when used for
  // "host:8443".
  halcyxd::v1::DeviceKeyAuthDIZU statement;
  statement.set_method("CONNECT");
  statement.set_path(target);
  *statement.mutable_time() = bundle.time();
  *statement.mutable_user_id() = bundle.user_id();
  const auto hash = dizu::DizuHash(statement);
  // The hashed label ties the signature to this one use of the device key. Being a fixed 32 bytes,
  // it also keeps the boundary to the statement hash unambiguous.
  const std::string signed_bytes = sha256(constants::kLabel2SharedClientSigDeviceKeyAuthBundle) +
                                   std::string(hash.begin(), hash.end());
  const std::string& pub = bundle.device_key().value();
  const std::string& sig = bundle.sig().value();
  // The key is a two-byte prefix followed by 32 Ed25519 bytes, hence 34 and the + 2 below. The
  // sizes must be checked first, because libsodium takes bare pointers and reads 32 key bytes and
  // 64 signature bytes regardless.
  if (pub.size() != 34 || pub[0] != 1 || pub[1] != 1 || sig.size() != 64) return false;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(),
                                  reinterpret_cast<const unsigned char*>(pub.data()) + 2) != 0) {
    return false;
  }
  *key = pub;
  *uid = bundle.user_id().value();
  *time_ns = bundle.time().unix_nanos();
  return true;
}

std::string hostPortOf(const std::string& url) {
  // "https://host[:port]/..." with no user part in what the client sends.
  const std::string scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::string();
  // With no path, query or fragment this is npos; the count below is then huge and substr clips it
  // to the end of the URL.
  const size_t end = url.find_first_of("/?#", scheme.size());
  const std::string authority = url.substr(scheme.size(), end - scheme.size());
  return authority.find(':') == std::string::npos ? authority + ":443" : authority;
}

}  // namespace

// --- ProviderKey -------------------------------------------------------------------

ProviderKey ProviderKey::Make(std::string kid, std::string alg, bool publish_alg) {
  // The key has to be made first, since the next line moves alg away.
  JoseSigningKey key = JoseSigningKey::ForAlg(alg);
  return ProviderKey(std::move(key), std::move(kid), std::move(alg), publish_alg);
}

Json::Value ProviderKey::Jwk() const {
  JwkMembers members;
  members.kid = kid_;
  members.use = "sig";
  // A key made with publish_alg false is listed without "alg", though Sign still names the
  // algorithm in its token headers.
  if (publish_alg_) members.alg = alg_;
  Json::Value jwk;
  if (!parseJson(key_.PublicJwk(members), &jwk)) fail("unreadable key JSON");
  return jwk;
}

// Fills in "alg" and "kid" only where the caller's header lacks them, so a test can put other
// values there; alg_ is still what SignCompact is given. An empty kid_ adds no "kid" at all.
std::string ProviderKey::Sign(Json::Value header, const Json::Value& payload) const {
  if (!header.isMember("alg")) header["alg"] = alg_;
  if (!kid_.empty() && !header.isMember("kid")) header["kid"] = kid_;
  return SignCompact(key_, alg_, compact(header), compact(payload));
}

// --- FakeIdentityProvider ------------------------------------------------------------

FakeIdentityProvider::Step FakeIdentityProvider::Step::Answer(uint64_t status, std::string body) {
  Step s;
  s.status = status;
  s.body = std::move(body);
  return s;
}

FakeIdentityProvider::Step FakeIdentityProvider::Step::TransportError(std::string text) {
  Step s;
  s.kind = Kind::kTransportError;
  s.error = std::move(text);
  return s;
}

FakeIdentityProvider::Step FakeIdentityProvider::Step::Drop() {
  Step s;
  s.kind = Kind::kDrop;
  return s;
}

// Tokens are signed with the first default key, "rsa-1", while both default keys are published, so
// the key set covers the signing key from the start. Tunnel tokens may be 300 seconds off the
// clock until SetMaxSkew changes that.
FakeIdentityProvider::FakeIdentityProvider(const IClock* clock, std::string expected_proxy,
                                           std::string domain)
    : clock_(clock),
      expected_proxy_(std::move(expected_proxy)),
      domain_(std::move(domain)),
      max_skew_ns_(300 * kSecond),
      signing_(DefaultKeys().front()),
      published_(DefaultKeys()) {}

const std::vector<ProviderKey>& FakeIdentityProvider::DefaultKeys() {
  // Made once: RSA key generation takes a while.
  static const std::vector<ProviderKey> keys = {ProviderKey::Make("rsa-1", "RS256"),
                                                ProviderKey::Make("ec-1", "ES256")};
  return keys;
}

void FakeIdentityProvider::Install(WebRoutes* routes) {
  routes->AddHttp(BaseURL() + "/", Backend());
}

// The backend captures this provider by pointer, so the provider must outlive whatever routes hold
// it.
HttpBackend FakeIdentityProvider::Backend() {
  return [this](const halcyx_web_service::HTTPRequest& request) { return handle(request); };
}

// The key is looked up byte for byte against the one in the tunnel token, so it must be given in
// the same 34-byte form, prefix included. Registering a key again replaces its user.
void FakeIdentityProvider::TrustDevice(const std::string& uid, const std::string& device_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[device_key] = uid;
}

void FakeIdentityProvider::SetMaxSkew(int64_t ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_skew_ns_ = ns;
}

void FakeIdentityProvider::AddUser(const std::string& access_token, User user) {
  std::lock_guard<std::mutex> lock(mutex_);
  users_[access_token] = std::move(user);
}

// Compared with the path after BaseURL(), leading slash included and query left out.
void FakeIdentityProvider::SetSnapshotPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_path_ = path;
}

// Leaves the signing key alone, so a test can withdraw or rotate published keys while tokens are
// still signed with the old one. It has no visible effect while a SetKeySetBody text is in force.
void FakeIdentityProvider::SetPublishedKeys(std::vector<ProviderKey> keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  published_ = std::move(keys);
}

void FakeIdentityProvider::SetSigningKey(ProviderKey key) {
  std::lock_guard<std::mutex> lock(mutex_);
  signing_ = std::move(key);
}

ProviderKey FakeIdentityProvider::SigningKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signing_;
}

std::vector<ProviderKey> FakeIdentityProvider::PublishedKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

// Takes no lock, and must stay that way: handle calls it while holding mutex_.
Json::Value FakeIdentityProvider::DefaultDiscovery() const {
  Json::Value doc(Json::objectValue);
  doc["issuer"] = BaseURL();
  doc["authorization_endpoint"] = BaseURL() + "/authorize";
  doc["token_endpoint"] = BaseURL() + "/token";
  doc["jwks_uri"] = BaseURL() + "/keys";
  return doc;
}

// Drops any raw body, which would otherwise win over the document. A null document brings back
// DefaultDiscovery.
void FakeIdentityProvider::SetDiscovery(const Json::Value& document) {
  std::lock_guard<std::mutex> lock(mutex_);
  discovery_ = document;
  discovery_body_.reset();
}

void FakeIdentityProvider::SetDiscoveryBody(std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  discovery_body_ = std::move(body);
}

// An empty body means no override and restores the generated key set. SetDiscoveryBody differs: an
// empty text there is served as it is.
void FakeIdentityProvider::SetKeySetBody(std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_set_body_ = std::move(body);
}

// Times are cut to whole seconds: a clock at 1,700,000,000.9 s gives iat 1700000000 and exp
// 1700003600, one hour later.
Json::Value FakeIdentityProvider::claimsBase() const {
  Json::Value claims(Json::objectValue);
  const int64_t now = clock_->UTCnow() / kSecond;
  claims["iss"] = BaseURL();
  claims["iat"] = Json::Int64(now);
  claims["exp"] = Json::Int64(now + 3600);
  return claims;
}

std::string FakeIdentityProvider::Attestation(const std::string& snapshot_hex,
                                              const Json::Value& claims) const {
  Json::Value payload = claimsBase();
  payload["identity_snapshot"] = snapshot_hex;
  // The caller's claims are applied last and so override the defaults, the snapshot included. A
  // null removes the claim: {"exp": null} yields a token without "exp".
  for (const auto& name : claims.getMemberNames()) {
    if (claims[name].isNull()) {
      payload.removeMember(name);
    } else {
      payload[name] = claims[name];
    }
  }
  Json::Value header(Json::objectValue);
  header["typ"] = "idsnapshot+jwt";
  std::lock_guard<std::mutex> lock(mutex_);
  return signing_.Sign(header, payload);
}

std::string FakeIdentityProvider::IdToken(const Json::Value& claims) const {
  Json::Value payload = claimsBase();
  // Unlike in Attestation, a null here is written into the token as a JSON null and does not
  // remove the claim.
  for (const auto& name : claims.getMemberNames()) payload[name] = claims[name];
  std::lock_guard<std::mutex> lock(mutex_);
  return signing_.Sign(Json::Value(Json::objectValue), payload);
}

// Steps are appended to those still waiting for the path, and each accepted request uses up one.
// After two steps, the third request gets the built-in answer again.
void FakeIdentityProvider::Script(const std::string& path, std::vector<Step> steps) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& queue = scripts_[path];
  for (auto& s : steps) queue.push_back(std::move(s));
}

std::vector<FakeIdentityProvider::Received> FakeIdentityProvider::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<FakeIdentityProvider::Received> FakeIdentityProvider::RequestsTo(
    const std::string& path) const {
  std::vector<Received> out;
  // Requests() returns a copy made under the lock, so the filtering needs no lock of its own.
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Refused requests count too, because handle records a request before it turns it away.
size_t FakeIdentityProvider::Hits(const std::string& path) const { return RequestsTo(path).size(); }

std::vector<std::string> FakeIdentityProvider::Violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

void FakeIdentityProvider::SetViolationReporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard<std::mutex> lock(mutex_);
  reporter_ = std::move(reporter);
}

// The reporter is copied out and run with the lock released, so it may call back into this
// provider, for instance to read Violations(). Without a reporter the violation fails the running
// test.
void FakeIdentityProvider::violate(const std::string& text) {
  std::function<void(const std::string&)> reporter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    violations_.push_back(text);
    reporter = reporter_;
  }
  if (reporter) {
    reporter(text);
  } else {
    ADD_FAILURE() << "identity provider: " << text;
  }
}

bool FakeIdentityProvider::checkPrivacy(const halcyx_web_service::HTTPRequest& request,
                                        Received* received, std::string* why) const {
  // Filled before the first check, so that the record of a refused request still shows which
  // tunnel it used.
  received->tunnel = request.additional_proxy_tunnel();
  received->tunnel_target = hostPortOf(request.url());
  if (!request.privacy_mode()) {
    *why = "privacy flag not set";
    return false;
  }
  if (request.additional_proxy_tunnel() != expected_proxy_) {
    *why = "tunnel is not the proxy";
    return false;
  }
  const auto& tunnel_headers = request.additional_proxy_tunnel_headers();
  if (tunnel_headers.size() != 1 || tunnel_headers.count(kTunnelHeader) == 0) {
    *why = "tunnel headers are not one proxy-authorization";
    return false;
  }
  const std::string& value = tunnel_headers.at(kTunnelHeader);
  const std::string bearer = "Bearer ";
  if (value.compare(0, bearer.size(), bearer) != 0) {
    *why = "proxy-authorization is not a bearer token";
    return false;
  }
  std::string key;
  std::string uid;
  int64_t time_ns = 0;
  // An empty target is ruled out first, so a URL that is not https never reaches the token check.
  if (received->tunnel_target.empty() ||
      !openTunnelToken(value.substr(bearer.size()), received->tunnel_target, &key, &uid,
                       &time_ns)) {
    *why = "tunnel token does not verify for " + received->tunnel_target;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto device = devices_.find(key);
  // A good signature proves only possession of the key; the user named in the token must also be
  // the one registered for that key.
  if (device == devices_.end() || device->second != uid) {
    *why = "tunnel token of an unknown device";
    return false;
  }
  // Tokens from the future are bounded like old ones, and the limit itself passes: with 300
  // seconds, a token exactly 300 seconds old or early is accepted and one 301 seconds off is not.
  const int64_t skew = clock_->UTCnow() - time_ns;
  if (skew > max_skew_ns_ || -skew > max_skew_ns_) {
    *why = "tunnel token out of time";
    return false;
  }
  return true;
}

Reply FakeIdentityProvider::keySet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!key_set_body_.empty()) return Reply::Ok(200, key_set_body_);
  Json::Value set(Json::objectValue);
  set["keys"] = Json::Value(Json::arrayValue);
  for (const auto& key : published_) set["keys"].append(key.Jwk());
  return Reply::Ok(200, compact(set));
}

Reply FakeIdentityProvider::snapshot(const Received& received) {
  const auto header = [&](const char* name) {
    const auto it = received.headers.find(name);
    return it == received.headers.end() ? std::string() : it->second;
  };
  const std::string bearer = "Bearer ";
  const std::string authorization = header("authorization");
  // The count of 3 makes the list exact: a request carrying any additional header is answered 400
  // even when these three are right.
  if (authorization.compare(0, bearer.size(), bearer) != 0 ||
      header("content-type") != "application/json;charset=UTF-8" ||
      header("accept") != "application/idsnapshot+jwt;charset=UTF-8" ||
      received.headers.size() != 3) {
    return Reply::Ok(400, "{\"error\":\"bad headers\"}");
  }
  const std::string token = authorization.substr(bearer.size());
  User user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = users_.find(token);
    if (it == users_.end()) return Reply::Ok(401, "{\"error\":\"unknown token\"}");
    user = it->second;
    // A GET returns the attestation last issued for this access token, unchanged, and 404 until
    // one has been issued. Any other method goes on to issue a new one.
    if (received.method == "GET") {
      const auto last = last_attestation_.find(token);
      if (last == last_attestation_.end()) return Reply::Ok(404, "{\"error\":\"none\"}");
      return Reply::Ok(200, last->second);
    }
  }
  Json::Value body;
  // The order matters: isObject comes before the member access, and the size is taken before
  // operator[], which adds a null member to the object when the name is missing.
  if (!parseJson(received.body, &body) || !body.isObject() || body.size() != 1 ||
      !body["identity_snapshot"].isString()) {
    return Reply::Ok(400, "{\"error\":\"bad body\"}");
  }
  Json::Value claims(Json::objectValue);
  const std::string& query = received.query;
  const std::string kPrefix = "userinfo=";
  if (query.compare(0, kPrefix.size(), kPrefix) != 0) {
    return Reply::Ok(400, "{\"error\":\"bad query\"}");
  }
  const std::string asked = query.substr(kPrefix.size());
  // The value is compared literally, without URL decoding, and "email+profile" in that order is
  // refused. "userinfo=" alone is valid and yields an attestation with neither email nor name.
  if (asked != "" && asked != "email" && asked != "profile" && asked != "profile+email") {
    return Reply::Ok(400, "{\"error\":\"bad query\"}");
  }
  if (asked.find("email") != std::string::npos) claims["email"] = user.email;
  if (asked.find("profile") != std::string::npos) claims["name"] = user.name;
  // Attestation locks mutex_ itself, which is why the user was copied out above and the lock is
  // taken again only to store the result.
  const std::string attestation = Attestation(body["identity_snapshot"].asString(), claims);
  std::lock_guard<std::mutex> lock(mutex_);
  last_attestation_[token] = attestation;
  return Reply::Ok(200, attestation);
}

Reply FakeIdentityProvider::handle(const halcyx_web_service::HTTPRequest& request) {
  Received received;
  received.method = request.method();
  received.url = request.url();
  received.req_id = request.req_id();
  received.body = request.payload();
  received.headers.insert(request.request_headers().begin(), request.request_headers().end());
  const std::string base = BaseURL();
  // The min keeps the position within the string, as substr throws when a URL is shorter than the
  // base. What follows the base is split at the first "?": "/keys?a=1" gives path "/keys" and
  // query "a=1".
  std::string rest = received.url.substr(std::min(received.url.size(), base.size()));
  const size_t q = rest.find('?');
  received.path = rest.substr(0, q);
  received.query = q == std::string::npos ? std::string() : rest.substr(q + 1);
  std::string why;
  // Runs before the lock below is taken, because checkPrivacy locks mutex_ for the device lookup.
  received.privacy_ok = checkPrivacy(request, &received, &why);
  std::optional<Step> step;
  std::string snapshot_path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(received);
    snapshot_path = snapshot_path_;
    // A refused request leaves the script untouched, so the queued steps still meet the requests
    // they were meant for.
    if (received.privacy_ok) {
      auto script = scripts_.find(received.path);
      if (script != scripts_.end() && !script->second.empty()) {
        step = std::move(script->second.front());
        script->second.pop_front();
      }
    }
  }
  // Handled after the locked block, since violate takes mutex_ again.
  if (!received.privacy_ok) {
    violate(received.method + " " + received.path + ": " + why);
    return Reply::Ok(407, "{\"error\":\"proxy authentication required\"}");
  }
  if (step) {
    switch (step->kind) {
      case Step::Kind::kAnswer:
        return Reply::Ok(step->status, step->body);
      case Step::Kind::kTransportError:
        return Reply::Error(step->error);
      case Step::Kind::kDrop:
        return Reply::Drop();
    }
  }
  if (received.path == "/.well-known/openid-configuration" && received.method == "GET") {
    std::lock_guard<std::mutex> lock(mutex_);
    if (discovery_body_) return Reply::Ok(200, *discovery_body_);
    return Reply::Ok(200, compact(discovery_.isNull() ? DefaultDiscovery() : discovery_));
  }
  if (received.path == "/keys" && received.method == "GET") return keySet();
  // The form sent is not examined here; a test that cares about it can read the body from
  // Requests().
  if (received.path == "/token" && received.method == "POST") {
    Json::Value answer(Json::objectValue);
    answer["id_token"] = IdToken();
    return Reply::Ok(200, compact(answer));
  }
  if (received.path == snapshot_path) return snapshot(received);
  return Reply::Ok(404, "{\"error\":\"not found\"}");
}

}  // namespace test
}  // namespace halcyx
