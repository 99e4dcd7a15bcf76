// Signed JSON Web Tokens and the JSON Web Keys that verify them, made with
// libcrypto at test time and written out by code of their own (base64url,
// the JWS signature forms), so that the library's readers are checked
// against an encoder they had no part in. Nothing here is stored on disk,
// and private keys never leave the key object.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halcyx {
namespace test {

// The optional members of a published key. Empty texts are left out.
struct JwkMembers {
  std::string kid;
  std::string alg;
  std::string use;
};

// JoseSigningKey is a private RSA or EC key made with libcrypto. Copies share
// the key; a key may sign from several threads at once.
class JoseSigningKey {
 public:
  // Rsa makes an RSA key of `bits` bits with exponent 65537.
  static JoseSigningKey Rsa(int bits = 2048);
  // Ec makes a key on "P-256", "P-384" or "P-521"; any other name throws
  // std::invalid_argument.
  static JoseSigningKey Ec(const std::string& curve);
  // ForAlg makes an RSA 2048 key for "RS*" and "PS*", and a key on the
  // algorithm's curve for "ES256", "ES384", "ES512".
  static JoseSigningKey ForAlg(const std::string& alg);

  bool is_rsa() const { return curve_.empty(); }
  // curve is "P-256", "P-384" or "P-521" for EC keys, empty for RSA.
  const std::string& curve() const { return curve_; }

  // PublicJwk returns the public key as a JSON Web Key object text: "kty",
  // the members given, then "n" and "e" or "crv", "x" and "y" (coordinates
  // at the field's full width), all base64url without padding.
  std::string PublicJwk(const JwkMembers& members = JwkMembers()) const;

  // Sign returns the JWS signature of `input` under `alg` ("RS256" ...
  // "ES512"): PKCS#1 v1.5, PSS with MGF1 over the same hash and a salt as
  // long as the digest, or ECDSA as r || s at the field's width. The key
  // type is not checked against the algorithm, so that tests can make
  // mismatched tokens; libcrypto failures throw std::runtime_error.
  std::string Sign(const std::string& alg, const std::string& input) const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  JoseSigningKey(std::shared_ptr<EVP_PKEY> key, std::string curve)
      : key_(std::move(key)), curve_(std::move(curve)) {}

  std::shared_ptr<EVP_PKEY> key_;
  std::string curve_;
};

// Base64Url is the URL-safe base64 text of `bytes` without padding.
std::string Base64Url(const std::string& bytes);

// TokenHeader returns {"alg":alg,"typ":"JWT","kid":kid}, with "typ" and "kid"
// left out when empty.
std::string TokenHeader(const std::string& alg, const std::string& kid = "",
                        const std::string& typ = "JWT");

// SignCompact returns the compact token of the header and payload texts as
// given: base64url(header) "." base64url(payload) "." base64url(signature).
std::string SignCompact(const JoseSigningKey& key, const std::string& alg,
                        const std::string& header_json, const std::string& payload_json);

// SignToken is SignCompact with TokenHeader(alg, kid).
std::string SignToken(const JoseSigningKey& key, const std::string& alg, const std::string& kid,
                      const std::string& payload_json);

// KeySetJson returns {"keys":[...]} of the key object texts in order.
std::string KeySetJson(const std::vector<std::string>& jwks);

// ClaimsJson returns {"iss":iss,"iat":iat,"exp":exp} followed by the extra
// members text (which, when not empty, starts with a comma), e.g.
// ClaimsJson("https://idp.example.test", 1600000000, 1600003600,
// R"(,"email":"a@example.test")").
std::string ClaimsJson(const std::string& iss, long long iat, long long exp,
                       const std::string& extra = "");

}  // namespace test
}  // namespace halcyx
