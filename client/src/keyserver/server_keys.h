// The per-user store of the key server's verified signing keys.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/global_context.h"
#include "core/user_services.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "keys/verifying_key.h"
#include "protocol/server_keys/cert_chain.h"

namespace halcyx {

// ServerKeys keeps the server signing keys whose two proofs held: the key's
// own signature over its record (the key and its lifespan) under
// "Halcyx-1-SharedServer-Sig-ServerKey", and the DER P-256 signature over the
// same record of a key-server certificate whose chain reaches the trust
// anchor of the user's settings, carries one of the expected names and is
// stapled with a good OCSP response at most 14 days old. A signature field
// must hold exactly 64 bytes.
//
// One mutex guards the list; an update holds it across every chain and key
// check, so a verification that comes meanwhile waits and sees the new list.
// It is released before a failed update is reported to telemetry. Lock
// order: this mutex before the context's, which the checks read the clock,
// the client and the settings through.
class ServerKeys : public Contextified, public LabelingLogger, public IServerKeys {
 public:
  explicit ServerKeys(GlobalContext* gctx);
  ~ServerKeys() override;

  // UpdateServerKeys (fetching) asks the user's key-server client for every
  // key and stores them as below with no server key and an empty meeting.
  // Fails as the client's ServerKeys and the storing update do.
  void UpdateServerKeys(const std::shared_ptr<Context>& ctx) override;
  // UpdateServerKeys (storing) replaces the list with the keys of `keys`
  // and `server_key` (put first) that verify, when at least one does; a key
  // that fails is skipped, and its lifespan is stored unchecked. Throws, and
  // then reports the failure as a UE_UPDATESERVERKEYS telemetry event with
  // the meeting id of `desc` and keeps the list unchanged:
  // - ClientException 1, reason 102, for a chain without a certificate or
  //   without an OCSP response (the whole update fails);
  // - InternalError 1, reason 103, "ServerKeys: failed to verify and store
  //   keys" when no key verifies and none was stored before;
  // - what the context throws when it holds no key-server client.
  void UpdateServerKeys(const std::shared_ptr<Context>& ctx,
                        const google::protobuf::RepeatedPtrField<halcyxd::v1::ServerKey>& keys,
                        const halcyxd::v1::ServerKey* server_key, const CertificateChainMap& chains,
                        const MeetingDesc& desc) override;
  // VerifyServerSignature tries the keys front to back: the key must be
  // valid at `time_point` (start - 1 s < time_point < end) and `sig` must
  // verify over hash_for(key) under `label`; a key whose hash or check
  // throws is passed over. The key that verifies moves to the front.
  // Throws ClientException 1003 "VerifyServerSignature: no server keys
  // known" with an empty list, and "VerifyServerSignature: none of the
  // server keys were able to verify the server sig" when none verifies.
  void VerifyServerSignature(const std::shared_ptr<Context>& ctx, const std::string& label,
                             const server_keys_api::HashForKey& hash_for,
                             const tarnik::signing::DetachedSig& sig, int64_t time_point) override;
  // HasServerKey tells whether a stored key is `key`, whatever its lifespan.
  bool HasServerKey(const tarnik::signing::PublicKey& key) const override;
  // GetVerifiedServerSigningKeys copies the list in its current order.
  std::list<SigningKeyVerifyingOnlyWithLifespan> GetVerifiedServerSigningKeys() const override;

 private:
  void verifyAndStoreLocked(const std::shared_ptr<Context>& ctx,
                            const google::protobuf::RepeatedPtrField<halcyxd::v1::ServerKey>& keys,
                            const halcyxd::v1::ServerKey* server_key,
                            const CertificateChainMap& chains);
  // verifyChainsWithOCSP returns the certificate keys of the chains that
  // pass, and logs the failure of each that does not.
  server_keys::CertificateKeys verifyChainsWithOCSP(const std::shared_ptr<Context>& ctx,
                                                    const CertificateChainMap& chains);

  mutable std::mutex mutex_;
  std::list<SigningKeyVerifyingOnlyWithLifespan> keys_;  // guarded by mutex_
};

}  // namespace halcyx
