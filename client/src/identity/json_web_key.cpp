#include "identity/json_web_key.h"

#include <utility>

#include "foundation/base64.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "identity/jose_text.h"
#include "identity/json_web_token.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {

namespace {

using tarnik::signing::hilev::PublicKeyEC;
using tarnik::signing::hilev::PublicKeyRSA;

constexpr int32_t kReasonTextLoading = 114;

[[noreturn]] void ThrowTextError(const char* operation, const std::string& text) {
  throw ClientException(1, std::string(operation) + ": " + text, kReasonTextLoading);
}

// CheckText bounds a key or key-set text before the JSON parser sees it.
void CheckText(const char* operation, const std::string& text) {
  if (text.size() > JSONWebKey::kMaxTextBytes) {
    ThrowTextError(operation, "invalid JSON web key: too long");
  }
  if (!jose::IsWellFormedUTF8(text)) ThrowTextError(operation, "invalid JSON web key: not utf8");
  if (!jose::NestingWithin(text, jose::kMaxJSONDepth)) {
    ThrowTextError(operation, "invalid JSON web key: nested too deeply");
  }
}

// MemberText reads an optional string member: present means it must be a
// string (an empty one included).
std::optional<std::string> OptionalText(const Json::Value& object, const char* name) {
  if (!object.isMember(name)) return std::nullopt;
  return json::getStringFromObject(object, name, json::AllowEmpty);
}

// Number reads and decodes a required base64url member.
std::string Number(const Json::Value& object, const char* name) {
  return base64::decode_url_strict(json::getStringFromObject(object, name, json::AllowEmpty),
                                   true);
}

// IsKnownKeyType tells whether `kty` names a type this system verifies.
bool IsKnownKeyType(const std::string& kty) { return kty == "RSA" || kty == "EC"; }

[[noreturn]] void ThrowVerification(const std::string& message) {
  throw JWKVerificationError(message);
}

}  // namespace

JSONWebKey::JSONWebKey() = default;
JSONWebKey::JSONWebKey(JSONWebKey&&) noexcept = default;
JSONWebKey& JSONWebKey::operator=(JSONWebKey&&) noexcept = default;
JSONWebKey::~JSONWebKey() = default;

JSONWebKey JSONWebKey::LoadJWKFromJSON(const std::string& text) {
  CheckText("LoadJWKFromJSON", text);
  JSONWebKey key;
  key.parseJWK(json::parseStringAsObject(text));
  return key;
}

std::vector<JSONWebKey> JSONWebKey::LoadJWKSetFromJSON(const std::string& text) {
  static constexpr const char* kOperation = "LoadJWKSetFromJSON";
  CheckText(kOperation, text);
  const Json::Value root = json::parseStringAsObject(text);
  const Json::Value& array = root["keys"];
  if (!array.isArray()) {
    ThrowTextError(kOperation, "can't extract JSON web keys: 'keys' field was not array");
  }
  if (array.size() > kMaxKeys) {
    ThrowTextError(kOperation, "can't extract JSON web keys: more than " +
                                   std::to_string(kMaxKeys) + " keys");
  }
  std::vector<JSONWebKey> keys;
  keys.reserve(array.size());
  for (const Json::Value& element : array) {
    // A key of a type this system does not verify is not an error in the
    // set: providers publish such keys beside their RSA and EC keys. Its
    // other members are not read, so nothing about it can fail the set.
    if (element.isObject() && element.isMember("kty") && element["kty"].isString() &&
        !IsKnownKeyType(element["kty"].asString())) {
      continue;
    }
    JSONWebKey key;
    key.parseJWK(element);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::optional<JSONWebKey::KeyAlgorithm> JSONWebKey::GetAlgFromString(const std::string& alg) {
  static const std::pair<const char*, KeyAlgorithm> kNames[] = {
      {"RS256", KeyAlgorithm::kRS256}, {"RS384", KeyAlgorithm::kRS384},
      {"RS512", KeyAlgorithm::kRS512}, {"PS256", KeyAlgorithm::kPS256},
      {"PS384", KeyAlgorithm::kPS384}, {"PS512", KeyAlgorithm::kPS512},
      {"ES256", KeyAlgorithm::kES256}, {"ES384", KeyAlgorithm::kES384},
      {"ES512", KeyAlgorithm::kES512},
  };
  for (const auto& entry : kNames) {
    if (alg == entry.first) return entry.second;
  }
  return std::nullopt;
}

size_t JSONWebKey::CountCandidates(const std::vector<JSONWebKey>& keys,
                                   const JSONWebToken& token) {
  size_t count = 0;
  for (const JSONWebKey& key : keys) {
    if (key.canVerifySignature(token)) ++count;
  }
  return count;
}

Json::Value JSONWebKey::VerifyWithKeySet(const std::vector<JSONWebKey>& keys,
                                         const JSONWebToken& token, const IClock* clock,
                                         const JWTTimeRules& rules) {
  return chooseKey(keys, token).VerifySignature(token, clock, rules);
}

Json::Value JSONWebKey::VerifyWithKeySet(const std::vector<JSONWebKey>& keys, JSONWebToken&& token,
                                         const IClock* clock, const JWTTimeRules& rules) {
  chooseKey(keys, token).checkSignatureAndTimes(token, clock, rules);
  return token.TakePayload();
}

const JSONWebKey& JSONWebKey::chooseKey(const std::vector<JSONWebKey>& keys,
                                        const JSONWebToken& token) {
  const JSONWebKey* chosen = nullptr;
  size_t candidates = 0;
  for (const JSONWebKey& key : keys) {
    if (!key.canVerifySignature(token)) continue;
    ++candidates;
    chosen = &key;
  }
  if (candidates == 0) {
    ThrowVerification("Failed to verify JWT signature: None of " + std::to_string(keys.size()) +
                      " JSON web key(s) in set matched signing, algorithm, and public key");
  }
  if (candidates > 1) {
    ThrowVerification("Failed to verify JWT signature: Could not disambiguate which of " +
                      std::to_string(candidates) + " JSON web keys to use");
  }
  return *chosen;
}

Json::Value JSONWebKey::VerifySignature(const JSONWebToken& token, const IClock* clock,
                                        const JWTTimeRules& rules) const {
  checkSignatureAndTimes(token, clock, rules);
  return token.Payload();
}

void JSONWebKey::checkSignatureAndTimes(const JSONWebToken& token, const IClock* clock,
                                        const JWTTimeRules& rules) const {
  if (use_ == KeyUse::kEnc) ThrowVerification("JWK does not support signing");
  if (alg_ != KeyAlgorithm::kNone && alg_ != token.Algorithm()) {
    ThrowVerification("JWT \"alg\" has to match JWK \"alg\"");
  }
  try {
    if (kty_ == KeyType::kEC) {
      verifyEC(token.SigningInput(), token.Algorithm(), token.Signature());
    } else {
      verifyRSA(token.SigningInput(), token.Algorithm(), token.Signature());
    }
  } catch (const tarnik::CryptoException& e) {
    if (e.error() == tarnik::TarnikError::VERIFICATION_FAILED) ThrowVerification(e.what());
    ThrowVerification("Failed to verify JWT signature (error code: " + std::to_string(e.code()) +
                      ")");
  }

  if (clock == nullptr) ThrowVerification("Missing clock in verifyPayload");
  const Json::Value& payload = token.Payload();
  const bool is_object = payload.isObject();
  auto whole_seconds = [&](const char* name) -> std::optional<int64_t> {
    if (!is_object || !payload.isMember(name) || !payload[name].isInt64()) return std::nullopt;
    return payload[name].asInt64();
  };
  const std::optional<int64_t> iat = whole_seconds("iat");
  if (!iat) ThrowVerification("invalid attestation issued-at time");
  const std::optional<int64_t> exp = whole_seconds("exp");
  if (!exp) ThrowVerification("invalid attestation expiration time");

  // Saturating: the times are outside input, and a far-off "exp" must not
  // wrap around into the past.
  const int64_t now = clock->UTCnow();
  const int64_t leeway = SecondsToNanos(rules.leeway_seconds);
  if (now >= SaturatingAdd(SecondsToNanos(*exp), leeway)) {
    ThrowVerification("attestation is expired");
  }
  if (SaturatingAdd(now, leeway) < SecondsToNanos(*iat)) {
    ThrowVerification("attestation issued in the future (after current clock time)");
  }
  if (!payload.isMember("iss")) ThrowVerification("no issuer base url provided");
}

bool JSONWebKey::canVerifySignature(const JSONWebToken& token) const {
  if (use_ == KeyUse::kEnc) return false;
  if (alg_ != KeyAlgorithm::kNone && alg_ != token.Algorithm()) return false;
  if (!FitsAlgorithm(token.Algorithm())) return false;
  return kid_.empty() || token.KeyID().empty() || kid_ == token.KeyID();
}

bool JSONWebKey::FitsAlgorithm(KeyAlgorithm alg) const {
  switch (alg) {
    case KeyAlgorithm::kRS256:
    case KeyAlgorithm::kRS384:
    case KeyAlgorithm::kRS512:
    case KeyAlgorithm::kPS256:
    case KeyAlgorithm::kPS384:
    case KeyAlgorithm::kPS512:
      return kty_ == KeyType::kRSA;
    case KeyAlgorithm::kES256:
      return kty_ == KeyType::kEC && curve_ == Curve::kP256;
    case KeyAlgorithm::kES384:
      return kty_ == KeyType::kEC && curve_ == Curve::kP384;
    case KeyAlgorithm::kES512:
      return kty_ == KeyType::kEC && curve_ == Curve::kP521;
    case KeyAlgorithm::kNone:
      break;
  }
  return false;
}

void JSONWebKey::parseJWK(const Json::Value& value) {
  if (!value.isObject()) {
    throw JWKLoadingError("expected JWK to be an object, got " +
                          json::valueTypeToString(value.type()));
  }
  if (std::optional<std::string> kid = OptionalText(value, "kid")) kid_ = std::move(*kid);
  if (std::optional<std::string> use = OptionalText(value, "use")) {
    if (*use == "sig") {
      use_ = KeyUse::kSig;
    } else if (*use == "enc") {
      use_ = KeyUse::kEnc;
    } else {
      throw JWKLoadingError("unknown or unsupported \"use\" value");
    }
  }
  if (std::optional<std::string> alg = OptionalText(value, "alg")) {
    const std::optional<KeyAlgorithm> known = GetAlgFromString(*alg);
    if (!known) throw JWKLoadingError("invalid or unsupported message digest algorithm in \"alg\"");
    alg_ = *known;
  }
  const std::string kty = json::getStringFromObject(value, "kty", json::AllowEmpty);
  try {
    if (kty == "RSA") {
      kty_ = KeyType::kRSA;
      parseRSA(value);
    } else if (kty == "EC") {
      kty_ = KeyType::kEC;
      parseEC(value);
    } else {
      throw JWKLoadingError("unknown or unsupported key type in \"kty\"");
    }
  } catch (const tarnik::CryptoException& e) {
    throw JWKLoadingError("Failed to load JWK (error code: " + std::to_string(e.code()) + ")");
  }
}

void JSONWebKey::parseRSA(const Json::Value& value) {
  const std::string n = Number(value, "n");
  const std::string e = Number(value, "e");
  if (n.empty()) throw JWKLoadingError("\"n\" is empty");
  if (e.empty()) throw JWKLoadingError("\"e\" is empty");
  rsa_ = std::make_unique<PublicKeyRSA>(PublicKeyRSA::Load(n, e));
}

void JSONWebKey::parseEC(const Json::Value& value) {
  const std::string x = Number(value, "x");
  const std::string y = Number(value, "y");
  if (x.empty()) throw JWKLoadingError("\"x\" is empty");
  if (y.empty()) throw JWKLoadingError("\"y\" is empty");
  const std::optional<Curve> curve =
      getCurveFromString(json::getStringFromObject(value, "crv", json::AllowEmpty));
  if (!curve) throw JWKLoadingError("unsupported curve name in \"crv\" field");
  if (alg_ != KeyAlgorithm::kNone && getECDigestFromAlg(alg_) != getDigestForCurve(*curve)) {
    throw JWKLoadingError("invalid algorithm for selected curve");
  }
  ec_ = std::make_unique<PublicKeyEC>(PublicKeyEC::Load(*curve, x, y));
  curve_ = curve;
}

JSONWebKey::RSADigest JSONWebKey::getRSADigestFromAlg(KeyAlgorithm alg) const {
  switch (alg) {
    case KeyAlgorithm::kRS256:
      return RSADigest::kSha256Pkcs1;
    case KeyAlgorithm::kRS384:
      return RSADigest::kSha384Pkcs1;
    case KeyAlgorithm::kRS512:
      return RSADigest::kSha512Pkcs1;
    case KeyAlgorithm::kPS256:
      return RSADigest::kSha256Pss;
    case KeyAlgorithm::kPS384:
      return RSADigest::kSha384Pss;
    case KeyAlgorithm::kPS512:
      return RSADigest::kSha512Pss;
    default:
      break;
  }
  ThrowVerification("Invalid algorithm for RSA key");
}

JSONWebKey::ECDigest JSONWebKey::getECDigestFromAlg(KeyAlgorithm alg) const {
  switch (alg) {
    case KeyAlgorithm::kES256:
      return ECDigest::kSha256;
    case KeyAlgorithm::kES384:
      return ECDigest::kSha384;
    case KeyAlgorithm::kES512:
      return ECDigest::kSha512;
    default:
      break;
  }
  ThrowVerification("Invalid algorithm for EC key");
}

JSONWebKey::ECDigest JSONWebKey::getDigestForCurve(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return ECDigest::kSha256;
    case Curve::kP384:
      return ECDigest::kSha384;
    case Curve::kP521:
      return ECDigest::kSha512;
  }
  return ECDigest::kSha256;  // not reached: every curve is listed
}

std::optional<JSONWebKey::Curve> JSONWebKey::getCurveFromString(const std::string& crv) const {
  if (crv == "P-256") return Curve::kP256;
  if (crv == "P-384") return Curve::kP384;
  if (crv == "P-521") return Curve::kP521;
  return std::nullopt;
}

void JSONWebKey::verifyRSA(const std::string& signing_input, KeyAlgorithm alg,
                           const std::string& signature) const {
  if (!rsa_) ThrowVerification("PublicKeyRSA wasn't loaded");
  rsa_->VerifyRSA(signing_input, getRSADigestFromAlg(alg), signature);
}

void JSONWebKey::verifyEC(const std::string& signing_input, KeyAlgorithm alg,
                          const std::string& signature) const {
  if (!ec_ || !curve_) ThrowVerification("PublicKeyEC wasn't loaded");
  const ECDigest digest = getECDigestFromAlg(alg);
  if (digest != getDigestForCurve(*curve_)) {
    ThrowVerification("JWT \"alg\" does not match curve type");
  }
  ec_->VerifyEC(signing_input, digest, signature);
}

}  // namespace halcyx
