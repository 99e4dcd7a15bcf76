// The client of one identity provider: its discovery document and key set,
// the upload of the user's identity snapshot and the fetch of the provider's
// signed answer, and the checks of attestation and ID tokens against the
// provider's keys. Every request goes through the host's web service in
// privacy mode, tunnelled through the identity-provider manager's proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "core/global_context.h"
#include "core/user_services.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/url.h"
#include "host/curly.h"
#include "host/curly_request.h"
#include "protocol/halcyxd/v1/idp.pb.h"

namespace halcyx {

class JSONWebKey;
class JSONWebToken;

// IIdpClient is a provider's client as the identity-provider manager hands
// it out: made, loaded and then only read, by any number of worker threads.
class IIdpClient {
 public:
  virtual ~IIdpClient();
  virtual halcyxd::v1::IDPAttestation PutIdentitySnapshot(
      const std::shared_ptr<Context>& ctx, const std::string& access_token,
      const halcyxd::v1::IdentitySnapshot& snapshot, bool with_email, bool with_profile) const = 0;
  virtual halcyxd::v1::IDPAttestation GetAttestation(const std::shared_ptr<Context>& ctx,
                                                     const std::string& access_token,
                                                     bool with_email, bool with_profile) const = 0;
  virtual Json::Value VerifyAttestation(const std::shared_ptr<Context>& ctx,
                                        const halcyxd::v1::IDPAttestation& attestation) const = 0;
  virtual Json::Value VerifyIDToken(const std::shared_ptr<Context>& ctx,
                                    const std::string& id_token) const = 0;
};

// IdpClient talks to one provider. LoadOpenIDConfiguration and
// SetIDPSnapshotPath run while the manager makes the client, before anyone
// else sees it; afterwards the const operations may run on several worker
// threads at once. The kept key set is the only thing that changes later
// (see VerifyAttestation), under its own mutex.
//
// Requests (doPrivateCurlyRequest): each is sent at most 5 times; answers
// with another status than the expected one and transport failures (a
// CurlError, or no answer within the settings' attempt deadline, after
// which the transport withdraws the request) are tried again after 100,
// 200, 400 and 800 ms (the settings' first wait, doubled) on the user's
// clock, each resend with a fresh request id. The last failure is thrown: an
// HTTPResponseException whose text carries at most the first 256 bytes of
// the body, or the transport's error. A cancelled context ends the request
// with its cancellation. The privacy flag is set, the manager's proxy
// address is the request's tunnel, and the tunnel's "proxy-authorization"
// header is "Bearer " and a device authentication token for "CONNECT" to
// "<host>:<port>".
//
// Access tokens, device tokens and bodies reach no log line and no error
// text; an error text quotes at most the first 256 bytes of a body.
class IdpClient : public Contextified, public LabelingLogger, public IIdpClient {
 public:
  // OpenIDConfiguration is what a discovery document told: the URL it was
  // loaded for, the three URLs it named (each "https") and the snapshot
  // path set afterwards.
  struct OpenIDConfiguration {
    URL base_url;
    URL authorization_endpoint;
    URL token_endpoint;
    URL jwks_uri;
    std::string snapshot_path;
  };

  static constexpr const char* kDiscoveryPath = "/.well-known/openid-configuration";
  static constexpr const char* kAttestationType = "idsnapshot+jwt";
  // Bodies above this size are refused before they are parsed; answer texts
  // too long for such a body (Curly::MaxAnswerTextBytes) are refused by the
  // transport before they are decoded, with AnswerTooLargeError, which is
  // not retried.
  static constexpr size_t kMaxBodyBytes = size_t{1} << 20;

  // `curly` is not owned and must outlive the client.
  IdpClient(GlobalContext* gctx, ICurly& curly);
  ~IdpClient() override;
  IdpClient(const IdpClient&) = delete;
  IdpClient& operator=(const IdpClient&) = delete;

  // LoadOpenIDConfiguration fetches "<base>/.well-known/openid-configuration"
  // and then the key set it names. The document must be a JSON object whose
  // "authorization_endpoint", "token_endpoint" and "jwks_uri" are "https"
  // URLs and whose "issuer" is `base` (compared in the URL parser's normal
  // form, so a final "/" makes no difference). Failures of the discovery
  // request pass unchanged; any later failure but a cancellation throws
  // ClientException 1, reason 116, "LoadOpenIDConfiguration: can't parse
  // openid configuration: " and its what() text. A failure before the
  // document is accepted leaves the client as it was; one while fetching
  // the key set leaves the new configuration with the old keys. With
  // `deadline_ns` (the user's clock's monotonic time) both requests, every
  // attempt and wait included, end by it: an attempt waits at most until
  // then and none starts after it, its last failure then being thrown.
  void LoadOpenIDConfiguration(const std::shared_ptr<Context>& ctx, const URL& base,
                               std::optional<int64_t> deadline_ns = std::nullopt);
  // SetIDPSnapshotPath sets the path of the snapshot endpoint. Throws
  // ClientException 1, reason 116, "SetIDPSnapshotPath: config field is not
  // set" before a configuration was loaded.
  void SetIDPSnapshotPath(const std::string& path);

  // PutIdentitySnapshot POSTs {"identity_snapshot":"<hex of the snapshot>"}
  // to the snapshot URL with the query of the two flags ("userinfo=" and
  // "profile", "email" joined by "+") and returns the answer's body as the
  // attestation. An empty token throws ClientException 30002, reason 0,
  // "putIdentitySnapshotBytes: IDP access token is empty"; an error answer
  // ClientException 30002, reason 0, "putIdentitySnapshotBytes: " and the
  // HTTPResponseException's message.
  halcyxd::v1::IDPAttestation PutIdentitySnapshot(const std::shared_ptr<Context>& ctx,
                                                  const std::string& access_token,
                                                  const halcyxd::v1::IdentitySnapshot& snapshot,
                                                  bool with_email,
                                                  bool with_profile) const override;
  // GetAttestation GETs the same URL; an empty token throws ClientException
  // 1, reason 116, "GetAttestation: IDP access token is empty"; request
  // errors pass unchanged.
  halcyxd::v1::IDPAttestation GetAttestation(const std::shared_ptr<Context>& ctx,
                                             const std::string& access_token, bool with_email,
                                             bool with_profile) const override;
  // VerifyAttestation verifies the token in field 1, whose header "typ"
  // must be "idsnapshot+jwt", with the kept key set and the user's clock,
  // and returns its payload. VerifyIDToken does the same without the type
  // check.
  //
  // A token whose "kid" no kept key carries makes the client fetch the key
  // set again first (a provider may have rotated its keys), at most once per
  // the settings' refetch interval (a minute) for this client; a refetch
  // that fails leaves the kept keys, and the token is judged by them.
  Json::Value VerifyAttestation(const std::shared_ptr<Context>& ctx,
                                const halcyxd::v1::IDPAttestation& attestation) const override;
  Json::Value VerifyIDToken(const std::shared_ptr<Context>& ctx,
                            const std::string& id_token) const override;

  // For tests and the manager: the kept configuration and the number of
  // kept keys.
  const std::optional<OpenIDConfiguration>& Configuration() const { return config_; }
  size_t KeyCount() const;

 private:
  using KeySet = std::vector<JSONWebKey>;

  URL getSnapshotURL() const;
  halcyxd::v1::IDPAttestation putIdentitySnapshotBytes(const std::shared_ptr<Context>& ctx,
                                                       const std::string& access_token,
                                                       const std::string& snapshot_bytes,
                                                       bool with_email, bool with_profile) const;
  std::vector<JSONWebKey> getJSONWebKeys(const std::shared_ptr<Context>& ctx, const URL& url,
                                         std::optional<int64_t> deadline_ns = std::nullopt) const;
  CurlyResponse doPrivateCurlyRequest(const std::shared_ptr<Context>& ctx, HTTPMethod method,
                                      const URL& url, const HTTPHeaders& headers,
                                      std::string&& body, std::optional<uint64_t> expected_status,
                                      std::optional<int64_t> deadline_ns = std::nullopt) const;
  // verifyWithKeys verifies `token` with the kept keys and moves its
  // payload out.
  Json::Value verifyWithKeys(const std::shared_ptr<Context>& ctx, JSONWebToken&& token) const;
  // keysForKid returns the kept keys, fetched again first when the token's
  // "kid" is carried by none of the keys whose type fits its algorithm and
  // the refetch interval allows.
  std::shared_ptr<const KeySet> keysForKid(const std::shared_ptr<Context>& ctx,
                                           const JSONWebToken& token) const;
  std::shared_ptr<const KeySet> keys() const;

  ICurly& curly_;
  const int32_t attempt_limit_;
  std::optional<OpenIDConfiguration> config_;

  mutable std::mutex keys_mutex_;
  mutable std::shared_ptr<const KeySet> keys_;  // guarded by keys_mutex_; never null
  // Held while a refetch runs, so one runs at a time; before keys_mutex_.
  mutable std::mutex refetch_mutex_;
  mutable std::optional<int64_t> last_refetch_ns_;  // monotonic; guarded by refetch_mutex_
};

}  // namespace halcyx
