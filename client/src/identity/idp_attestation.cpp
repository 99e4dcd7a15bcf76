// The two attestation roads of the identity-provider manager: checking
// anyone's attestation (VerifyIAT), and obtaining, checking and posting the
// user's own.
#include <chrono>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/manager.h"
#include "core/secret_store_tasks.h"
#include "foundation/async_value.h"
#include "foundation/base64.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/json.h"
#include "foundation/proto_bytes.h"
#include "foundation/scope_exit.h"
#include "foundation/url.h"
#include "identity/idp_client.h"
#include "identity/idp_manager.h"
#include "identity/user_for_idp_verification.h"
#include "keys/device_key.h"
#include "keys/verifying_key.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/dizu/dizu.h"
#include "protocol/idp/attestation.h"
#include "protocol/idp/attestation_requests.h"
#include "protocol/proto_field.h"
#include "protocol/signed_material/storage_names.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {

namespace {

// Code of the failures thrown through failCheck. Unusable claim times and key-server mismatches
// leave as JWKVerificationError and VakInfoError instead.
constexpr int32_t kAttestationCheckFailed = 30003;
// The poster throws the same number when the own road answers false, so the code alone does not
// tell the two cases apart.
constexpr int32_t kNoIdpOptions = 30001;
constexpr int32_t kUnexpectedIdpEmail = 30006;
constexpr int32_t kUnexpectedIdpEmailReason = 149;
constexpr int32_t kRoadReason = 116;
// Counted in bytes and inclusive: a claim of 128 bytes passes, one of 129 fails.
constexpr size_t kMaxClaimLength = 128;
constexpr int64_t kNanosPerSecond = 1000000000;
// E-mail addresses are personal data: the texts that would carry them name
// the mismatch only.
constexpr char kRedacted[] = "<redacted>";

constexpr char kOwnRoad[] = "ObtainAndPostAttestationDeviceKeyOnly";

// Never returns, so callers go on after a failed condition without an else branch and may rely on
// what they have just checked.
[[noreturn]] void failCheck(const char* operation, const std::string& text) {
  throw ClientException(kAttestationCheckFailed, std::string(operation) + ": " + text,
                        error_reason::kNone);
}

// isIntegerClaim: a whole number within 64 bits, in whatever form it is
// written ("1700003600" or "1700003600.0"), as the token's own time checks
// read it; a fraction is not one.
bool isIntegerClaim(const Json::Value& claim) { return claim.isInt64(); }

// snapshotOf reads the payload's "identity_snapshot": hex of the message.
halcyxd::v1::IdentitySnapshot snapshotOf(const Json::Value& claims) {
  const std::string hex = json::getStringFromObject(claims, "identity_snapshot");
  return idp::ParseIdentitySnapshot(hexDecodeToString(hex));
}

// optionalString is the string member `name`, empty when absent.
std::string optionalString(const Json::Value& claims, const char* name) {
  // The object test comes first because JsonCpp's isMember must not be asked of a string or a
  // number. An absent member and a present empty one both come back empty, so callers cannot tell
  // them apart.
  if (!claims.isObject() || !claims.isMember(name)) return std::string();
  return json::getStringFromObject(claims, name, json::AllowEmpty);
}

// issueTimeNanos is the "iat" claim in nanoseconds. A claim too far off to
// be held in them is refused as the issue time it is, rather than as an
// expiry or wrapped around into another time.
int64_t issueTimeNanos(int64_t seconds) {
  // The division truncates, giving 9223372036 and, below, -9223372036. An issue time of 9223372036
  // seconds still fits once multiplied, while 9223372037 would overflow and is refused.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / kNanosPerSecond;
  if (seconds > kMax || seconds < kMin) {
    throw JWKVerificationError("invalid attestation issued-at time");
  }
  return seconds * kNanosPerSecond;
}

// An exception_ptr shows its type only when rethrown. `error` must not be null, since rethrowing a
// null pointer is undefined.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ContextCanceledException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// checkVisibility is the promise of a visibility choice kept: a claim shown
// exactly when the user asked to show it.
void checkVisibility(const char* what, bool show, const std::string& claim) {
  // Passes when both sides agree. With show false and the claim "Ann" the test is false == true,
  // so the check fails as "present"; with show true and an empty claim it fails as "absent".
  if (show == !claim.empty()) return;
  failCheck("checkVisibilitySettings",
            std::string("identity attestation visibility settings: ") + what + " unexpectedly " +
                (claim.empty() ? "absent" : "present"));
}

// checkVakInfo: what the key server holds of the account must repeat the
// set-up options byte for byte, provider domain first.
void checkVakInfo(const halcyxd::v1::VakInfo& info, const InitUserPersistentAuthOptions& options) {
  // The first field that differs decides the error. "empty" is chosen only after a mismatch, to
  // tell a field the server left out from one with another value. Callers skip the whole check
  // when the response carries no info.
  if (info.idp_domain() != options.idp_domain) {
    throw VakInfoError(info.idp_domain().empty() ? "empty idp domain" : "unexpected idp_domain");
  }
  if (info.adn() != options.adn) {
    throw VakInfoError(info.adn().empty() ? "empty adn" : "unexpected adn");
  }
  if (info.email() != options.login_email) {
    throw VakInfoError(info.email().empty() ? "empty email" : "unexpected email");
  }
}

// Both the store and the lookup build their key here; if they built it differently, a stored
// record would never be found again.
std::string idpDetailsKey(GlobalContext* gctx) {
  return getSecretStoreKeyForIdpDetails(gctx->GetUID(), gctx->GetHardwareID());
}

}  // namespace

// --- VerifyIAT ---------------------------------------------------------------------

IdentityAttestationData IdpManager::VerifyIAT(const std::shared_ptr<Context>& ctx,
                                              const UserForIdpVerification& user) {
  // The device's signature over the envelope is checked before the delegation and the provider's
  // token, so a badly signed envelope ends here without either being consulted. The claims used
  // below come only from the provider client's verification.
  VerifyAttestationSignature(user);
  const Json::Value claims = checkUserAndGetVerifiedAttestation(ctx, user);
  const halcyxd::v1::IdentitySnapshot snapshot = checkAndGetSnapshot(claims);
  // The kind of user decides which half of the snapshot counts. checkAndGetSnapshot accepts either
  // half, so each branch has to insist on its own: a snapshot with only a tail is refused for a
  // user without sigchains.
  if (!user.HasSigchains()) {
    if (!snapshot.has_device_key()) {
      failCheck("VerifyIAT",
                "user has no sigchains (or we are a phase 1.2 client), but identity snapshot does "
                "not have a device key");
    }
    // Compared as raw bytes, length included, so a present but empty key fails as well. Hex is
    // used only for the error text.
    const std::string expected = proto_field::AsString(user.GetDevicePublicKey().bytes());
    const std::string& got = snapshot.device_key().value();
    if (got != expected) {
      failCheck("VerifyIAT", "unexpected public key in identity snapshot: expected: " +
                                 hexEncode(expected) + ", got: " + hexEncode(got));
    }
  } else {
    if (!snapshot.has_user_sigchain_tail()) {
      failCheck("VerifyIAT",
                "user has sigchains, but identity snapshot does not have a sigchain tail");
    }
    // The tail is judged by the user object, which answers false for one it does not accept; no
    // device key is compared on this branch.
    if (!user.VerifySigchainTail(snapshot.user_sigchain_tail())) {
      failCheck("VerifyIAT", "can't validate iat delegation, attestation doesn't trust device");
    }
  }
  return checkAndGetIdentityAttestationData(user, claims);
}

void IdpManager::VerifyAttestationSignature(const UserForIdpVerification& user) {
  const halcyxd::v1::SignedIDPAttestation& envelope = user.GetUnverifiedIDPAttestation();
  // This key comes out of the very envelope it is to check, so a valid signature under it proves
  // nothing by itself. The user object has to accept the key before it is used.
  const tarnik::signing::PublicKey key = idp::AttestationDeviceKey(envelope);
  user.VerifyAttestationPubKey(key);
  const SigningKeyVerifyingOnly verifier(key);
  // The signed record is rebuilt with the user's own ADN and the key just accepted. An envelope
  // signed for another ADN therefore gives another hash, and its signature does not verify.
  const tarnik::Hash32 hash = dizu::DizuHash(
      idp::RebuildAttestationRecord(envelope, user.GetADN().ToString(), verifier.PublicKey()));
  const tarnik::signing::DetachedSig sig = idp::AttestationSignature(envelope);
  // Only the verification itself is inside the try: its CryptoException becomes a failed check
  // with code 30003, while errors from reading the envelope pass on unchanged.
  try {
    verifier.Verify(constants::kLabelIdpAttestation, hash, sig);
  } catch (const tarnik::CryptoException& e) {
    failCheck("VerifyAttestationSignature",
              std::string("attestation signature verification failed: ") + e.what());
  }
}

Json::Value IdpManager::checkUserAndGetVerifiedAttestation(const std::shared_ptr<Context>& ctx,
                                                           const UserForIdpVerification& user) {
  const FQDN idp_domain = user.GetIdpDomain();
  const FQDN adn = user.GetADN();
  // The cloud, ADN and provider domain must belong together before that domain's client is asked;
  // otherwise a token from a provider with no say over the ADN could be accepted.
  checkValidDelegation(ctx, user.GetCloudID(), adn, idp_domain);
  const std::shared_ptr<IIdpClient> client = getIdpClientWithCache(ctx, idp_domain);
  return client->VerifyAttestation(ctx, user.GetUnverifiedIDPAttestation().attestation());
}

halcyxd::v1::IdentitySnapshot IdpManager::checkAndGetSnapshot(const Json::Value& claims) {
  halcyxd::v1::IdentitySnapshot snapshot = snapshotOf(claims);
  // An unset protobuf submessage reads as its empty default, so no presence test is needed here,
  // and a field that is present but empty counts as missing. One of the two is enough; VerifyIAT
  // decides which it needs.
  if (snapshot.device_key().value().empty() && snapshot.user_sigchain_tail().hash().empty()) {
    failCheck("checkAndGetSnapshot", "identity snapshot has no device key nor sigchain tail");
  }
  return snapshot;
}

IdentityAttestationData IdpManager::checkAndGetIdentityAttestationData(
    const UserForIdpVerification& user, const Json::Value& claims) const {
  constexpr const char* kOp = "checkAndGetIdentityAttestationData";
  // Only presence is asked for here. An empty issuer gets through this line and is left to the URL
  // comparison below.
  if (!claims.isObject() || !claims.isMember("iss")) failCheck(kOp, "no issuer base url provided");
  const std::string iss = json::getStringFromObject(claims, "iss", json::AllowEmpty);
  if (iss.size() > kMaxClaimLength) failCheck(kOp, "attestation value <iss> is too long");
  // Both sides printed by the same URL printer, so "https://d" and
  // "https://d/" are one issuer and anything with a path, query or port is
  // another.
  const FQDN idp_domain = user.GetIdpDomain();
  if (URL(iss).ToString() != idp_domain.ToURL(URL::Scheme::https).ToString()) {
    failCheck(kOp, "invalid issuer");
  }
  const std::string email = optionalString(claims, "email");
  if (email.size() > kMaxClaimLength) failCheck(kOp, "attestation value <email> is too long");
  // An absent e-mail is accepted, since the user may have chosen not to show it; on the own road
  // checkVisibility decides whether it may be missing. A present one must match byte for byte, so
  // a difference in letter case is a mismatch.
  if (!email.empty() && email != user.GetEmail()) {
    failCheck(kOp, std::string("can't validate iat delegation, email doesn't match: iat has <") +
                       kRedacted + "> but user has <" + kRedacted + ">");
  }
  const std::string name = optionalString(claims, "name");
  if (name.size() > kMaxClaimLength) failCheck(kOp, "attestation value <name> is too long");
  // Reading a missing member of a const JsonCpp object yields null, which is not an integer, so an
  // attestation without an expiry is refused here.
  const Json::Value& exp = claims["exp"];
  if (!isIntegerClaim(exp)) throw JWKVerificationError("invalid attestation expiration time");
  const Json::Value& iat = claims["iat"];
  int64_t iat_seconds = 0;
  // Unlike the expiry, the issue time may be missing or null. It then stays 0, which callers
  // receive as the start of the Unix epoch.
  if (!iat.isNull()) {
    if (!isIntegerClaim(iat)) throw JWKVerificationError("invalid attestation issued-at time");
    iat_seconds = iat.asInt64();
  }
  IdentityAttestationData out;
  out.name = name;
  out.email = email;
  out.iss = iss;
  out.iat = issueTimeNanos(iat_seconds);
  out.exp = idp::AttestationExpiryNanos(exp.asInt64());
  // The provider type follows from the domain already matched against the issuer, not from a claim
  // of its own.
  out.idp_type = GetIdpTypeFromDomain(idp_domain, gctx_->GetIdpSettings().hosted_provider_domain);
  return out;
}

// --- the own road ------------------------------------------------------------------

bool IdpManager::ObtainAndPostAttestationDeviceKeyOnly(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& self, const std::string& isk,
    bool show_email, bool show_name, const CachedIDPAttestationTypes& cached_types,
    std::optional<PostDetails>* post_details) {
  // The secret-store write waits for a task only the main thread runs.
  if (!ctx || ctx->IsMainThread()) {
    // A null context is refused here too, so the rest of the function uses `ctx` without testing
    // it.
    throw ClientException(1, std::string(kOwnRoad) + ": " + kOwnRoad +
                                 " must run on a worker thread",
                          error_reason::kNone);
  }
  if (!gctx_->HasIdpInitOptions()) {
    throw ClientException(kNoIdpOptions,
                          std::string(kOwnRoad) + ": IDP init auth options are not set",
                          error_reason::kNone);
  }
  // One copy serves the whole run, so the delegation check, the local record, the e-mail checks
  // and the key server's answer are all compared with the same values.
  const InitUserPersistentAuthOptions options = gctx_->GetInitAuthOptions();
  const FQDN idp_domain =
      FQDN::ParseWithErrMsg(options.idp_domain, "Failed to parse current user's IDP domain");
  const FQDN adn = FQDN::ParseWithErrMsg(options.adn, "Failed to parse current user's ADN");
  std::string access_token;
  const ScopeExit wipe_access_token([&access_token] { tarnik::wipe_string(&access_token); });
  {
    // The token is copied so that the lock is not held during the slow calls below. The wipe is
    // already armed, so the copy is cleared on every exit, exceptions included. All attempts use
    // this copy, even if the manager's token is replaced meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    if (idp_access_token_.empty()) {
      throw ClientException(2, std::string(kOwnRoad) + ": OAuth2 access token is not set.",
                            kRoadReason);
    }
    access_token.assign(idp_access_token_.view());
  }
  const std::shared_ptr<IHalcyxdClient> key_server = gctx_->GetHXClient();
  const uint32_t cloud_id = key_server->GetCloudID();
  // Comes before any request that carries the access token, so the token goes only to a provider
  // the ADN delegates to.
  checkValidDelegation(ctx, cloud_id, adn, idp_domain);
  const std::shared_ptr<IIdpClient> client = getIdpClientWithCache(ctx, idp_domain);

  // The short cut needs both conditions: the local record shows that an earlier full run succeeded
  // for these same options, and the cached types cover this choice of e-mail and name. If either
  // fails, the full road runs.
  if (checkIdpDetailsInLocalStorage(ctx, options) && cached_types.IsCached(show_email, show_name)) {
    // Nothing new was obtained, so the expiry is 0 and the attestation empty. A failure here or in
    // checkVakInfo goes to the caller; it does not fall back to the full road.
    const halcyxd::v1::PostIDPAttestationResponse response =
        key_server->PostIDPAttestation(ctx, self, isk, 0, show_email, show_name, std::string());
    if (response.has_info()) checkVakInfo(response.info(), options);
    return true;
  }
  // Filled before the first attempt, so the caller has the details even when the attempts fail.
  // The short cut above leaves them untouched.
  if (post_details != nullptr) {
    *post_details = PostDetails{idp_domain.ToString(), adn.ToString()};
  }
  // Stands outside the retry loop because a token for another account would not change between
  // attempts; it ends the run before a snapshot is sent.
  checkIDToken(ctx, *client, options.login_email);
  const tarnik::signing::PublicKey own_key = gctx_->GetDeviceKey().PublicSigningKey();
  const halcyxd::v1::IdentitySnapshot sent = idp::MakeIdentitySnapshot(own_key);

  IClock* const clock = gctx_->GetClock();
  // With snapshot_attempts_ at 3, `attempt` runs 0, 1, 2, and an error at 2 is passed on. A count
  // of 0 or less skips the loop and reaches the final throw.
  for (int32_t attempt = 0; attempt < snapshot_attempts_; ++attempt) {
    try {
      const halcyxd::v1::IDPAttestation attestation =
          client->PutIdentitySnapshot(ctx, access_token, sent, show_email, show_name);
      const DeviceKey device_key = gctx_->GetDeviceKey();
      const halcyxd::v1::SignedIDPAttestation signed_attestation = idp::MakeSignedAttestation(
          device_key.GetSigningKeyPair().GetKeyPair(), attestation, adn.ToString());
      // The expected values come from this device and the login options; only the attestation
      // inside the envelope is the provider's. VerifyIAT can thus test the provider's answer as it
      // would anyone's.
      UserForIdpVerificationWithoutSigchains user(signed_attestation, gctx_->GetUID(), own_key,
                                                  idp_domain, adn, options.login_email, cloud_id);
      user.SetShowEmail(show_email);
      user.SetShowName(show_name);
      // Looked at before VerifyIAT, which would refuse another key with an exception. Here a
      // snapshot naming another key is an expected case that leads to a delayed new attempt.
      const halcyxd::v1::IdentitySnapshot returned = getIdentitySnapshot(ctx, *client, user);
      if (returned.device_key().value() != sent.device_key().value()) {
        HX_LOG(ctx, "the provider's snapshot names another key, attempt " +
                        std::to_string(attempt + 1));
        if (snapshot_retry_delay_ms_ > 0) {
          // Milliseconds become nanoseconds: 500 gives 500000000. The product saturates, so a huge
          // setting means a very long wait instead of wrapping round to a short or negative one.
          WaitOrCancel(ctx, clock, SaturatingMul(snapshot_retry_delay_ms_, int64_t{1000000}));
        }
        continue;
      }
      // The key server gets the attestation only after the full verification and both visibility
      // checks. A provider that shows a hidden name or leaves out a requested e-mail thus fails
      // the attempt before anything is posted.
      const IdentityAttestationData data = VerifyIAT(ctx, user);
      checkVisibility("email", show_email, data.email);
      checkVisibility("name", show_name, data.name);
      // The expiry sent is the one VerifyIAT took from the verified claims, already in
      // nanoseconds.
      const halcyxd::v1::PostIDPAttestationResponse response =
          key_server->PostIDPAttestation(ctx, self, isk, data.exp, show_email, show_name,
                                         protoSerializeToString(signed_attestation));
      if (response.has_info()) checkVakInfo(response.info(), options);
      // Written only once the key server has taken the post and its answer has matched. A record
      // stored earlier would open the short cut for details that were never confirmed.
      storeIdpDetailsInLocalStorage(ctx, options);
      return true;
    } catch (const VakInfoError&) {
      // This handler must stay ahead of the general one. The key server disagrees with options
      // that stay the same for the whole run, so another attempt would not help.
      throw;
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // A cancellation is the caller's, not one more failed attempt.
      ctx->ThrowOnCanceled();
      // Covers a cancellation that was thrown although `ctx` itself does not report one. The
      // handler inside isCancellation has ended by now, so the bare throw passes on the original
      // exception.
      if (isCancellation(error)) throw;
      // The last attempt's error leaves with its own type and code. After an earlier one the next
      // attempt starts at once, without the delay used for a mismatched key.
      if (attempt >= snapshot_attempts_ - 1) throw;
      const ErrorDesc desc = ExceptionToErrorDesc(kOwnRoad, error);
      // Only the code is logged, not the error's text.
      HX_LOG(ctx, "attempt " + std::to_string(attempt + 1) + " failed with code " +
                      std::to_string(desc.code));
    }
  }
  // Reached when the last attempt ended in a mismatched key, since `continue` leaves the loop
  // without an exception, or when no attempt was allowed.
  throw ClientException(2, std::string(kOwnRoad) + ": Snapshot from idp does not match user",
                        kRoadReason);
}

halcyxd::v1::IdentitySnapshot IdpManager::getIdentitySnapshot(const std::shared_ptr<Context>& ctx,
                                                              const IIdpClient& client,
                                                              const UserForIdpVerification& user) {
  // Reads the verified claims without checkAndGetSnapshot, so a snapshot that holds no device key
  // comes back with an empty one. The caller then sees a mismatch and tries again, where a failed
  // check would count as an error.
  const Json::Value claims =
      client.VerifyAttestation(ctx, user.GetUnverifiedIDPAttestation().attestation());
  return snapshotOf(claims);
}

void IdpManager::checkIDToken(const std::shared_ptr<Context>& ctx, const IIdpClient& client,
                              const std::string& login_email) const {
  std::string id_token;
  const ScopeExit wipe_id_token([&id_token] { tarnik::wipe_string(&id_token); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id_token.assign(idp_id_token_.view());
  }
  // The ID token is optional: without one the run goes on, and the e-mail is checked through the
  // attestation alone.
  if (id_token.empty()) return;
  std::string email;
  try {
    const Json::Value payload = client.VerifyIDToken(ctx, id_token);
    email = optionalString(payload, "email");
  } catch (const std::exception&) {
    // Without this, a cancellation during the verification would pass for a token that did not
    // verify, and the run would go on.
    ctx->ThrowOnCanceled();
    // The ID token only adds a check; the attestation's own e-mail claim is
    // still compared.
    HX_LOG_LEVEL(ctx, LogLevel::kDebug, "ID token passed over, it did not verify");
    return;
  }
  // A token without an e-mail claim says nothing against the login. The comparison stands after
  // the try block, because the exception below would otherwise be swallowed by its handler.
  if (email.empty() || email == login_email) return;
  HX_LOG(ctx, "the ID token names another e-mail than the login");
  throw ClientException(kUnexpectedIdpEmail,
                        std::string("Unexpected IDP email: ") + kRedacted +
                            ", while login email was: " + kRedacted,
                        kUnexpectedIdpEmailReason);
}

void IdpManager::storeIdpDetailsInLocalStorage(const std::shared_ptr<Context>& ctx,
                                               const InitUserPersistentAuthOptions& options) {
  client::IdpDetailsInSecretStore record;
  record.set_email(options.login_email);
  record.set_adn(options.adn);
  record.set_idp_domain(options.idp_domain);
  // Base64 turns the binary message into text for the store; checkIdpDetailsInLocalStorage undoes
  // the two steps in reverse order, so both must change together.
  const std::string text = base64::encode_standard(protoSerializeToString(record));
  auto task = std::make_unique<SecretStoreSetTask>(idpDetailsKey(gctx_),
                                                   std::vector<uint8_t>(text.begin(), text.end()));
  // The future has to be taken before the task is moved into the manager's queue, as `task` is
  // empty afterwards.
  std::future<void> handled = task->SetupOnTaskHandled();
  Manager& manager = *gctx_->GetManager();
  manager.PushTask(ctx, std::move(task));
  // The post is made: a write that fails or never ends costs only the short
  // cut of the next run, so its outcome is not examined. The wait is bounded
  // all the same, since the main thread that runs it may be gone.
  const auto deadline = std::chrono::steady_clock::now() + manager.HostReadTimeout();
  // The wait is cut into slices so that a cancellation is noticed within about 20 ms. With 50 ms
  // left the waits are 20, 20 and 10, because each one is capped at the deadline.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  while (true) {
    // A cancellation leaves this function as an exception even though the post has already been
    // made.
    ctx->ThrowOnCanceled();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      HX_LOG(ctx, "storing the provider details timed out");
      return;
    }
    const auto until = std::min(deadline, now + kSlice);
    if (handled.wait_until(until) == std::future_status::ready) return;
  }
}

bool IdpManager::checkIdpDetailsInLocalStorage(const std::shared_ptr<Context>& ctx,
                                               const InitUserPersistentAuthOptions& options) const {
  std::vector<uint8_t> stored;
  // No record means that no earlier full run was stored; false sends the caller down the full
  // road.
  if (!SecretStoreGetTask::RunSync(*gctx_->GetManager(), ctx, idpDetailsKey(gctx_), stored)) {
    return false;
  }
  client::IdpDetailsInSecretStore record;
  // A record that cannot be decoded or parsed counts as absent and is not an error: the full road
  // runs and, on success, writes a fresh one.
  try {
    const std::string bytes =
        base64::decode_standard_strict(std::string(stored.begin(), stored.end()));
    if (!record.ParseFromString(bytes)) return false;
  } catch (const std::exception&) {
    return false;
  }
  // All three must match, so a changed login, domain or ADN turns the old record into a miss.
  return record.email() == options.login_email && record.idp_domain() == options.idp_domain &&
         record.adn() == options.adn;
}

}  // namespace halcyx
