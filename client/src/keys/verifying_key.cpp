/*
 * Checks Ed25519 signatures with a held public key, and in the derived class refuses to do so
 * outside a validity period. Verify reports failure only by throwing, so code that runs after it
 * may rely on the signature. The derived class overrides it to ask the clock first and then calls
 * the base, so a caller that holds only a base reference still gets the period check.
 */
#include "keys/verifying_key.h"

#include <ostream>
#include <stdexcept>

#include "foundation/errors.h"
#include "keys/security_code.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {

// --- SigningKeyVerifyingOnly ---

SigningKeyVerifyingOnly::SigningKeyVerifyingOnly(const EdDSAPublicKeyHex& hex)
    : key_(EdDSAPublicKeyFromHex(hex.str())) {}

SigningKeyVerifyingOnly SigningKeyVerifyingOnly::FromKeyBytes(const std::string& bytes) {
  return SigningKeyVerifyingOnly(
      tarnik::signing::PublicKey::from_bytes(bytes, "from_string: PublicKey k"));
}

SigningKeyVerifyingOnly::~SigningKeyVerifyingOnly() = default;

std::string SigningKeyVerifyingOnly::PublicKeyHex() const { return PublicKeyToHex(key_.bytes()); }

std::string SigningKeyVerifyingOnly::PublicKeySecurityCode() const { return SecurityCode(key_); }

void SigningKeyVerifyingOnly::Verify(std::string_view context, const tarnik::Hash32& hash,
                                     const tarnik::signing::DetachedSig& sig) const {
  tarnik::signing::verify_hash(key_, context, hash, sig);
}

tarnik::encryption::asymmetric::PublicKey SigningKeyVerifyingOnly::ConvertToEncryptionPublicKey()
    const {
  return tarnik::signing::generate_encryption_publickey(key_);
}

// The key is public, so it is printed in full and not redacted as the seeds are.
std::ostream& operator<<(std::ostream& os, const SigningKeyVerifyingOnly& key) {
  return os << "SigningKeyVerifyingOnly(" << key.PublicKeyHex() << ')';
}

// --- SigningKeyVerifyingOnlyWithLifespan ---

SigningKeyVerifyingOnlyWithLifespan::SigningKeyVerifyingOnlyWithLifespan(
    const tarnik::signing::PublicKey& key, const Lifespan& lifespan, const IClock* clock)
    : SigningKeyVerifyingOnly(key),
      lifespan_(std::make_shared<const Lifespan>(lifespan)),
      clock_(clock) {
  // Checked once here, so that Verify can use the clock without a test of its own.
  if (clock_ == nullptr) throw std::logic_error("SigningKeyVerifyingOnlyWithLifespan: null clock");
}

SigningKeyVerifyingOnlyWithLifespan::~SigningKeyVerifyingOnlyWithLifespan() = default;

void SigningKeyVerifyingOnlyWithLifespan::Verify(std::string_view context,
                                                 const tarnik::Hash32& hash,
                                                 const tarnik::signing::DetachedSig& sig) const {
  // The time is checked first: a signature outside the period is refused
  // without being looked at.
  if (!lifespan_->Covers(clock_->UTCnow())) {
    throw ClientException(3001, "Verify: key is not valid at this time point", error_reason::kNone);
  }
  // The qualified name matters: a plain Verify call would dispatch back to this override and
  // recurse without end.
  SigningKeyVerifyingOnly::Verify(context, hash, sig);
}

// Here `t` takes the place of the clock, which is not read. This overload is not virtual and
// cannot be reached through a base reference.
void SigningKeyVerifyingOnlyWithLifespan::Verify(std::string_view context,
                                                 const tarnik::Hash32& hash,
                                                 const tarnik::signing::DetachedSig& sig,
                                                 int64_t t) const {
  if (!lifespan_->Covers(t)) {
    throw ClientException(3001, "Verify: key is not valid at the given time point: " + fmtTime(t),
                          error_reason::kNone);
  }
  SigningKeyVerifyingOnly::Verify(context, hash, sig);
}

}  // namespace halcyx
