/*
 * Turns the key server's offered keys into a list of verified ones and checks server signatures
 * against that list. An update first extracts keys from the certificate chains, then uses them to
 * check the offered keys, and only then swaps the result in. Signature checks walk the same list
 * and reorder it on success, so updates, checks and reads share one mutex. Until an update has
 * stored a key, signature checks fail with an exception.
 */
#include "keyserver/server_keys.h"

#include <exception>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/records.h"
#include "keys/lifespan.h"
#include "keyserver/key_server_address.h"
#include "protocol/server_keys_api/server_keys_api.h"

namespace halcyx {

namespace {

constexpr int32_t kReasonNoKeyStored = 103;
// Both failures of VerifyServerSignature carry this code, so only their message tells an empty
// list from a signature that no key matched.
constexpr int32_t kCodeServerSignature = 1003;

}  // namespace

ServerKeys::ServerKeys(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(gctx->GetLogOrNull(), "ServerKeys") {}

ServerKeys::~ServerKeys() = default;

void ServerKeys::UpdateServerKeys(const std::shared_ptr<Context>& ctx) {
  // The request completes before the other overload takes the mutex, so signature checks are not
  // held up by the network. The local response must outlive that call, which works on references
  // into it.
  const halcyxd::v1::ServerKeysResponse response = gctx_->GetHXClient()->ServerKeys(ctx);
  UpdateServerKeys(ctx, response.keys(), nullptr, response.x509_certificate_chains(),
                   MeetingDesc());
}

void ServerKeys::UpdateServerKeys(
    const std::shared_ptr<Context>& ctx,
    const google::protobuf::RepeatedPtrField<halcyxd::v1::ServerKey>& keys,
    const halcyxd::v1::ServerKey* server_key, const CertificateChainMap& chains,
    const MeetingDesc& desc) {
  try {
    // The guard lives inside the try block so that unwinding releases it before the handler runs.
    // Declared outside, it would still be held while telemetry is called.
    std::lock_guard<std::mutex> lock(mutex_);
    verifyAndStoreLocked(ctx, keys, server_key, chains);
  } catch (const std::exception&) {
    // The lock is gone by now: telemetry may take its own.
    const std::exception_ptr error = std::current_exception();
    try {
      gctx_->GetTelemetry()->QueueUnexpectedError(ctx, MeetingUserID(), UserID(), MeetingUserID(),
                                                  desc.mid, halcyxd::v1::UE_UPDATESERVERKEYS,
                                                  error);
    } catch (...) {
      // Without a reporter the caller still gets the failure itself.
    }
    // The inner handler has ended by this point, so this rethrows the update's own exception with
    // its type intact, not one raised while reporting.
    throw;
  }
}

server_keys::CertificateKeys ServerKeys::verifyChainsWithOCSP(const std::shared_ptr<Context>& ctx,
                                                              const CertificateChainMap& chains) {
  const KeyServerSettings settings = gctx_->GetKeyServerSettings();
  const std::shared_ptr<IHalcyxdClient> client = gctx_->GetHXClient();
  const server_keys::ChainTrust trust{settings.trust_anchor_pem,
                                      ExpectedCertificateNames(*client, settings)};
  // Certificates, staples and the chain check's error are public: the whole
  // diagnostic goes to the host's log.
  const server_keys::ChainFailure on_failure = [this, &ctx, &trust](
                                                   const std::string&,
                                                   const server_keys::ChainParts& parts,
                                                   const std::exception& error) {
    try {
      HX_LOG(ctx, "Failed to verify cert chain for domains: " + joinStrings(trust.host_names, ",") +
                      "\nTarget cert: " + parts.leaf_pem +
                      "\nIntermediates: " + parts.intermediates_pem +
                      "\nOCSP: " + hexEncode(parts.ocsp_der) + "\nException: " + error.what());
    } catch (...) {
      // A diagnostic that cannot be written must not end the update.
    }
  };
  return server_keys::ExtractCertificateKeys(chains, trust, on_failure);
}

void ServerKeys::verifyAndStoreLocked(
    const std::shared_ptr<Context>& ctx,
    const google::protobuf::RepeatedPtrField<halcyxd::v1::ServerKey>& keys,
    const halcyxd::v1::ServerKey* server_key, const CertificateChainMap& chains) {
  // The chains come first because their certificate keys are an input to the check of the offered
  // keys below.
  const server_keys::CertificateKeys certificate_keys = verifyChainsWithOCSP(ctx, chains);
  const server_keys_api::KeyFailure on_failure = [this, &ctx](const halcyxd::v1::ServerKey& key,
                                                              const std::exception& error) {
    try {
      HX_LOG(ctx, "skipped server key of chain \"" + key.fingerprint() + "\": " + error.what());
    } catch (...) {
      // As above.
    }
  };
  const std::vector<server_keys::VerifiedServerKey> verified =
      server_keys_api::VerifyOfferedKeys(keys, server_key, certificate_keys, on_failure);
  IClock* clock = gctx_->GetClock();
  // The new list is built aside, so an exception while it is filled leaves the stored keys
  // untouched.
  std::list<SigningKeyVerifyingOnlyWithLifespan> fresh;
  for (const server_keys::VerifiedServerKey& key : verified) {
    fresh.emplace_back(key.key, Lifespan(key.lifespan.start, key.lifespan.end), clock);
  }
  // Keys of an update in which nothing verifies stay in force.
  if (!fresh.empty()) keys_.swap(fresh);
  // With A and B stored and nothing verified, the swap is skipped and the update succeeds with A
  // and B. This throws only if the list was empty beforehand too.
  if (keys_.empty()) {
    throw InternalError(1, "ServerKeys: failed to verify and store keys", kReasonNoKeyStored);
  }
}

void ServerKeys::VerifyServerSignature(const std::shared_ptr<Context>&, const std::string& label,
                                       const server_keys_api::HashForKey& hash_for,
                                       const tarnik::signing::DetachedSig& sig,
                                       int64_t time_point) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (keys_.empty()) {
    throw ClientException(kCodeServerSignature, "VerifyServerSignature: no server keys known",
                          error_reason::kNone);
  }
  for (auto it = keys_.begin(); it != keys_.end(); ++it) {
    try {
      // The hash is recomputed for each candidate because it depends on that key. The callback
      // runs under the non-recursive mutex, so it must not call back into this object.
      it->Verify(label, hash_for(it->PublicKey()), sig, time_point);
    } catch (const std::exception&) {
      continue;
    }
    // The key that verified last is tried first next time.
    if (it != keys_.begin()) keys_.splice(keys_.begin(), keys_, it);
    return;
  }
  throw ClientException(
      kCodeServerSignature,
      "VerifyServerSignature: none of the server keys were able to verify the server sig",
      error_reason::kNone);
}

bool ServerKeys::HasServerKey(const tarnik::signing::PublicKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& stored : keys_) {
    if (stored.PublicKey() == key) return true;
  }
  return false;
}

std::list<SigningKeyVerifyingOnlyWithLifespan> ServerKeys::GetVerifiedServerSigningKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The returned copy is made before the guard is released, so later updates and reordering do not
  // affect it.
  return keys_;
}

}  // namespace halcyx
