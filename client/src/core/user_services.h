// The interfaces of the services a user's context holds: the key-server
// client, the verified server keys, the device-key poster, the identity-
// provider manager, the telemetry reporter and the performance
// instrumenter, and the settings by which the key server is reached. Their implementations live in
// the areas above this one, which need the context themselves; the context knows them only here.
#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/map.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "foundation/context.h"
#include "foundation/records.h"
#include "foundation/url.h"
#include "keys/secret_key_seed.h"
#include "keys/verifying_key.h"
#include "protocol/halcyxd/v1/events.pb.h"
#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "protocol/halcyxd/v1/halcyxd_idp.pb.h"
#include "protocol/server_keys_api/server_keys_api.h"
#include "protocol/types/cached_idp_attestation_types.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {

// KeyServerSettings are the values by which a user's key-server client,
// server keys and telemetry find and trust the key server. A default-made
// record holds this build's values; the host may give a user others. Texts
// are compared as given (domains and host names lower-cased). An empty
// text never widens trust: an empty trust anchor lets no chain verify, an
// empty name or domain matches nothing.
struct KeyServerSettings {
  // The one root certificate (PEM) a key-server chain must reach; the
  // system's trust store is never consulted.
  std::string trust_anchor_pem;
  // The host names of the key server's PKI certificates.
  std::string production_pki_name;
  std::string government_pki_name;
  std::string dev_keyserver_pki_name;
  std::string dev_pki_name;
  std::string government_dev_pki_name;
  // The development key server's host: an address on it accepts only
  // dev_keyserver_pki_name.
  std::string dev_keyserver_host;
  // The only certificate name accepted in test mode.
  std::string test_certificate_name;
  // The service domains: an address on the production or the government
  // domain is not a development server; one on the government or the
  // government development domain is in the government cloud.
  std::string production_domain;
  std::string government_domain;
  std::string government_dev_domain;
  // The wait before the second attempt of a key-server request; each later
  // wait doubles it.
  int64_t first_retry_delay_ns;
  // The longest wait for the answer to one attempt; the request is then
  // withdrawn and counts as a transport failure.
  int64_t attempt_deadline_ns;
  // How long telemetry's Stop goes on posting what is queued.
  int64_t telemetry_drain_deadline_ns;

  KeyServerSettings();
};

// IdpSettings are the values by which a user's identity-provider manager
// and clients judge what providers and DNS say. A default-made record holds
// this build's values; tests and the host may give a user others.
struct IdpSettings {
  // The cloud a DNS delegation record must name: a reverse-domain name of
  // four labels, lower-case.
  std::string commercial_cloud_identifier;
  // The public domain (two labels) of the hosted identity-provider vendor.
  std::string hosted_provider_domain;
  // How far a token's "exp" may lie behind the clock and its "iat" ahead,
  // in seconds.
  int64_t token_time_leeway_seconds;
  // The wait before the second attempt of a provider request or DNS
  // look-up; each later wait doubles it.
  int64_t first_retry_delay_ns;
  // The longest wait for the answer to one attempt; the request is then
  // withdrawn and counts as a transport failure.
  int64_t attempt_deadline_ns;
  // The shortest time between two fetches of a provider's key set made for
  // a token whose "kid" no kept key carries.
  int64_t key_set_refetch_interval_ns;
  // The longest a provider client's making (discovery and key set) or an
  // account domain's DNS look-up may take, all attempts and waits together;
  // threads that want the same domain wait for it meanwhile.
  int64_t fill_deadline_ns;
  // How long a DNS answer that names no delegation is believed: the domain
  // may publish its record a moment later.
  int64_t no_delegation_keep_ns;

  IdpSettings();
};

// IHalcyxdClient is a user's key-server client. The endpoint operations run
// on worker threads only and block until the key server has answered; their
// default bodies throw InternalError "IHalcyxdClient::<operation> not
// implemented".
class IHalcyxdClient {
 public:
  virtual ~IHalcyxdClient();
  // UpdateAccessToken replaces the token later requests authenticate with.
  virtual void UpdateAccessToken(const std::string& access_token) = 0;
  // UpdateAddress replaces the key server's address.
  virtual void UpdateAddress(const std::string& address) = 0;
  // IsDev is true when the client talks to a development key server.
  virtual bool IsDev() const = 0;
  virtual std::string GetAccessToken() const;
  // GetCloudID is 2 for the government cloud, 0 for the commercial one.
  virtual uint32_t GetCloudID() const;
  virtual std::string GetAddress() const;

  virtual void RevokeDeviceKey(const std::shared_ptr<Context>& ctx,
                               const tarnik::signing::PublicKey& device_key,
                               const tarnik::signing::PublicKey& key_to_revoke,
                               const tarnik::signing::DetachedSig& sig, int64_t client_time) const;
  virtual void PostDeviceKey(const std::shared_ptr<Context>& ctx,
                             const tarnik::signing::PublicKey& device_key, int64_t client_time,
                             const tarnik::signing::DetachedSig& sig, const SecretKeySeedBase& kwk,
                             bool is_ephemeral, bool is_anonymous) const;
  virtual SecretKeySeedBase GetKeyWrappingKey(const std::shared_ptr<Context>& ctx) const;
  virtual halcyxd::v1::ServerKeysResponse ServerKeys(const std::shared_ptr<Context>& ctx) const;
  virtual halcyxd::v1::SignKeyForMeetingResponse SignKeyForMeeting(
      const std::shared_ptr<Context>& ctx, const halcyxd::v1::MeetingBindingRequestDIZU& request,
      const tarnik::signing::DetachedSig& sig, bool is_leader) const;
  virtual halcyxd::v1::SignKeyForPhoneCallResponse SignKeyForPhoneCall(
      const std::shared_ptr<Context>& ctx, const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
      const tarnik::signing::DetachedSig& sig, bool flag) const;
  virtual halcyxd::v1::GetIDPAttestationResponse GetAttestation(
      const std::shared_ptr<Context>& ctx,
      const halcyxd::v1::GetIDPAttestationRequest& request) const;
  virtual halcyxd::v1::PostIDPAttestationResponse PostIDPAttestation(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
      const std::string& isk, int64_t attestation_exp, bool show_email, bool show_name,
      const std::string& signed_attestation) const;
  virtual halcyxd::v1::PostEventResponse PostEvent(
      const std::shared_ptr<Context>& ctx, const halcyxd::v1::PostEventRequest& request) const;
};

// The certificate chains of a key-server answer, by fingerprint.
using CertificateChainMap =
    google::protobuf::Map<std::string, halcyxd::v1::StapledX509CertificateChain>;

// IServerKeys holds the key server's verified signing keys. The default
// bodies throw InternalError "IServerKeys::<operation> not implemented".
class IServerKeys {
 public:
  virtual ~IServerKeys();
  // UpdateServerKeys (fetching) asks the key server for its keys and stores
  // them as the storing form does. Worker threads only.
  virtual void UpdateServerKeys(const std::shared_ptr<Context>& ctx);
  // UpdateServerKeys (storing) verifies `keys` and `server_key` (may be
  // null) against `chains` and keeps those that pass; `desc` names the
  // meeting in the failure report.
  virtual void UpdateServerKeys(
      const std::shared_ptr<Context>& ctx,
      const google::protobuf::RepeatedPtrField<halcyxd::v1::ServerKey>& keys,
      const halcyxd::v1::ServerKey* server_key, const CertificateChainMap& chains,
      const MeetingDesc& desc);
  // VerifyServerSignature returns when a stored key valid at `time_point`
  // verifies `sig` over hash_for(that key) under `label`; throws otherwise.
  // `hash_for` runs under the store's lock: it must not call back into it.
  virtual void VerifyServerSignature(const std::shared_ptr<Context>& ctx, const std::string& label,
                                     const server_keys_api::HashForKey& hash_for,
                                     const tarnik::signing::DetachedSig& sig, int64_t time_point);
  virtual bool HasServerKey(const tarnik::signing::PublicKey& key) const;
  virtual std::list<SigningKeyVerifyingOnlyWithLifespan> GetVerifiedServerSigningKeys() const;
};

// IDeviceKeyPoster loads, makes and posts the user's device key.
class IDeviceKeyPoster {
 public:
  virtual ~IDeviceKeyPoster();
  // EnsureDeviceKey leaves a device key in the user's context or throws.
  // Worker threads only.
  virtual void EnsureDeviceKey(const std::shared_ptr<Context>& ctx,
                               const InitUserPersistentAuthOptions& options) = 0;
  // RotateDeviceKey would replace the user's device key.
  virtual void RotateDeviceKey(const std::shared_ptr<Context>& ctx) = 0;
  // ClearDeviceKeyLocal forgets the device key on this device: its stored
  // record, its cached secret and the context's key.
  virtual void ClearDeviceKeyLocal(const std::shared_ptr<Context>& ctx) = 0;
  // ClearCache forgets the user's cached device secret and the context's key.
  virtual void ClearCache(const std::shared_ptr<Context>& ctx) = 0;
};

class IIdpClient;
struct UserForIdpVerification;

// IdentityAttestationData is what a verified identity-provider attestation
// says about its user: the "name", "email" and "iss" claims (empty when
// absent), the "iat" and "exp" claims in nanoseconds (iat 0 when absent) and
// the kind of identity provider.
struct IdentityAttestationData {
  std::string name;
  std::string email;
  std::string iss;
  int64_t iat = 0;
  int64_t exp = 0;
  std::string idp_type;
};

// IIdpManager is a user's identity-provider service: the provider's tokens,
// one provider client per provider domain, the user's own attestation and
// the checks of other users' attestations.
class IIdpManager {
 public:
  // PostDetails names what a posted own attestation was made for.
  struct PostDetails {
    std::string idp_domain;
    std::string adn;
  };

  virtual ~IIdpManager();
  // SetIdpAccessToken and SetIdpIDToken replace the stored token.
  virtual void SetIdpAccessToken(const std::string& token) = 0;
  virtual void SetIdpIDToken(const std::string& token) = 0;
  // HasIdpAccessToken is true when the stored access token is not empty.
  virtual bool HasIdpAccessToken() const = 0;
  // ObtainAndPostAttestationDeviceKeyOnly obtains the user's own attestation
  // for `self` and posts it; true on success, every failure is an exception.
  // `post_details`, when not null, receives what was posted.
  virtual bool ObtainAndPostAttestationDeviceKeyOnly(const std::shared_ptr<Context>& ctx,
                                                     const MeetingParticipant& self,
                                                     const std::string& isk, bool show_email,
                                                     bool show_name,
                                                     const CachedIDPAttestationTypes& cached_types,
                                                     std::optional<PostDetails>* post_details) = 0;
  // VerifyIAT returns what `user`'s attestation says once it verifies, or
  // throws at the first check that fails.
  virtual IdentityAttestationData VerifyIAT(const std::shared_ptr<Context>& ctx,
                                            const UserForIdpVerification& user) = 0;
  // MakeIDPClient makes a ready client for `idp_domain` or throws.
  virtual std::unique_ptr<IIdpClient> MakeIDPClient(const std::shared_ptr<Context>& ctx,
                                                    const FQDN& idp_domain) = 0;
  // GetProxyAddress returns the proxy address the provider requests go
  // through.
  virtual std::string GetProxyAddress() const = 0;
  // isValidDelegation is true when `adn` publishes a delegation of the pair
  // (`cloud_id`, `idp_domain`).
  virtual bool isValidDelegation(const std::shared_ptr<Context>& ctx, uint32_t cloud_id,
                                 const FQDN& adn, const FQDN& idp_domain) = 0;
};

// ITelemetry is the user's event reporter with its own thread. The Queue
// operations copy their arguments and return at once; they never block and
// never throw, and the caller never learns whether the event was posted.
// Their default bodies do nothing.
class ITelemetry {
 public:
  virtual ~ITelemetry();
  // Start starts the reporter's thread; Stop stops and joins it.
  virtual void Start(const std::shared_ptr<Context>& ctx) = 0;
  virtual void Stop(const std::shared_ptr<Context>& ctx) = 0;

  // QueueHeartbeatFailure: the own participant, the meeting id and the
  // failure reasons in order.
  virtual void QueueHeartbeatFailure(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                     const std::string& meeting_id,
                                     const std::vector<uint32_t>& reasons);
  // QueueLeaderChange: the new leader (may be empty), the own participant,
  // the meeting id.
  virtual void QueueLeaderChange(const std::shared_ptr<Context>& ctx,
                                 const MeetingUserID& new_leader, const MeetingUserID& own,
                                 const std::string& meeting_id);
  virtual void QueueLockMeeting(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                const std::string& meeting_id, bool locked);
  // QueueRejectParticipant: the own (rejecting) participant, the rejected
  // one, the meeting id.
  virtual void QueueRejectParticipant(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                      const MeetingUserID& rejected, const std::string& meeting_id);
  // QueueUnexpectedError: the own participant, the user and participant the
  // error concerns (either may be empty), the meeting id, the kind and the
  // caught exception.
  virtual void QueueUnexpectedError(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                    const UserID& associated_uid, const MeetingUserID& associated,
                                    const std::string& meeting_id,
                                    halcyxd::v1::UnexpectedErrrorTyp typ, std::exception_ptr error);
  // QueueGuestRetrySuccess: the user whose set-up succeeded as a guest
  // retry; the event names the context's own user, which the caller passes.
  virtual void QueueGuestRetrySuccess(const std::shared_ptr<Context>& ctx, const UserID& uid);
};

// IMeetingInstrumenter receives a meeting's board and value notices. Each
// hook returns a text the meeting discards.
class IMeetingInstrumenter {
 public:
  virtual ~IMeetingInstrumenter();
  // OnMessage: a board post (is_value false) or a value change (true) of
  // `byte_count` bytes under `name`.
  virtual std::string OnMessage(const MeetingDesc& desc, const std::string& name,
                                uint64_t byte_count, bool is_value) = 0;
  virtual std::string OnValueChanged(const MeetingDesc& desc, const std::string& key,
                                     uint64_t value_length) = 0;
  virtual std::string OnValueDeleted(const MeetingDesc& desc, const std::string& key) = 0;
  virtual std::string Summary() = 0;
};

// INetInstrumenter would receive the network notices; nothing calls it.
class INetInstrumenter {
 public:
  virtual ~INetInstrumenter();
};

// DummyMeetingInstrumenter records nothing; every hook returns "dummy log".
class DummyMeetingInstrumenter : public IMeetingInstrumenter {
 public:
  std::string OnMessage(const MeetingDesc& desc, const std::string& name, uint64_t byte_count,
                        bool is_value) override;
  std::string OnValueChanged(const MeetingDesc& desc, const std::string& key,
                             uint64_t value_length) override;
  std::string OnValueDeleted(const MeetingDesc& desc, const std::string& key) override;
  std::string Summary() override;
};

class DummyNetInstrumenter : public INetInstrumenter {};

// PerformanceInstrumenter holds a meeting and a network instrumenter; the
// default one holds the dummies.
class PerformanceInstrumenter {
 public:
  PerformanceInstrumenter();
  PerformanceInstrumenter(std::unique_ptr<IMeetingInstrumenter> meeting,
                          std::unique_ptr<INetInstrumenter> net);
  virtual ~PerformanceInstrumenter();

  IMeetingInstrumenter* GetMeetingInstrumenter() const { return meeting_.get(); }
  INetInstrumenter* GetNetInstrumenter() const { return net_.get(); }

 private:
  std::unique_ptr<IMeetingInstrumenter> meeting_;
  std::unique_ptr<INetInstrumenter> net_;
};

}  // namespace halcyx
