// The public keys of an identity provider as its JSON Web Key set publishes
// them, and the verification of the provider's tokens with them: the
// signature over the token's signing input, then the token's issue and
// expiry times.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "tarnik/cpp/jwk.h"

namespace halcyx {

class JSONWebToken;

// The default leeway of the token time checks: a day on each side, since
// the attestation binds the token to a device key and a client's clock may
// be far off.
constexpr int64_t kDefaultJWTLeewaySeconds = 86'400;

// JWTTimeRules are the rules of the time checks that every verification
// applies after the signature.
struct JWTTimeRules {
  // The leeway on both "exp" and "iat", in seconds: a token stays
  // acceptable until this long after its "exp", and may be dated this far
  // ahead of the clock.
  int64_t leeway_seconds = kDefaultJWTLeewaySeconds;
};

// JSONWebKey is one verified-to-load public key of an identity provider.
// Keys are immutable once loaded, hold no lock, and may verify on several
// threads at once. They move but do not copy.
class JSONWebKey {
 public:
  // The "alg" of a key or token; 0 when a key names none.
  enum class KeyAlgorithm : int32_t {
    kNone = 0,
    kRS256 = 1,  // RSASSA-PKCS1-v1_5, SHA-256
    kRS384 = 2,
    kRS512 = 3,
    kPS256 = 4,  // RSASSA-PSS, SHA-256
    kPS384 = 5,
    kPS512 = 6,
    kES256 = 7,  // ECDSA, SHA-256
    kES384 = 8,
    kES512 = 9,
  };
  enum class KeyType : int32_t { kRSA = 0, kEC = 1 };
  enum class KeyUse : int32_t { kNone = 0, kSig = 1, kEnc = 2 };
  using Curve = tarnik::signing::hilev::PublicKeyEC::Curve;

  // Outside input is bounded before it is parsed: a key or key-set text of
  // more than kMaxTextBytes, JSON nested deeper than jose::kMaxJSONDepth, or a
  // "keys" array of more than kMaxKeys elements is refused.
  static constexpr size_t kMaxTextBytes = 1 << 20;
  static constexpr size_t kMaxKeys = 100;

  // A default-made key is empty: no identifier, type RSA, use and algorithm
  // 0, no public key, no curve. It verifies nothing.
  JSONWebKey();
  JSONWebKey(JSONWebKey&&) noexcept;
  JSONWebKey& operator=(JSONWebKey&&) noexcept;
  JSONWebKey(const JSONWebKey&) = delete;
  JSONWebKey& operator=(const JSONWebKey&) = delete;
  ~JSONWebKey();

  // LoadJWKFromJSON loads one key from its JSON text. Throws ClientException
  // code 1, reason 114, "LoadJWKFromJSON: invalid JSON web key: ..." when
  // the text is not well-formed UTF-8 ("not utf8"), too long or nested too
  // deeply; the JSON parser's errors for a text that is not an object; and
  // the key errors of parseJWK below.
  static JSONWebKey LoadJWKFromJSON(const std::string& text);

  // LoadJWKSetFromJSON loads every key of a key set {"keys":[...]}, in array
  // order. Keys whose "kty" is a string other than "RSA" and "EC" (such as
  // "OKP" or "oct") are left out, so that a provider that also publishes
  // keys of other types stays usable; any other key that fails to load fails
  // the whole set. Throws ClientException code 1, reason 114,
  // "LoadJWKSetFromJSON: ..." with "invalid JSON web key: not utf8" (or
  // "...: too long", "...: nested too deeply"), "can't extract JSON web
  // keys: 'keys' field was not array" or "can't extract JSON web keys: more
  // than 100 keys"; the JSON parser's errors; and the key errors of
  // parseJWK. An empty array gives an empty set.
  static std::vector<JSONWebKey> LoadJWKSetFromJSON(const std::string& text);

  // GetAlgFromString maps the exact, case-sensitive names "RS256" ...
  // "ES512" to their algorithm; any other text gives nullopt.
  static std::optional<KeyAlgorithm> GetAlgFromString(const std::string& alg);

  // CountCandidates returns how many keys of `keys` pass canVerifySignature
  // for `token`; a caller that finds none may fetch the provider's keys
  // again before it gives up.
  static size_t CountCandidates(const std::vector<JSONWebKey>& keys, const JSONWebToken& token);

  // VerifyWithKeySet verifies `token` with the one key of `keys` that can
  // verify it and returns the token's payload. Throws JWKVerificationError
  // (code 2, reason 53) when no key fits ("Failed to verify JWT signature:
  // None of N JSON web key(s) in set matched signing, algorithm, and public
  // key", N the size of the set) or several do ("...: Could not
  // disambiguate which of N JSON web keys to use", N the candidates; no key
  // is then tried), and what VerifySignature throws.
  static Json::Value VerifyWithKeySet(const std::vector<JSONWebKey>& keys,
                                      const JSONWebToken& token, const IClock* clock,
                                      const JWTTimeRules& rules = JWTTimeRules());
  // VerifyWithKeySet of a token its caller is done with: the same checks,
  // and the payload is moved out of `token` rather than copied.
  static Json::Value VerifyWithKeySet(const std::vector<JSONWebKey>& keys, JSONWebToken&& token,
                                      const IClock* clock,
                                      const JWTTimeRules& rules = JWTTimeRules());

  // VerifySignature checks that this key may sign (not "enc") and names no
  // other algorithm than the token's, verifies the token's signature over its
  // signing input with the token's algorithm, then the payload's times
  // against `clock` (read once) under `rules`, and returns a copy of the
  // payload. Every failure is a JWKVerificationError: a bad signature
  // carries the crypto layer's text, another crypto failure "Failed to
  // verify JWT signature (error code: N)"; the time checks fail with
  // "Missing clock in verifyPayload", "invalid attestation issued-at time",
  // "invalid attestation expiration time", "attestation is expired" (now at
  // or after exp + leeway), "attestation issued in the future (after current
  // clock time)" (now + leeway before iat) and "no issuer base url
  // provided", in that order.
  Json::Value VerifySignature(const JSONWebToken& token, const IClock* clock,
                              const JWTTimeRules& rules = JWTTimeRules()) const;

  // canVerifySignature tells whether this key is a candidate for `token`:
  // its use is not "enc", it names no algorithm or the token's, its type
  // (and curve) fit the token's algorithm (FitsAlgorithm), and it has no
  // identifier, or the token has none, or both are equal. A key of the
  // wrong type is no candidate even without "kid" or "alg": it could not
  // verify the token, and counting it would make a fitting key ambiguous.
  bool canVerifySignature(const JSONWebToken& token) const;

  // FitsAlgorithm tells whether `alg` is one this key's type can verify:
  // RS and PS algorithms for RSA keys, ES256, ES384 and ES512 for EC keys on
  // P-256, P-384 and P-521 respectively.
  bool FitsAlgorithm(KeyAlgorithm alg) const;

  const std::string& KeyID() const { return kid_; }
  KeyType Type() const { return kty_; }
  KeyUse Use() const { return use_; }
  KeyAlgorithm Algorithm() const { return alg_; }
  std::optional<Curve> GetCurve() const { return curve_; }

 private:
  using RSADigest = tarnik::signing::hilev::PublicKeyRSA::Digest;
  using ECDigest = tarnik::signing::hilev::PublicKeyEC::Digest;

  // parseJWK fills this key from the JSON value of one key: "kid", "use",
  // "alg" (each optional, a string when present), then the required "kty"
  // and the numbers of that type. Throws JWKLoadingError (code 2, reason
  // 54) for a value that is no object, an unknown "use", "alg", "kty" or
  // "crv", an empty number, an algorithm that does not fit the curve, and
  // "Failed to load JWK (error code: N)" when the crypto layer refuses the
  // key; JSONGetValueException for a member of the wrong type or a missing
  // one, Base64DecodeException for a number that is not strict base64url,
  // and JWKVerificationError "Invalid algorithm for EC key" for an EC key
  // that names an RSA algorithm.
  void parseJWK(const Json::Value& value);

  // chooseKey is the one candidate of `keys` for `token`, or the error of
  // VerifyWithKeySet.
  static const JSONWebKey& chooseKey(const std::vector<JSONWebKey>& keys,
                                     const JSONWebToken& token);
  // checkSignatureAndTimes is VerifySignature without the copy of the
  // payload.
  void checkSignatureAndTimes(const JSONWebToken& token, const IClock* clock,
                              const JWTTimeRules& rules) const;
  void parseRSA(const Json::Value& value);
  void parseEC(const Json::Value& value);

  RSADigest getRSADigestFromAlg(KeyAlgorithm alg) const;
  ECDigest getECDigestFromAlg(KeyAlgorithm alg) const;
  static ECDigest getDigestForCurve(Curve curve);
  std::optional<Curve> getCurveFromString(const std::string& crv) const;

  void verifyRSA(const std::string& signing_input, KeyAlgorithm alg,
                 const std::string& signature) const;
  void verifyEC(const std::string& signing_input, KeyAlgorithm alg,
                const std::string& signature) const;

  std::string kid_;
  KeyType kty_ = KeyType::kRSA;
  KeyUse use_ = KeyUse::kNone;
  KeyAlgorithm alg_ = KeyAlgorithm::kNone;
  std::unique_ptr<tarnik::signing::hilev::PublicKeyRSA> rsa_;
  std::unique_ptr<tarnik::signing::hilev::PublicKeyEC> ec_;
  std::optional<Curve> curve_;
};

}  // namespace halcyx
