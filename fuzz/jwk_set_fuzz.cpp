// Identity providers' key sets: the set loader with its bounds and the
// loading of each key, then the candidate choice for a fixed token.
//
// Input: the key-set text.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "fuzz_support.h"
#include "identity/json_web_key.h"
#include "identity/json_web_token.h"

namespace {

using halcyx::JSONWebKey;
using halcyx::JSONWebToken;

// A token that names no key, so that every signing key of a matching
// algorithm is a candidate.
const JSONWebToken& AnyKeyToken() {
  static const JSONWebToken token = JSONWebToken::LoadJWT("eyJhbGciOiJSUzI1NiJ9.e30.");
  return token;
}

bool KnownType(const Json::Value& key) {
  return !key.isObject() || !key.isMember("kty") || !key["kty"].isString() ||
         key["kty"].asString() == "RSA" || key["kty"].asString() == "EC";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<JSONWebKey> keys;
  try {
    keys = JSONWebKey::LoadJWKSetFromJSON(text);
  } catch (const halcyx::InternalError& e) {
    FUZZ_CHECK(e.code() == 1 || e.code() == 2, "LoadJWKSetFromJSON: unexpected code");
    return 0;
  }
  FUZZ_CHECK(text.size() <= JSONWebKey::kMaxTextBytes, "took an overlong set");
  FUZZ_CHECK(keys.size() <= JSONWebKey::kMaxKeys, "took too many keys");

  // Every key of a known type loaded, and only those.
  const Json::Value root = halcyx::json::parseStringAsObject(text);
  size_t known = 0;
  for (const Json::Value& key : root["keys"]) known += KnownType(key) ? 1 : 0;
  FUZZ_CHECK(keys.size() == known, "a key of a known type was left out");

  size_t rsa_signing = 0;
  for (const JSONWebKey& key : keys) {
    const bool ec = key.Type() == JSONWebKey::KeyType::kEC;
    FUZZ_CHECK(ec == key.GetCurve().has_value(), "curve and key type disagree");
    if (!ec && key.Use() != JSONWebKey::KeyUse::kEnc &&
        (key.Algorithm() == JSONWebKey::KeyAlgorithm::kNone ||
         key.Algorithm() == JSONWebKey::KeyAlgorithm::kRS256)) {
      ++rsa_signing;
    }
  }
  const size_t candidates = JSONWebKey::CountCandidates(keys, AnyKeyToken());
  FUZZ_CHECK(candidates >= rsa_signing, "a fitting RSA key is no candidate");
  FUZZ_CHECK(candidates <= keys.size(), "more candidates than keys");
  return 0;
}
