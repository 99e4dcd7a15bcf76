#pragma once

#include <cstdint>

#include "protocol/halcyxd/v1/types.pb.h"
#include "protocol/server_keys/cert_chain.h"
#include "protocol/types/lifespan.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace server_keys {

// VerifiedServerKey is a key-server signing key whose two proofs held, with
// the validity period its signed content gives it. The period is not checked
// when the key is accepted: a key verifies the key server's signatures only
// for the times it covers.
struct VerifiedServerKey {
  tarnik::signing::PublicKey key;
  types::LifespanBounds lifespan;

  // Covers tells whether the key may verify a signature made at `time_point`
  // (nanoseconds UTC): start - 1 s < time_point < end. The second of leeway
  // at the start allows for clocks of whole-second resolution.
  bool Covers(int64_t time_point) const;
};

// ServerKeyContentHash returns h, the canonical hash of the key's signed
// content (`key`; an unset one hashes as the empty record). Both proofs sign
// h; nothing else of the ServerKey enters it.
tarnik::Hash32 ServerKeyContentHash(const halcyxd::v1::ServerKey& server_key);

// VerifyServerKeySelfSignature returns the key of `server_key` once its own
// signature over h holds under "Halcyx-1-SharedServer-Sig-ServerKey". Throws
// CryptoException 31 (the size check "from_string: PublicKey k") when the
// key is not exactly 34 bytes, 8 when the signature is not exactly 64 bytes
// or does not verify, 23 or 24 when the key is not a tagged Ed25519 public
// key.
tarnik::signing::PublicKey VerifyServerKeySelfSignature(const halcyxd::v1::ServerKey& server_key);

// VerifyServerKey checks one ServerKey of a reply against the certificate
// keys extracted from the same reply, and returns it with its lifespan (an
// unset lifespan gives both bounds 0). In this order: the self-signature as
// VerifyServerKeySelfSignature says; then the fingerprint, matched byte for
// byte, must name a certificate key, else ClientException code 1, reason 104,
// "verifyAndGetServerSigningKey: Server key fingerprint not found in
// extracted keys"; then the DER P-256 signature of the binding bundle (empty
// when the bundle or its signature is unset) must verify over h with that key
// and no label: CryptoException 8 when it does not, 9 when it is not DER.
VerifiedServerKey VerifyServerKey(const halcyxd::v1::ServerKey& server_key,
                                  const CertificateKeys& certificate_keys);

}  // namespace server_keys
}  // namespace halcyx
