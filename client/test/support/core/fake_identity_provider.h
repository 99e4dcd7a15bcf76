// An identity provider for tests: a back end of the test host's web service
// with a discovery document, a key set of keys made in the test, a snapshot
// endpoint and an ID-token endpoint whose answers are tokens signed in the
// test. It checks with code of its own that every request came through the
// privacy proxy with a device token, and records what it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "foundation/clock.h"
#include "protocol/client/halcyx-web-service.pb.h"
#include "support/core/fake_web_service.h"
#include "support/tarnik/jose_signer.h"

namespace halcyx {
namespace test {

// ProviderKey is one signing key of the fake provider, made with libcrypto
// in the test (RSA of 2048 bits for "RS*" and "PS*", EC on the algorithm's
// curve for "ES*"), with the identifier and algorithm it is published
// under. Copies share the key.
class ProviderKey {
 public:
  // Make generates a key for `alg` ("RS256" ... "ES512"); `publish_alg`
  // puts the algorithm in the key's JSON as well.
  static ProviderKey Make(std::string kid, std::string alg, bool publish_alg = true);

  const std::string& Kid() const { return kid_; }
  const std::string& Alg() const { return alg_; }
  // Key is the key itself, for a check with libcrypto of the fake's own.
  const JoseSigningKey& Key() const { return key_; }
  // Jwk is the public key as the key set carries it ("kid" left out when
  // empty).
  Json::Value Jwk() const;
  // Sign is the compact token of `header` (with "alg" and, when the key has
  // one, "kid" added unless present) and `payload`.
  std::string Sign(Json::Value header, const Json::Value& payload) const;

 private:
  ProviderKey(JoseSigningKey key, std::string kid, std::string alg, bool publish_alg)
      : key_(std::move(key)),
        kid_(std::move(kid)),
        alg_(std::move(alg)),
        publish_alg_(publish_alg) {}

  JoseSigningKey key_;
  std::string kid_;
  std::string alg_;
  bool publish_alg_ = true;
};

// FakeIdentityProvider answers requests under "https://<domain>/":
//
// - Privacy (every request): the privacy flag set, the tunnel the expected
//   proxy address, and the tunnel header "proxy-authorization" equal to
//   "Bearer " and a device token whose statement ("CONNECT", "<host>:<port>"
//   of the request's URL, no headers, no argument hash, the bundle's time and
//   user) verifies with libsodium under a device key given to TrustDevice,
//   within MaxSkew of the fake's clock. A request that fails is refused with
//   407 and reported as a violation (by default the running test fails).
// - GET /.well-known/openid-configuration: the discovery document, by
//   default {"issuer": "https://<domain>", "authorization_endpoint",
//   "token_endpoint", "jwks_uri": "https://<domain>/authorize", "/token",
//   "/keys"}.
// - GET /keys: {"keys": [...]} of the published keys.
// - POST <snapshot path>?userinfo=...: headers "content-type"
//   "application/json;charset=UTF-8", "accept"
//   "application/idsnapshot+jwt;charset=UTF-8" and "authorization" "Bearer
//   <access token of AddUser>"; the body {"identity_snapshot": "<hex>"}.
//   Answered 200 with a token of type "idsnapshot+jwt" signed by the
//   signing key: "iss", "iat" (now), "exp" (now + 1 h), "identity_snapshot",
//   and "email" and "name" of the user as the query asks. GET of the same
//   path answers the last token made for that access token (404 before).
//   A bad header or body is answered 400, an unknown token 401.
// - POST /token: {"id_token": <token signed without "typ">}.
// - Scripts: a request to a path with a script takes the script's next step
//   instead of the normal answer, after the privacy check.
//
// Thread-safe; the back end runs on the library thread that made the
// request.
class FakeIdentityProvider {
 public:
  static constexpr const char* kDefaultDomain = "idp.example.test";
  static constexpr const char* kDefaultSnapshotPath = "/idsnapshot";

  // Step is one scripted answer.
  struct Step {
    enum class Kind { kAnswer, kTransportError, kDrop };
    Kind kind = Kind::kAnswer;
    uint64_t status = 200;
    std::string body;
    std::string error;

    static Step Answer(uint64_t status, std::string body = std::string());
    static Step TransportError(std::string text);
    static Step Drop();
  };

  // Received is one request as the fake read it.
  struct Received {
    std::string method;
    std::string url;
    std::string path;   // without the query
    std::string query;  // without "?"
    std::map<std::string, std::string> headers;
    std::string body;
    std::string req_id;
    bool privacy_ok = false;
    std::string tunnel;
    std::string tunnel_target;  // the "<host>:<port>" the token was checked for
  };

  // User is what the provider knows of one access token.
  struct User {
    std::string email;
    std::string name;
  };

  // `clock` (not owned) gives "iat" and judges device-token times.
  FakeIdentityProvider(const IClock* clock, std::string expected_proxy,
                       std::string domain = kDefaultDomain);

  const std::string& Domain() const { return domain_; }
  // BaseURL is "https://<domain>".
  std::string BaseURL() const { return "https://" + domain_; }
  void Install(WebRoutes* routes);
  HttpBackend Backend();

  // TrustDevice accepts tunnel tokens of `uid` signed by the device key
  // whose 34-byte tagged public key is `device_key`.
  void TrustDevice(const std::string& uid, const std::string& device_key);
  void SetMaxSkew(int64_t ns);
  void AddUser(const std::string& access_token, User user);
  void SetSnapshotPath(const std::string& path);

  // Keys: the published set and the key that signs answers. By default
  // (DefaultKeys, made once per process) one RSA key "rsa-1" (RS256) signs;
  // a P-256 key "ec-1" (ES256) is published beside it.
  static const std::vector<ProviderKey>& DefaultKeys();
  void SetPublishedKeys(std::vector<ProviderKey> keys);
  void SetSigningKey(ProviderKey key);
  ProviderKey SigningKey() const;
  std::vector<ProviderKey> PublishedKeys() const;

  // SetDiscovery replaces the document (null Json: the default again);
  // SetDiscoveryBody answers `body` as it is. SetKeySetBody likewise for
  // the key set (empty: built from the published keys).
  void SetDiscovery(const Json::Value& document);
  void SetDiscoveryBody(std::string body);
  Json::Value DefaultDiscovery() const;
  void SetKeySetBody(std::string body);

  // Attestation makes the token the snapshot endpoint would answer for
  // `snapshot_hex` with `claims` added over the usual ones (a null claim
  // leaves that member out); IdToken one without "typ".
  std::string Attestation(const std::string& snapshot_hex, const Json::Value& claims = {}) const;
  std::string IdToken(const Json::Value& claims = {}) const;

  void Script(const std::string& path, std::vector<Step> steps);

  std::vector<Received> Requests() const;
  std::vector<Received> RequestsTo(const std::string& path) const;
  size_t Hits(const std::string& path) const;

  std::vector<std::string> Violations() const;
  void SetViolationReporter(std::function<void(const std::string&)> reporter);

 private:
  Reply handle(const halcyx_web_service::HTTPRequest& request);
  // checkPrivacy fills `why` when the request did not come through the
  // proxy with a good device token.
  bool checkPrivacy(const halcyx_web_service::HTTPRequest& request, Received* received,
                    std::string* why) const;
  Reply snapshot(const Received& received);
  Reply keySet() const;
  Json::Value claimsBase() const;
  void violate(const std::string& text);

  const IClock* clock_;
  const std::string expected_proxy_;
  const std::string domain_;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> devices_;           // public key -> uid; guarded by mutex_
  int64_t max_skew_ns_;                                  // guarded by mutex_
  std::map<std::string, User> users_;                    // by access token; guarded by mutex_
  std::map<std::string, std::string> last_attestation_;  // by access token; guarded by mutex_
  std::string snapshot_path_ = kDefaultSnapshotPath;     // guarded by mutex_
  ProviderKey signing_;                                  // guarded by mutex_
  std::vector<ProviderKey> published_;                   // guarded by mutex_
  Json::Value discovery_;                                // guarded by mutex_; null: default
  std::optional<std::string> discovery_body_;            // guarded by mutex_
  std::string key_set_body_;                             // guarded by mutex_
  std::map<std::string, std::deque<Step>> scripts_;      // guarded by mutex_
  std::vector<Received> requests_;                       // guarded by mutex_
  std::vector<std::string> violations_;                  // guarded by mutex_
  std::function<void(const std::string&)> reporter_;     // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
