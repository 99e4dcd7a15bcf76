// Ed25519 public keys that only verify, optionally bound to a validity
// period: the keys of other participants and of the key server.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "keys/key_pair.h"
#include "keys/lifespan.h"
#include "keys/public_key_hex.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {

class SigningKeyVerifyingOnlyWithLifespan;

// SigningKeyVerifyingOnly is one Ed25519 public key.
class SigningKeyVerifyingOnly : public IEdDSAPublicKeyGetter {
 public:
  explicit SigningKeyVerifyingOnly(const tarnik::signing::PublicKey& key) : key_(key) {}
  // From a hex text, read as EdDSAPublicKeyFromHex reads it and failing as it
  // does.
  explicit SigningKeyVerifyingOnly(const EdDSAPublicKeyHex& hex);
  // FromKeyBytes takes the 34 tagged bytes of a key-identifier field as they
  // stand; any other length throws CryptoException 31 naming
  // "from_string: PublicKey k".
  static SigningKeyVerifyingOnly FromKeyBytes(const std::string& bytes);

  SigningKeyVerifyingOnly(const SigningKeyVerifyingOnly&) = default;
  SigningKeyVerifyingOnly& operator=(const SigningKeyVerifyingOnly&) = default;
  // A key with a lifespan never becomes one without by a copy or an
  // assignment, which would silently drop the lifespan check. Dropping it
  // takes an explicit SigningKeyVerifyingOnly(key.PublicKey()).
  SigningKeyVerifyingOnly(const SigningKeyVerifyingOnlyWithLifespan&) = delete;
  SigningKeyVerifyingOnly& operator=(const SigningKeyVerifyingOnlyWithLifespan&) = delete;
  ~SigningKeyVerifyingOnly() override;

  tarnik::signing::PublicKey PublicKey() const override { return key_; }
  std::string PublicKeyHex() const override;
  std::string PublicKeySecurityCode() const override;

  // Verify returns when `sig` is the held key's signature of hash under
  // `context`. Throws CryptoException 8 when it does not verify, 23 or 24
  // when the key's tag is not (1, 1).
  virtual void Verify(std::string_view context, const tarnik::Hash32& hash,
                      const tarnik::signing::DetachedSig& sig) const;

  // ConvertToEncryptionPublicKey returns the standard Ed25519-to-X25519
  // conversion of the key. Throws CryptoException 10 for a key that is not a
  // valid point.
  tarnik::encryption::asymmetric::PublicKey ConvertToEncryptionPublicKey() const;

  friend std::ostream& operator<<(std::ostream& os, const SigningKeyVerifyingOnly& key);

 private:
  tarnik::signing::PublicKey key_;
};

// SigningKeyVerifyingOnlyWithLifespan verifies only within its lifespan.
// Copies share one immutable Lifespan. The clock is not owned: it must
// outlive the key and every copy and be callable from every verifying thread.
class SigningKeyVerifyingOnlyWithLifespan : public SigningKeyVerifyingOnly {
 public:
  // A null `clock` is a programming error and throws std::logic_error.
  SigningKeyVerifyingOnlyWithLifespan(const tarnik::signing::PublicKey& key,
                                      const Lifespan& lifespan, const IClock* clock);
  ~SigningKeyVerifyingOnlyWithLifespan() override;

  // Verify checks the signature only when the clock's UTCnow is covered by
  // the lifespan; otherwise it throws ClientException 3001 "Verify: key is
  // not valid at this time point". Fails as the base's Verify otherwise.
  void Verify(std::string_view context, const tarnik::Hash32& hash,
              const tarnik::signing::DetachedSig& sig) const override;
  // The same at the time point `t` (nanoseconds UTC); outside the lifespan
  // the text ends "key is not valid at the given time point: " + fmtTime(t).
  void Verify(std::string_view context, const tarnik::Hash32& hash,
              const tarnik::signing::DetachedSig& sig, int64_t t) const;

  Lifespan GetLifespan() const { return *lifespan_; }

 private:
  std::shared_ptr<const Lifespan> lifespan_;
  const IClock* clock_;
};

}  // namespace halcyx
