/*
 * Checks how JSON web keys are read from text, how a set yields the one key for a signed token,
 * and how a single key verifies it. The tests take key texts from pairs generated at run time,
 * bend single members, and compare the result or the thrown text with an exact expectation. Tokens
 * are signed here too, so a row can pair a signature with keys that fit it or do not. A manual
 * clock is set to the tokens' issue time, so outcomes turn on keys and algorithms alone.
 */
#include "identity/json_web_key.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "identity/json_web_token.h"
#include "identity/thrown.h"
#include "support/foundation/manual_clock.h"
#include "support/tarnik/jose_signer.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

using test::ClaimsJson;
using test::JoseSigningKey;
using test::KeySetJson;
using test::SignToken;

// Seconds, as the claims count them. The manual clock counts nanoseconds, so the tests multiply by
// 1'000'000'000; 1.7e18 still fits a signed 64-bit number.
constexpr int64_t kNow = 1'700'000'000;

// Two RSA keys differ in nothing but their key material, so picking the wrong one shows as a
// failed signature. The two curves give keys that share the type EC but fit different algorithms.
struct Keys {
  JoseSigningKey rsa_a = JoseSigningKey::Rsa();
  JoseSigningKey rsa_b = JoseSigningKey::Rsa();
  JoseSigningKey p256 = JoseSigningKey::Ec("P-256");
  JoseSigningKey p384 = JoseSigningKey::Ec("P-384");
};

// The function-local static generates the pairs on first use, once per process. The reference is
// const, so no test changes what another one reads.
const Keys& K() {
  static const Keys keys;
  return keys;
}

std::string Claims() { return ClaimsJson("https://idp.example.test", kNow, kNow + 60); }

// Gives "ok" when f returns, else a number and the text of what f threw. Where two things are
// wrong, the exact text also shows which check came first.
std::string Outcome(const std::function<void()>& f) { return test::WhatOf(f); }

// With returns the key text with member `name` set to `value`; Without
// with the member taken out.
std::string With(const std::string& jwk, const char* name, const Json::Value& value) {
  // The change is made on the parsed object, so value may have a type that is wrong for the
  // member, such as the number 5 for n. An existing member is overwritten, an absent one added.
  Json::Value key = json::parseStringAsObject(jwk);
  key[name] = value;
  return json::to_string(key);
}
std::string Without(const std::string& jwk, const char* name) {
  Json::Value key = json::parseStringAsObject(jwk);
  key.removeMember(name);
  return json::to_string(key);
}

// A set leaves this key out because of its type. Its use value is refused when the key is read
// alone, so a set that loads with it shows that the members of a left-out key are not judged.
const char* const kOkp =
    R"({"kty":"OKP","crv":"Ed25519","alg":"EdDSA","use":"weird","kid":"okp",)"
    R"("x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})";
// A symmetric key. It names no use, so reading it alone fails on kty, while kOkp read alone
// already fails on use.
const char* const kOct = R"({"kty":"oct","k":"AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow"})";

// Each row pairs a key set with one token. A key drops out when its kid or alg differs from the
// token's, its use is enc, or its type or curve does not fit the token's algorithm. A kid or alg
// missing on the key, or a kid missing on the token, excludes nothing. Only exactly one remaining
// key leads to a signature check that can succeed.
TEST(JSONWebKeySetTest, CandidatesTable) {
  const JoseSigningKey& a = K().rsa_a;
  const JoseSigningKey& b = K().rsa_b;
  const std::string none_of = "2: Failed to verify JWT signature: None of ";
  // The number that follows counts the candidates, whereas after none_of it counts the keys in the
  // set: two RSA keys and one EC key give 2 here for an RS256 token without kid.
  const std::string ambiguous = "2: Failed to verify JWT signature: Could not disambiguate which of ";
  struct Case {
    const char* name;
    std::vector<std::string> set;
    std::string token;
    // Checked apart from the outcome, because a single candidate can still fail: the token signed
    // by b but naming kid a has only a as candidate, and its signature does not verify.
    size_t candidates;
    std::string outcome;
  };
  // The texts given to PublicJwk are kid, alg and use, in that order. For the ES256 token with kid
  // e1, the RSA key has no kid that excludes it but the wrong type, the P-384 key has another kid,
  // and the P-256 key remains, so the count is 1. In the last row three of the four elements are
  // left out for their kty, and only a remains.
  const Case cases[] = {
      {"kids pick the key", {a.PublicJwk({"a", "", ""}), b.PublicJwk({"b", "", ""})},
       SignToken(b, "RS256", "b", Claims()), 1, "ok"},
      {"no kid fits", {a.PublicJwk({"a", "", ""}), b.PublicJwk({"b", "", ""})},
       SignToken(b, "RS256", "c", Claims()), 0,
       none_of + "2 JSON web key(s) in set matched signing, algorithm, and public key"},
      {"kids are compared byte for byte", {a.PublicJwk({"A", "", ""})},
       SignToken(a, "RS256", "a", Claims()), 0,
       none_of + "1 JSON web key(s) in set matched signing, algorithm, and public key"},
      {"empty set", {}, SignToken(a, "RS256", "a", Claims()), 0,
       none_of + "0 JSON web key(s) in set matched signing, algorithm, and public key"},
      {"two keys without kid or alg, token without kid", {a.PublicJwk(), b.PublicJwk()},
       SignToken(a, "RS256", "", Claims()), 2, ambiguous + "2 JSON web keys to use"},
      {"a key without kid is a candidate for every token",
       {a.PublicJwk({"a", "", ""}), b.PublicJwk()}, SignToken(a, "RS256", "a", Claims()), 2,
       ambiguous + "2 JSON web keys to use"},
      {"a token without kid fits every key of its algorithm's type",
       {a.PublicJwk({"a", "", ""}), b.PublicJwk({"b", "", ""}), K().p256.PublicJwk({"e", "", ""})},
       SignToken(a, "RS256", "", Claims()), 2, ambiguous + "2 JSON web keys to use"},
      {"alg tells keys apart",
       {a.PublicJwk({"", "RS256", ""}), b.PublicJwk({"", "PS256", ""})},
       SignToken(b, "PS256", "", Claims()), 1, "ok"},
      {"enc keys are never candidates", {a.PublicJwk({"k", "", "enc"}), b.PublicJwk({"k", "", "sig"})},
       SignToken(b, "RS256", "k", Claims()), 1, "ok"},
      {"only an enc key", {a.PublicJwk({"k", "", "enc"})}, SignToken(a, "RS256", "k", Claims()), 0,
       none_of + "1 JSON web key(s) in set matched signing, algorithm, and public key"},
      {"the one candidate decides, though another key would verify",
       {a.PublicJwk({"a", "", ""}), b.PublicJwk({"b", "", ""})},
       SignToken(b, "RS256", "a", Claims()), 1,
       "2: " + tarnik::CryptoException::MessageFor(8)},
      // The key's type (and curve) must fit the token's algorithm.
      {"an EC key is no candidate for an RSA token", {K().p256.PublicJwk({"k", "", ""})},
       SignToken(a, "RS256", "k", Claims()), 0,
       none_of + "1 JSON web key(s) in set matched signing, algorithm, and public key"},
      {"an RSA key without kid beside EC keys with kids",
       {a.PublicJwk(), K().p256.PublicJwk({"e1", "", ""}), K().p384.PublicJwk({"e2", "", ""})},
       SignToken(K().p256, "ES256", "e1", Claims()), 1, "ok"},
      {"a kid-less key of the wrong type", {a.PublicJwk()},
       SignToken(K().p256, "ES256", "new", Claims()), 0,
       none_of + "1 JSON web key(s) in set matched signing, algorithm, and public key"},
      {"an EC key of another curve", {K().p384.PublicJwk(), K().p256.PublicJwk()},
       SignToken(K().p256, "ES256", "", Claims()), 1, "ok"},
      {"unsupported key types beside good ones",
       {kOkp, a.PublicJwk({"a", "", ""}), kOct, With(b.PublicJwk(), "kty", "")},
       SignToken(a, "RS256", "", Claims()), 1, "ok"},
  };
  test::ManualClock clock(kNow * 1'000'000'000LL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<JSONWebKey> keys = JSONWebKey::LoadJWKSetFromJSON(KeySetJson(c.set));
    const JSONWebToken token = JSONWebToken::LoadJWT(c.token);
    EXPECT_EQ(JSONWebKey::CountCandidates(keys, token), c.candidates);
    // In several refused rows the set does hold the key that made the signature. The keys are not
    // tried in turn until one verifies; the choice must be clear beforehand.
    EXPECT_EQ(Outcome([&] { JSONWebKey::VerifyWithKeySet(keys, token, &clock); }), c.outcome);
  }
}

// The set has four elements and the second is of an unsupported type. Three keys come back in the
// order of the text, so the P-384 key moves up to index 1.
TEST(JSONWebKeySetTest, LoadsKeysInOrderWithTheirMembers) {
  const std::vector<JSONWebKey> keys = JSONWebKey::LoadJWKSetFromJSON(
      KeySetJson({K().rsa_a.PublicJwk({"r", "PS384", "sig"}), kOkp,
                  K().p384.PublicJwk({"e", "", "enc"}), K().p256.PublicJwk()}));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].KeyID(), "r");
  EXPECT_EQ(keys[0].Type(), JSONWebKey::KeyType::kRSA);
  EXPECT_EQ(keys[0].Use(), JSONWebKey::KeyUse::kSig);
  EXPECT_EQ(keys[0].Algorithm(), JSONWebKey::KeyAlgorithm::kPS384);
  EXPECT_FALSE(keys[0].GetCurve().has_value());
  EXPECT_EQ(keys[1].KeyID(), "e");
  EXPECT_EQ(keys[1].Type(), JSONWebKey::KeyType::kEC);
  EXPECT_EQ(keys[1].Use(), JSONWebKey::KeyUse::kEnc);
  EXPECT_EQ(keys[1].GetCurve(), JSONWebKey::Curve::kP384);
  EXPECT_EQ(keys[2].KeyID(), "");
  EXPECT_EQ(keys[2].Use(), JSONWebKey::KeyUse::kNone);
  EXPECT_EQ(keys[2].Algorithm(), JSONWebKey::KeyAlgorithm::kNone);
  EXPECT_EQ(keys[2].GetCurve(), JSONWebKey::Curve::kP256);

  const JSONWebKey one = JSONWebKey::LoadJWKFromJSON(K().rsa_b.PublicJwk({"x", "RS512", ""}));
  EXPECT_EQ(one.KeyID(), "x");
  EXPECT_EQ(one.Algorithm(), JSONWebKey::KeyAlgorithm::kRS512);
}

TEST(JSONWebKeySetTest, LoadingRefusalsTable) {
  const std::string rsa = K().rsa_a.PublicJwk({"a", "", ""});
  const std::string ec = K().p256.PublicJwk({"e", "", ""});
  const std::string json_error = "2: JSON error: ";
  // An RSA key whose modulus is 1024 bits.
  const std::string short_rsa = JoseSigningKey::Rsa(1024).PublicJwk();
  // 101 keys, one above the bound. The first gets no comma in front, since that would make the
  // text invalid JSON and test the parser instead of the count.
  std::string many_keys;
  for (int i = 0; i < 101; ++i) many_keys += (i == 0 ? "" : ",") + rsa;

  struct Case {
    const char* name;
    std::string set;
    // A trailing asterisk stands for any rest, for messages that go on with details the test does
    // not fix.
    std::string outcome;
  };
  // Some values worked out: the exponent AQAA is the bytes 01 00 00, so 65536, an even number.
  // P-256 coordinates have 32 bytes where P-384 needs 48, so renaming the curve gives the same
  // error as a coordinate of 31 bytes. The object around 64 arrays is a level itself, which makes
  // 65. In the last row the filler alone is as long as the bound, so the characters around it go
  // over.
  const Case cases[] = {
      // A malformed key of a known type fails the whole set.
      {"n empty", KeySetJson({ec, With(rsa, "n", "")}), "2: \"n\" is empty"},
      {"e empty", KeySetJson({With(rsa, "e", ""), ec}), "2: \"e\" is empty"},
      {"n and e empty", KeySetJson({With(With(rsa, "e", ""), "n", "")}), "2: \"n\" is empty"},
      {"x empty", KeySetJson({rsa, With(ec, "x", "")}), "2: \"x\" is empty"},
      {"y empty", KeySetJson({With(ec, "y", "")}), "2: \"y\" is empty"},
      {"n missing", KeySetJson({Without(rsa, "n")}), json_error + "\"n\" field is required"},
      {"crv missing", KeySetJson({Without(ec, "crv")}), json_error + "\"crv\" field is required"},
      {"n a number", KeySetJson({With(rsa, "n", 5)}),
       json_error + "expected \"n\" to be a string, got int"},
      {"n not base64url", KeySetJson({With(rsa, "n", "+AAA")}), "1: base 64 decode error: *"},
      {"e padded", KeySetJson({With(rsa, "e", "AQAB====")}), "1: base 64 decode error: *"},
      {"RSA modulus of 1024 bits", KeySetJson({rsa, short_rsa}),
       "2: Failed to load JWK (error code: 46)"},
      {"RSA exponent even", KeySetJson({With(rsa, "e", "AQAA")}),
       "2: Failed to load JWK (error code: 46)"},
      // Each verification's cost grows with the exponent's length.
      {"RSA exponent of 33 bits (2^32 + 1)",
       KeySetJson({With(rsa, "e", test::Base64Url(std::string("\x01\x00\x00\x00\x01", 5)))}),
       "2: Failed to load JWK (error code: 46)"},
      {"RSA exponent of 4096 bits",
       KeySetJson({With(rsa, "e", test::Base64Url(std::string(512, '\xff')))}),
       "2: Failed to load JWK (error code: 46)"},
      {"EC coordinate a byte short",
       KeySetJson({With(ec, "x", test::Base64Url(std::string(31, '\x01')))}),
       "2: Failed to load JWK (error code: 49)"},
      {"EC point not on the curve",
       KeySetJson({With(ec, "y", test::Base64Url(std::string(32, '\x01')))}),
       "2: Failed to load JWK (error code: 50)"},
      {"EC curve unknown", KeySetJson({With(ec, "crv", "secp256k1")}),
       "2: unsupported curve name in \"crv\" field"},
      {"EC curve in lower case", KeySetJson({With(ec, "crv", "p-256")}),
       "2: unsupported curve name in \"crv\" field"},
      {"EC coordinates of another curve", KeySetJson({With(ec, "crv", "P-384")}),
       "2: Failed to load JWK (error code: 49)"},
      {"ES384 on P-256", KeySetJson({K().p256.PublicJwk({"", "ES384", ""})}),
       "2: invalid algorithm for selected curve"},
      {"RS256 on an EC key", KeySetJson({K().p256.PublicJwk({"", "RS256", ""})}),
       "2: Invalid algorithm for EC key"},
      {"alg unknown", KeySetJson({K().rsa_a.PublicJwk({"", "RSA-OAEP", ""})}),
       "2: invalid or unsupported message digest algorithm in \"alg\""},
      {"alg in lower case", KeySetJson({K().rsa_a.PublicJwk({"", "rs256", ""})}),
       "2: invalid or unsupported message digest algorithm in \"alg\""},
      {"use unknown", KeySetJson({K().rsa_a.PublicJwk({"", "", "sign"})}),
       "2: unknown or unsupported \"use\" value"},
      {"kid a number", KeySetJson({With(rsa, "kid", 1)}),
       json_error + "expected \"kid\" to be a string, got int"},
      {"use null", KeySetJson({With(rsa, "use", Json::Value())}),
       json_error + "expected \"use\" to be a string, got null"},
      {"kty missing", KeySetJson({Without(rsa, "kty")}), json_error + "\"kty\" field is required"},
      {"kty a number", KeySetJson({With(rsa, "kty", 3)}),
       json_error + "expected \"kty\" to be a string, got int"},

      {"element not an object", KeySetJson({rsa, "[]"}),
       "2: expected JWK to be an object, got array"},
      // The set as a whole.
      {"keys missing", R"({"key":[]})",
       "1: LoadJWKSetFromJSON: can't extract JSON web keys: 'keys' field was not array"},
      {"keys an object", R"({"keys":{}})",
       "1: LoadJWKSetFromJSON: can't extract JSON web keys: 'keys' field was not array"},
      {"not an object", "[]", "1: JSON parse error: input json is not an object"},
      {"not JSON", "{\"keys\":[]", "1: JSON parse error: *"},
      {"trailing text", "{\"keys\":[]} x", "1: JSON parse error: *"},
      {"duplicate member", "{\"keys\":[],\"keys\":[]}", "1: JSON parse error: *"},
      {"not UTF-8", "{\"keys\":[],\"x\":\"\xff\"}",
       "1: LoadJWKSetFromJSON: invalid JSON web key: not utf8"},
      {"more than 100 keys", "{\"keys\":[" + many_keys + "]}",
       "1: LoadJWKSetFromJSON: can't extract JSON web keys: more than 100 keys"},
      {"nested 65 deep", "{\"keys\":[],\"x\":" + std::string(64, '[') + std::string(64, ']') + "}",
       "1: LoadJWKSetFromJSON: invalid JSON web key: nested too deeply"},
      {"over 1 MiB", "{\"keys\":[],\"x\":\"" + std::string(JSONWebKey::kMaxTextBytes, 'x') + "\"}",
       "1: LoadJWKSetFromJSON: invalid JSON web key: too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = Outcome([&] { JSONWebKey::LoadJWKSetFromJSON(c.set); });
    if (c.outcome.back() == '*') {
      // Compares as many characters as the expectation has before its asterisk. A shorter outcome
      // is taken whole by substr and fails the comparison instead of throwing.
      EXPECT_EQ(outcome.substr(0, c.outcome.size() - 1), c.outcome.substr(0, c.outcome.size() - 1))
          << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
  }
}

TEST(JSONWebKeySetTest, BoundsLeaveRoomForRealSets) {
  const std::string rsa = K().rsa_a.PublicJwk();
  std::vector<std::string> hundred(100, rsa);
  EXPECT_EQ(JSONWebKey::LoadJWKSetFromJSON(KeySetJson(hundred)).size(), 100u);
  // The largest exponent taken, 2^32 - 1, and the usual one, 65537.
  for (const char* e : {"_____w", "AQAB"}) {
    SCOPED_TRACE(e);
    // Five underscores give 30 one bits, and w gives two more and four zero bits that fill up the
    // last character, so the text holds four bytes of ff. The next odd number, 2^32 + 1, is in the
    // refusals table.
    EXPECT_EQ(JSONWebKey::LoadJWKSetFromJSON(KeySetJson({With(rsa, "e", e)})).size(), 1u);
  }
  // Unsupported keys count towards the bound, though they are left out.
  hundred.push_back(kOkp);
  // 101 elements, of which 100 are usable. If the count were taken after leaving out the
  // unsupported one, this set would pass.
  EXPECT_THROW(JSONWebKey::LoadJWKSetFromJSON(KeySetJson(hundred)), ClientException);
  // 64 levels of nesting pass.
  EXPECT_TRUE(JSONWebKey::LoadJWKSetFromJSON("{\"keys\":[],\"x\":" + std::string(63, '[') +
                                             std::string(63, ']') + "}")
                  .empty());
  // Texts that valid JSON carries raw (DEL, C1 controls) are no reason to refuse.
  EXPECT_EQ(JSONWebKey::LoadJWKSetFromJSON("{\"keys\":[],\"x\":\"\x7f\xc2\x80\"}").size(), 0u);
}

TEST(JSONWebKeyTest, OneKeyFromText) {
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {"RSA", K().rsa_a.PublicJwk(), "ok"},
      {"EC", K().p384.PublicJwk({"k", "ES384", "sig"}), "ok"},
      // Alone, an unsupported key is read as any other, member by member.
      {"an unsupported type alone", kOkp, "2: unknown or unsupported \"use\" value"},
      {"oct", kOct, "2: unknown or unsupported key type in \"kty\""},
      {"not an object", "[1]", "1: JSON parse error: input json is not an object"},
      {"not UTF-8", "{\"kty\":\"\xc3\"}", "1: LoadJWKFromJSON: invalid JSON web key: not utf8"},
      {"nested too deeply", "{\"x\":" + std::string(64, '[') + std::string(64, ']') + "}",
       "1: LoadJWKFromJSON: invalid JSON web key: nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome([&] { JSONWebKey::LoadJWKFromJSON(c.text); }), c.outcome);
  }
}

// A caller that already holds one key skips the choosing, so the key has to check itself. Its use
// comes before its alg: the enc key that also names PS256 is refused for its use. The kid is not
// compared, so a key with kid other verifies a token that has none.
TEST(JSONWebKeyTest, VerifyingWithOneKeyChecksUseAndAlgorithmFirst) {
  test::ManualClock clock(kNow * 1'000'000'000LL);
  const JSONWebToken rs = JSONWebToken::LoadJWT(SignToken(K().rsa_a, "RS256", "", Claims()));
  const JSONWebToken es384 = JSONWebToken::LoadJWT(SignToken(K().p384, "ES384", "", Claims()));
  struct Case {
    const char* name;
    std::string key;
    const JSONWebToken* token;
    std::string outcome;
  };
  const Case cases[] = {
      {"enc key", K().rsa_a.PublicJwk({"", "", "enc"}), &rs, "2: JWK does not support signing"},
      {"enc key naming another algorithm", K().rsa_a.PublicJwk({"", "PS256", "enc"}), &rs,
       "2: JWK does not support signing"},
      {"another algorithm", K().rsa_a.PublicJwk({"", "PS256", ""}), &rs,
       "2: JWT \"alg\" has to match JWK \"alg\""},
      {"ES384 token, P-256 key without alg", K().p256.PublicJwk(), &es384,
       "2: JWT \"alg\" does not match curve type"},
      {"the key named in no kid", K().rsa_a.PublicJwk({"other", "", ""}), &rs, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JSONWebKey key = JSONWebKey::LoadJWKFromJSON(c.key);
    EXPECT_EQ(Outcome([&] { key.VerifySignature(*c.token, &clock); }), c.outcome);
  }
  // A key moves with its public key.
  JSONWebKey moved = JSONWebKey::LoadJWKFromJSON(K().p384.PublicJwk());
  // The ES384 token was signed by this same P-384 key, so the check below passes only if the
  // public key went along with the other members. The moved-from key is not used again.
  JSONWebKey target = std::move(moved);
  EXPECT_NO_THROW(target.VerifySignature(es384, &clock));
}

TEST(JSONWebKeyTest, AlgorithmNamesAreExact) {
  EXPECT_EQ(JSONWebKey::GetAlgFromString("RS256"), JSONWebKey::KeyAlgorithm::kRS256);
  EXPECT_EQ(JSONWebKey::GetAlgFromString("PS512"), JSONWebKey::KeyAlgorithm::kPS512);
  EXPECT_EQ(JSONWebKey::GetAlgFromString("ES384"), JSONWebKey::KeyAlgorithm::kES384);
  // Near misses and relatives of supported names: another case, a trailing space, no signature at
  // all, a MAC, other curves and digests. Each gives an empty optional and not kNone, which is the
  // value of a key that names no alg.
  for (const char* name : {"", "rs256", "RS256 ", "none", "HS256", "EdDSA", "RS1024", "ES256K"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(JSONWebKey::GetAlgFromString(name).has_value());
  }
}

}  // namespace
}  // namespace halcyx
