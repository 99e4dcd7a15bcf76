/*
 * Fills the settings records with the build's values and gives the service interfaces their
 * fallback behaviour. A concrete service overrides what it supports, and a call to anything else
 * lands here. For the key-server client and the server keys that call throws, because their
 * callers act on the result; for telemetry it does nothing, because no caller waits for an
 * outcome. The instrumenter holder owns two hook objects, and its default constructor installs
 * ones that record nothing, so callers can invoke the hooks without first checking for null.
 */
#include "core/user_services.h"

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "keyserver_build_settings.h"

namespace halcyx {

namespace {

// The public root certificate the key server's PKI reaches: an
// elliptic-curve root valid until 2040.
const char kBuiltInTrustAnchorPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICGzCCAaGgAwIBAgIQQdKd0XLq7qeAwSxs6S+HUjAKBggqhkjOPQQDAzBPMQsw\n"
    "CQYDVQQGEwJVUzEpMCcGA1UEChMgSW50ZXJuZXQgU2VjdXJpdHkgUmVzZWFyY2gg\n"
    "R3JvdXAxFTATBgNVBAMTDElTUkcgUm9vdCBYMjAeFw0yMDA5MDQwMDAwMDBaFw00\n"
    "MDA5MTcxNjAwMDBaME8xCzAJBgNVBAYTAlVTMSkwJwYDVQQKEyBJbnRlcm5ldCBT\n"
    "ZWN1cml0eSBSZXNlYXJjaCBHcm91cDEVMBMGA1UEAxMMSVNSRyBSb290IFgyMHYw\n"
    "EAYHKoZIzj0CAQYFK4EEACIDYgAEzZvVn4CDCuwJSvMWSj5cz3es3mcFDR0HttwW\n"
    "+1qLFNvicWDEukWVEYmO6gbf9yoWHKS5xcUy4APgHoIYOIvXRdgKam7mAHf7AlF9\n"
    "ItgKbppbd9/w+kHsOdx1ymgHDB/qo0IwQDAOBgNVHQ8BAf8EBAMCAQYwDwYDVR0T\n"
    "AQH/BAUwAwEB/zAdBgNVHQ4EFgQUfEKWrt5LSDv6kviejM9ti6lyN5UwCgYIKoZI\n"
    "zj0EAwMDaAAwZQIwe3lORlCEwkSHRhtFcP9Ymd70/aTSVaYgLXTWNLxBo1BfASdW\n"
    "tL4ndQavEi51mI38AjEAi/V3bNTIZargCyzuFJ0nN6T5U6VR5CmD1/iQMVtCnwr1\n"
    "/q4AaOeMSQ+2b1tbFfLn\n"
    "-----END CERTIFICATE-----\n";

// A build for another key server may name its own root, production PKI
// name and production domain (the HALCYX_KEYSERVER_* cache variables); an
// empty one keeps the built-in value.
std::string buildValue(const char* configured, const char* built_in) {
  // Only the first character is tested, so `configured` must be non-null and even a single space
  // counts as set. With "" and "vexo.net" the result is "vexo.net"; with "a.example" it is
  // "a.example".
  return configured[0] != '\0' ? std::string(configured) : std::string(built_in);
}

// [[noreturn]] lets the bodies below that owe a value end in this call without a return statement,
// so every path here must throw. The first operand is wrapped in std::string because two character
// pointers cannot be added.
[[noreturn]] void notImplemented(const char* interface_name, const char* operation) {
  throw InternalError(1, std::string(interface_name) + "::" + operation + " not implemented",
                      error_reason::kNone);
}

}  // namespace

// The root, the production PKI name and the production domain are replaced independently: a build
// that sets only the domain keeps the built-in root and PKI name, so the three must be chosen to
// match. The government and development names are fixed. Times are held in nanoseconds, so 30 s is
// 30,000,000,000, which needs 64 bits. With a first delay of 100 ms the doubling waits run 100,
// 200, 400 ms.
KeyServerSettings::KeyServerSettings()
    : trust_anchor_pem(
          buildValue(build_settings::kKeyServerTrustAnchorPem, kBuiltInTrustAnchorPem)),
      production_pki_name(buildValue(build_settings::kKeyServerPkiName, "pki.vexo.net")),
      government_pki_name("pki.vexogov.net"),
      dev_keyserver_pki_name("keyserver-pki.vexodev.net"),
      dev_pki_name("pki.vexodev.net"),
      government_dev_pki_name("pki.vexogovdev.net"),
      dev_keyserver_host("keyserver.vexodev.net"),
      test_certificate_name("keyserver.test.vexodev.net"),
      production_domain(buildValue(build_settings::kKeyServerDomain, "vexo.net")),
      government_domain("vexogov.net"),
      government_dev_domain("vexogovdev.net"),
      first_retry_delay_ns(MillisToNanos(100)),
      attempt_deadline_ns(SecondsToNanos(30)),
      telemetry_drain_deadline_ns(SecondsToNanos(2)) {}

// No build setting reaches these values. The leeway stays in plain seconds, 86,400 being 24 hours,
// while the other durations are nanoseconds. The limits interact: two attempts of the full 30 s
// plus the 100 ms wait between them come to 60.1 s, already past the 60 s fill limit, so raising
// the attempt limit alone leaves less room for a retry.
IdpSettings::IdpSettings()
    : commercial_cloud_identifier("net.vexo.id.commercial"),
      hosted_provider_domain("vexoidp.net"),
      token_time_leeway_seconds(86'400),
      first_retry_delay_ns(MillisToNanos(100)),
      attempt_deadline_ns(SecondsToNanos(30)),
      key_set_refetch_interval_ns(SecondsToNanos(60)),
      fill_deadline_ns(SecondsToNanos(60)),
      no_delegation_keep_ns(SecondsToNanos(300)) {}

IHalcyxdClient::~IHalcyxdClient() = default;

// An implementation that leaves this out still compiles and fails only when called, unlike the
// pure virtual operations, which the compiler insists on. A derived version that drops the const
// does not override this one, and calls through the interface then end here; marking it `override`
// exposes the mismatch.
std::string IHalcyxdClient::GetAccessToken() const {
  notImplemented("IHalcyxdClient", "GetAccessToken");
}
uint32_t IHalcyxdClient::GetCloudID() const { notImplemented("IHalcyxdClient", "GetCloudID"); }
std::string IHalcyxdClient::GetAddress() const { notImplemented("IHalcyxdClient", "GetAddress"); }
// A void operation reports success by returning, so an empty body would let a caller believe the
// key had been revoked.
void IHalcyxdClient::RevokeDeviceKey(const std::shared_ptr<Context>&,
                                     const tarnik::signing::PublicKey&,
                                     const tarnik::signing::PublicKey&,
                                     const tarnik::signing::DetachedSig&, int64_t) const {
  notImplemented("IHalcyxdClient", "RevokeDeviceKey");
}
void IHalcyxdClient::PostDeviceKey(const std::shared_ptr<Context>&,
                                   const tarnik::signing::PublicKey&, int64_t,
                                   const tarnik::signing::DetachedSig&, const SecretKeySeedBase&,
                                   bool, bool) const {
  notImplemented("IHalcyxdClient", "PostDeviceKey");
}
// Throwing avoids handing back a seed that a caller could go on to wrap keys with.
SecretKeySeedBase IHalcyxdClient::GetKeyWrappingKey(const std::shared_ptr<Context>&) const {
  notImplemented("IHalcyxdClient", "GetKeyWrappingKey");
}
// An empty response message would be indistinguishable from a real answer with no keys in it,
// hence the exception.
halcyxd::v1::ServerKeysResponse IHalcyxdClient::ServerKeys(const std::shared_ptr<Context>&) const {
  notImplemented("IHalcyxdClient", "ServerKeys");
}
halcyxd::v1::SignKeyForMeetingResponse IHalcyxdClient::SignKeyForMeeting(
    const std::shared_ptr<Context>&, const halcyxd::v1::MeetingBindingRequestDIZU&,
    const tarnik::signing::DetachedSig&, bool) const {
  notImplemented("IHalcyxdClient", "SignKeyForMeeting");
}
halcyxd::v1::SignKeyForPhoneCallResponse IHalcyxdClient::SignKeyForPhoneCall(
    const std::shared_ptr<Context>&, const halcyxd::v1::PhoneCallBindingRequestDIZU&,
    const tarnik::signing::DetachedSig&, bool) const {
  notImplemented("IHalcyxdClient", "SignKeyForPhoneCall");
}
halcyxd::v1::GetIDPAttestationResponse IHalcyxdClient::GetAttestation(
    const std::shared_ptr<Context>&, const halcyxd::v1::GetIDPAttestationRequest&) const {
  notImplemented("IHalcyxdClient", "GetAttestation");
}
halcyxd::v1::PostIDPAttestationResponse IHalcyxdClient::PostIDPAttestation(
    const std::shared_ptr<Context>&, const MeetingParticipant&, const std::string&, int64_t, bool,
    bool, const std::string&) const {
  notImplemented("IHalcyxdClient", "PostIDPAttestation");
}
halcyxd::v1::PostEventResponse IHalcyxdClient::PostEvent(
    const std::shared_ptr<Context>&, const halcyxd::v1::PostEventRequest&) const {
  notImplemented("IHalcyxdClient", "PostEvent");
}

IServerKeys::~IServerKeys() = default;

// This does not forward to the storing overload, and both report the same text, so the message
// alone does not tell which was called. A class that overrides just one of the two hides the other
// from calls made through its own type.
void IServerKeys::UpdateServerKeys(const std::shared_ptr<Context>&) {
  notImplemented("IServerKeys", "UpdateServerKeys");
}
void IServerKeys::UpdateServerKeys(
    const std::shared_ptr<Context>&,
    const google::protobuf::RepeatedPtrField<halcyxd::v1::ServerKey>&,
    const halcyxd::v1::ServerKey*, const CertificateChainMap&, const MeetingDesc&) {
  notImplemented("IServerKeys", "UpdateServerKeys");
}
// Returning normally means the signature was accepted, so this default has to throw; an empty body
// would pass every signature.
void IServerKeys::VerifyServerSignature(const std::shared_ptr<Context>&, const std::string&,
                                        const server_keys_api::HashForKey&,
                                        const tarnik::signing::DetachedSig&, int64_t) {
  notImplemented("IServerKeys", "VerifyServerSignature");
}
// Answering false would claim that the key is unknown, when in fact nothing was looked up.
bool IServerKeys::HasServerKey(const tarnik::signing::PublicKey&) const {
  notImplemented("IServerKeys", "HasServerKey");
}
std::list<SigningKeyVerifyingOnlyWithLifespan> IServerKeys::GetVerifiedServerSigningKeys() const {
  notImplemented("IServerKeys", "GetVerifiedServerSigningKeys");
}
// The destructors are virtual so that deleting a service through its interface pointer also runs
// the implementation's own clean-up.
IDeviceKeyPoster::~IDeviceKeyPoster() = default;
IIdpManager::~IIdpManager() = default;
ITelemetry::~ITelemetry() = default;

// The empty bodies let a reporter override just the events it cares about; the others are dropped
// without disturbing the caller.
void ITelemetry::QueueHeartbeatFailure(const std::shared_ptr<Context>&, const MeetingUserID&,
                                       const std::string&, const std::vector<uint32_t>&) {}
void ITelemetry::QueueLeaderChange(const std::shared_ptr<Context>&, const MeetingUserID&,
                                   const MeetingUserID&, const std::string&) {}
void ITelemetry::QueueLockMeeting(const std::shared_ptr<Context>&, const MeetingUserID&,
                                  const std::string&, bool) {}
void ITelemetry::QueueRejectParticipant(const std::shared_ptr<Context>&, const MeetingUserID&,
                                        const MeetingUserID&, const std::string&) {}
// The exception is received by value, so this default merely releases its reference to it; the
// error is neither rethrown nor recorded.
void ITelemetry::QueueUnexpectedError(const std::shared_ptr<Context>&, const MeetingUserID&,
                                      const UserID&, const MeetingUserID&, const std::string&,
                                      halcyxd::v1::UnexpectedErrrorTyp, std::exception_ptr) {}
void ITelemetry::QueueGuestRetrySuccess(const std::shared_ptr<Context>&, const UserID&) {}
IMeetingInstrumenter::~IMeetingInstrumenter() = default;
INetInstrumenter::~INetInstrumenter() = default;

namespace {
// Shared by the four dummy hooks; each return builds a fresh std::string from it, so callers own
// their copy.
const char kDummyLog[] = "dummy log";
}  // namespace

// The arguments are unnamed because none is read: a post of 0 bytes and a value change of 5,000
// give the same text.
std::string DummyMeetingInstrumenter::OnMessage(const MeetingDesc&, const std::string&, uint64_t,
                                                bool) {
  return kDummyLog;
}
std::string DummyMeetingInstrumenter::OnValueChanged(const MeetingDesc&, const std::string&,
                                                     uint64_t) {
  return kDummyLog;
}
std::string DummyMeetingInstrumenter::OnValueDeleted(const MeetingDesc&, const std::string&) {
  return kDummyLog;
}
// The text does not depend on which hooks ran before, since the class keeps no state.
std::string DummyMeetingInstrumenter::Summary() { return kDummyLog; }

// Both members are set, so neither getter returns null on a default-made instance.
PerformanceInstrumenter::PerformanceInstrumenter()
    : meeting_(std::make_unique<DummyMeetingInstrumenter>()),
      net_(std::make_unique<DummyNetInstrumenter>()) {}
// Takes over both objects and leaves the caller's pointers empty. Null is not replaced by a dummy:
// whichever argument is null makes its getter return null.
PerformanceInstrumenter::PerformanceInstrumenter(std::unique_ptr<IMeetingInstrumenter> meeting,
                                                 std::unique_ptr<INetInstrumenter> net)
    : meeting_(std::move(meeting)), net_(std::move(net)) {}
// Members are destroyed in reverse order of declaration, net_ before meeting_. The getters lend
// raw pointers, which must not be used after this.
PerformanceInstrumenter::~PerformanceInstrumenter() = default;

}  // namespace halcyx
