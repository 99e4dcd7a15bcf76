/*
 * Checks how a compact signed token is read from text and verified against a provider's key set.
 * Most tests sign a token here, load it with LoadJWT, which checks form, header and JSON, and pass
 * it to VerifyWithKeySet, which picks the key and checks signature, times and issuer. Outcomes are
 * compared as text, so a case also fixes which check refuses. The clock is a manual one that
 * stands at kNow unless a test advances it. The last tests cover the plain JSON reader, the
 * conversion of arrays to text, default-made tokens and use from several threads.
 */
#include "identity/json_web_token.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "identity/jose_text.h"
#include "identity/json_web_key.h"
#include "identity/thrown.h"
#include "support/foundation/manual_clock.h"
#include "support/tarnik/jose_signer.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

using test::Base64Url;
using test::ClaimsJson;
using test::JoseSigningKey;
using test::JwkMembers;
using test::KeySetJson;
using test::SignCompact;
using test::SignToken;
using test::TokenHeader;

constexpr int64_t kNow = 1'700'000'000;  // seconds
// The same length as the default leeway of JWTTimeRules, which LeewayIsASetting confirms; the time
// rows of the refusals table rest on that.
constexpr int64_t kDay = 86'400;
constexpr const char* kIssuer = "https://idp.example.test";

// The keys are made once: RSA key generation takes a while.
struct Keys {
  JoseSigningKey rsa = JoseSigningKey::Rsa();
  // Left out of Set(). A token signed with it under the kid rsa finds the published RSA key as its
  // candidate and fails on the signature.
  JoseSigningKey rsa2 = JoseSigningKey::Rsa();
  JoseSigningKey p256 = JoseSigningKey::Ec("P-256");
  JoseSigningKey p384 = JoseSigningKey::Ec("P-384");
  JoseSigningKey p521 = JoseSigningKey::Ec("P-521");

  // Any name that is not one of the three ES algorithms gets the RSA key, since one RSA key serves
  // both the RS and the PS family. KidFor branches the same way; the two must stay in step, and
  // its names must match those in Set(), or Token would sign with one key and name another.
  const JoseSigningKey& For(const std::string& alg) const {
    if (alg == "ES256") return p256;
    if (alg == "ES384") return p384;
    if (alg == "ES512") return p521;
    return rsa;
  }
  static std::string KidFor(const std::string& alg) {
    if (alg == "ES256") return "p256";
    if (alg == "ES384") return "p384";
    if (alg == "ES512") return "p521";
    return "rsa";
  }
  // The set a provider would publish: one key per kind, each with "kid".
  std::string Set() const {
    // No key names an alg, so the one RSA key is a candidate for all six RSA algorithms, and an EC
    // key is tied to its algorithm by its curve. The kids differ, so a token with a kid has at
    // most one candidate.
    return KeySetJson({rsa.PublicJwk({"rsa", "", "sig"}), p256.PublicJwk({"p256", "", ""}),
                       p384.PublicJwk({"p384", "", ""}), p521.PublicJwk({"p521", "", ""})});
  }
};

const Keys& K() {
  static const Keys keys;
  return keys;
}

// extra is raw JSON text that continues the object, so it has to bring its own leading comma, as
// in ,"x":1. The defaults give a token that is valid at kNow for an hour.
std::string Claims(int64_t iat = kNow, int64_t exp = kNow + 3600, const std::string& extra = "") {
  return ClaimsJson(kIssuer, iat, exp, extra);
}

std::string Token(const std::string& alg, const std::string& payload = Claims()) {
  return SignToken(K().For(alg), alg, Keys::KidFor(alg), payload);
}

std::string Outcome(const std::function<void()>& f) { return test::WhatOf(f); }

// Takes the wording from the crypto library by its error code, so the expectation follows the
// library's text.
std::string BadSignature() {
  return "2: " + tarnik::CryptoException::MessageFor(
                     static_cast<int32_t>(tarnik::TarnikError::VERIFICATION_FAILED));
}

class JSONWebTokenTest : public ::testing::Test {
 protected:
  JSONWebTokenTest() : clock_(kNow * 1'000'000'000LL) {}

  // Parses the set and the token afresh on each call and returns the verified payload. Whatever
  // throws on the way, loading the set, loading the token or verifying, reaches VerifyOutcome
  // alike, which is why the tables can mix refusals of form and of signature.
  Json::Value Verify(const std::string& token, const std::string& set,
                     const JWTTimeRules& rules = JWTTimeRules()) {
    const std::vector<JSONWebKey> keys = JSONWebKey::LoadJWKSetFromJSON(set);
    return JSONWebKey::VerifyWithKeySet(keys, JSONWebToken::LoadJWT(token), &clock_, rules);
  }
  std::string VerifyOutcome(const std::string& token, const std::string& set = K().Set(),
                            const JWTTimeRules& rules = JWTTimeRules()) {
    return Outcome([&] { Verify(token, set, rules); });
  }

  test::ManualClock clock_;
};

// For each algorithm the key is found in two ways: by the kid among the four published keys, and
// then in a set of one key that names the algorithm while neither side has a kid.
TEST_F(JSONWebTokenTest, EveryAlgorithmVerifiesWithTheKeyItsKidNames) {
  for (const char* alg :
       {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"}) {
    SCOPED_TRACE(alg);
    const std::string text = Token(alg, Claims(kNow, kNow + 60, R"(,"email":"a@example.test")"));
    const JSONWebToken token = JSONWebToken::LoadJWT(text);
    EXPECT_EQ(token.Algorithm(), *JSONWebKey::GetAlgFromString(alg));
    EXPECT_EQ(token.KeyID(), Keys::KidFor(alg));
    EXPECT_EQ(token.Type(), "JWT");
    // The signature covers everything before the last dot, taken from the received text and not
    // encoded again from the parsed parts.
    EXPECT_EQ(token.SigningInput(), text.substr(0, text.rfind('.')));

    const Json::Value payload = Verify(text, K().Set());
    EXPECT_EQ(payload["email"].asString(), "a@example.test");
    EXPECT_EQ(payload["iss"].asString(), kIssuer);

    // A key that names the algorithm, and no "kid" on either side.
    const std::string untagged = SignToken(K().For(alg), alg, "", Claims());
    const std::string set = KeySetJson({K().For(alg).PublicJwk({"", alg, "sig"})});
    EXPECT_EQ(VerifyOutcome(untagged, set), "ok");
  }
}

TEST_F(JSONWebTokenTest, SigningInputKeepsThePartsAsReceived) {
  // Padded base64url is accepted, and the signature covers the padded text.
  std::string header = Base64Url(TokenHeader("RS256", "rsa", "JOSE"));
  while (header.size() % 4 != 0) header += "=";
  // The rest of the test needs a header that takes padding. If its length were a multiple of four,
  // nothing would be appended and the test would show nothing, so it stops here.
  ASSERT_NE(header.find('='), std::string::npos);
  const std::string input = header + "." + Base64Url(Claims());
  const std::string text = input + "." + Base64Url(K().rsa.Sign("RS256", input));
  EXPECT_EQ(JSONWebToken::LoadJWT(text).SigningInput(), input);
  EXPECT_EQ(VerifyOutcome(text), "ok");

  // The same token with the padding taken away no longer verifies.
  std::string unpadded = text;
  // Removes just the padding at the end of the header; the position found in the token is the same
  // as in header, because the token starts with it. The decoded header stays the same while the
  // signed bytes differ, so the signature has to fail.
  unpadded.erase(unpadded.find('='), header.size() - header.find('='));
  EXPECT_EQ(VerifyOutcome(unpadded), BadSignature());
}

TEST_F(JSONWebTokenTest, TextsThatValidJSONCarriesAreNotRefused) {
  // DEL, a C1 control and a character outside the BMP, raw in strings, and
  // escaped control characters.
  const std::string extra = ",\"name\":\"a\x7f" "b\xc2\x85" "c\xf0\x9f\x98\x80\",\"x\":\"\\u0001\\n\"";
  const Json::Value payload = Verify(Token("ES256", Claims(kNow, kNow + 60, extra)), K().Set());
  // The literals are split after the hex escapes because b and c are hex digits themselves and
  // would otherwise be read as part of the escape.
  EXPECT_EQ(payload["name"].asString(), "a\x7f" "b\xc2\x85" "c\xf0\x9f\x98\x80");
  EXPECT_EQ(payload["x"].asString(), "\x01\n");
}

// Header and payload texts signed as given, by the RSA key with kid "rsa".
std::string Signed(const std::string& header, const std::string& payload = Claims()) {
  // The header may claim anything; the signature is still a proper RS256 one over exactly these
  // texts. A refusal then comes from what the texts say and not from a damaged signature.
  return SignCompact(K().rsa, "RS256", header, payload);
}

// ReplacePart swaps part `index` of a compact token.
std::string ReplacePart(const std::string& token, int index, const std::string& part) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = token.find('.', start);
    // For the last part dot is npos, and npos - start is larger than what is left, so substr takes
    // the rest of the text.
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // The signature is not made again, so changing part 0 or 1 leaves one that covers the old text.
  // The token needs at least three parts: at() throws for an index that is not there, and the
  // return below reads parts 0 to 2 unchecked.
  parts.at(static_cast<size_t>(index)) = part;
  return parts[0] + "." + parts[1] + "." + parts[2];
}

// Nested gives `depth` arrays, one inside the other.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Matches compares an outcome with an expectation that may end in "*", which
// stands for any rest.
bool Matches(const std::string& outcome, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*') {
    return outcome.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
  }
  return outcome == expected;
}

// With the default leeway of a day, exp is refused as soon as exp plus leeway equals the clock:
// kNow - 86400 fails, one second later passes. For iat the edge itself still passes: kNow + 86400
// is ok, one second more is refused. The rows with times at the ends of the 64-bit range pass, so
// applying the leeway must not overflow.
TEST_F(JSONWebTokenTest, RefusalsTable) {
  const std::string rs = Token("RS256");
  const std::string es = Token("ES256");
  const std::string es_sig = es.substr(es.rfind('.') + 1);
  // A raw signature over the same input as es, 32 bytes of r followed by 32 of s. Wrapped as DER
  // it becomes 70 bytes: the 0x44 is 68, two integers of 32 bytes with two bytes of tag and length
  // each. Lengths 63, 65 and 70 share one error, unlike a signature of the right length that is
  // wrong.
  const std::string es_raw = K().p256.Sign("ES256", es.substr(0, es.rfind('.')));
  // The ES256 signature in the DER form libcrypto gives, not the JWS form.
  std::string der = "\x30\x44\x02\x20" + es_raw.substr(0, 32) + "\x02\x20" + es_raw.substr(32);
  const std::string json_error = "2: JSON error: ";
  const std::string kNoKey =
      "2: Failed to verify JWT signature: None of 4 JSON web key(s) in set matched signing, "
      "algorithm, and public key";
  // A PSS signature (salted, so each differs) whose first byte is zero.
  const std::string ps = Token("PS256");
  const std::string ps_input = ps.substr(0, ps.rfind('.'));
  // Starts empty so that the loop runs at least once. A leading zero byte turns up about once in
  // one or two hundred signatures, and only because the salt makes each one new; an RS256
  // signature of the same input is the same each time and would never end the loop.
  std::string ps_zero;
  while (ps_zero.empty() || ps_zero[0] != '\0') ps_zero = K().rsa.Sign("PS256", ps_input);

  struct Case {
    const char* name;
    std::string token;
    std::string outcome;
  };
  // Most rows change one thing in a token that otherwise verifies. Some break two rules to fix the
  // order: the entries of crit are walked one by one, so in alg, typ, alg the absent typ is
  // reported before the second alg is reached, and the token with exp 2 and no iss is reported as
  // expired, so the times come before the issuer. The row with four parts just adds a dot, so an
  // empty part counts as a part. Flipping the last bit of s keeps 64 bytes, so that row gets past
  // the length check.
  const Case cases[] = {
      // Keys and algorithms.
      {"wrong key", SignToken(K().rsa2, "RS256", "rsa", Claims()), BadSignature()},
      {"wrong key, EC", SignToken(JoseSigningKey::Ec("P-256"), "ES256", "p256", Claims()),
       BadSignature()},
      // A key whose type or curve does not fit the algorithm is no candidate.
      {"RSA algorithm for the EC key", SignToken(K().rsa, "RS256", "p256", Claims()), kNoKey},
      {"EC algorithm for the RSA key", SignToken(K().p256, "ES256", "rsa", Claims()), kNoKey},
      {"ES384 for the P-256 key", SignToken(K().p384, "ES384", "p256", Claims()), kNoKey},
      {"PKCS#1 signature under PS256",
       SignCompact(K().rsa, "RS256", TokenHeader("PS256", "rsa"), Claims()), BadSignature()},
      {"PSS signature under RS256",
       SignCompact(K().rsa, "PS256", TokenHeader("RS256", "rsa"), Claims()), BadSignature()},
      // The signature part.
      {"RSA signature cut by a byte",
       ReplacePart(rs, 2,
                   Base64Url(K().rsa.Sign("RS256", rs.substr(0, rs.rfind('.'))).substr(1))),
       BadSignature()},
      {"no signature", rs.substr(0, rs.rfind('.') + 1), BadSignature()},
      // A signature is exactly as long as the modulus, also where the
      // number it holds would fit in fewer bytes.
      {"PS256 signature with its leading zero byte dropped",
       ReplacePart(ps, 2, Base64Url(ps_zero.substr(1))), BadSignature()},
      {"PS256 signature with a zero byte put in front",
       ReplacePart(ps, 2, Base64Url(std::string(1, '\0') + ps_zero)), BadSignature()},
      {"PS256 signature that starts with a zero byte", ReplacePart(ps, 2, Base64Url(ps_zero)),
       "ok"},
      {"ES256 signature of 63 bytes", ReplacePart(es, 2, Base64Url(es_raw.substr(1))),
       "2: Failed to verify JWT signature (error code: 49)"},
      {"ES256 signature of 65 bytes", ReplacePart(es, 2, Base64Url(es_raw + "x")),
       "2: Failed to verify JWT signature (error code: 49)"},
      {"ES256 signature of DER length", ReplacePart(es, 2, Base64Url(der)),
       "2: Failed to verify JWT signature (error code: 49)"},
      {"ES256 signature with s flipped",
       ReplacePart(es, 2, Base64Url(es_raw.substr(0, 63) + static_cast<char>(es_raw[63] ^ 1))),
       BadSignature()},
      // Altered parts.
      {"header altered", ReplacePart(rs, 0, Base64Url(TokenHeader("RS256", "rsa", "at+jwt"))),
       BadSignature()},
      {"payload altered", ReplacePart(rs, 1, Base64Url(Claims(kNow, kNow + 7200))),
       BadSignature()},
      // The form.
      {"two parts", rs.substr(0, rs.rfind('.')),
       "2: invalid token format: does not consist of 3 parts"},
      {"four parts", rs + ".", "2: invalid token format: does not consist of 3 parts"},
      {"one part", "abc", "2: invalid token format: does not consist of 3 parts"},
      {"empty", "", "2: invalid token format: does not consist of 3 parts"},
      {"too long", std::string(JSONWebToken::kMaxTokenBytes + 1, 'a'),
       "2: invalid token format: token too long"},
      {"header not base64url", "+" + rs.substr(1),
       "1: base 64 decode error: *"},
      {"stray padding in the payload",
       ReplacePart(rs, 1, Base64Url(Claims()).insert(4, "=")),
       "1: base 64 decode error: *"},
      {"signature not base64url", rs + "/", "1: base 64 decode error: *"},
      {"header not UTF-8", Signed("{\"alg\":\"RS256\",\"kid\":\"rsa\",\"x\":\"\xff\"}"),
       "2: invalid token format: non-utf8 decoded"},
      {"payload not UTF-8 (overlong NUL)", Signed(TokenHeader("RS256", "rsa"), "{\"iss\":\"\xc0\x80\"}"),
       "2: invalid token format: non-utf8 decoded"},
      {"payload with a surrogate", Signed(TokenHeader("RS256", "rsa"), "{\"iss\":\"\xed\xa0\x80\"}"),
       "2: invalid token format: non-utf8 decoded"},
      {"payload an array", Signed(TokenHeader("RS256", "rsa"), "[1]"),
       "1: JSON parse error: input json is not an object"},
      {"header nested too deeply",
       Signed("{\"alg\":\"RS256\",\"kid\":\"rsa\",\"x\":" + Nested(64) + "}"),
       "2: invalid token format: nested too deeply"},
      {"payload nested too deeply",
       Signed(TokenHeader("RS256", "rsa"), "{\"iss\":\"i\",\"x\":" + Nested(64) + "}"),
       "2: invalid token format: nested too deeply"},
      // The header.
      {"alg none", Signed("{\"alg\":\"none\"}"), "2: Unknown JWT algorithm: none"},
      {"alg in lower case", Signed("{\"alg\":\"rs256\"}"), "2: Unknown JWT algorithm: rs256"},
      {"alg missing", Signed("{\"kid\":\"rsa\"}"), json_error + "\"alg\" field is required"},
      {"alg a number", Signed("{\"alg\":256}"),
       json_error + "expected \"alg\" to be a string, got int"},
      {"kid a number", Signed("{\"alg\":\"RS256\",\"kid\":1}"),
       json_error + "expected \"kid\" to be a string, got int"},
      {"typ null", Signed("{\"alg\":\"RS256\",\"kid\":\"rsa\",\"typ\":null}"),
       json_error + "expected \"typ\" to be a string, got null"},
      // "crit".
      {"crit empty", Signed("{\"alg\":\"RS256\",\"kid\":\"rsa\",\"crit\":[]}"),
       "2: crit cannot be present but empty"},
      {"crit names exp", Signed("{\"alg\":\"RS256\",\"kid\":\"rsa\",\"exp\":1,\"crit\":[\"exp\"]}"),
       "2: Unsupported header name in crit: exp"},
      {"crit names an absent kid", Signed("{\"alg\":\"RS256\",\"crit\":[\"kid\"]}"),
       "2: Header name in crit but not in token: kid"},
      {"crit names alg twice", Signed("{\"alg\":\"RS256\",\"kid\":\"rsa\",\"crit\":[\"alg\",\"alg\"]}"),
       "2: Duplicate header name in crit: alg"},
      {"crit: the first broken rule decides",
       Signed("{\"alg\":\"RS256\",\"kid\":\"rsa\",\"crit\":[\"alg\",\"typ\",\"alg\"]}"),
       "2: Header name in crit but not in token: typ"},
      {"crit a text", Signed("{\"alg\":\"RS256\",\"kid\":\"rsa\",\"crit\":\"alg\"}"),
       json_error + "json::asVector: can't convert non-array JSON"},
      {"crit holds an array", Signed("{\"alg\":\"RS256\",\"kid\":\"rsa\",\"crit\":[[\"alg\"]]}"),
       json_error + "json::asVector: can't convert array element"},
      {"crit holds a number", Signed("{\"alg\":\"RS256\",\"kid\":\"rsa\",\"crit\":[1]}"),
       "2: Unsupported header name in crit: 1"},
      {"crit names alg and kid",
       Signed("{\"alg\":\"RS256\",\"kid\":\"rsa\",\"crit\":[\"alg\",\"kid\"]}"), "ok"},
      // The times, at the leeway's edges.
      {"exp 23 hours ago", Token("RS256", Claims(kNow - 2 * kDay, kNow - 23 * 3600)), "ok"},
      {"exp a day less a second ago", Token("ES256", Claims(kNow - 2 * kDay, kNow - kDay + 1)),
       "ok"},
      {"exp a day ago", Token("ES256", Claims(kNow - 2 * kDay, kNow - kDay)),
       "2: attestation is expired"},
      {"iat a day less a second ahead", Token("ES256", Claims(kNow + kDay - 1, kNow + 2 * kDay)),
       "ok"},
      {"iat a day ahead", Token("ES256", Claims(kNow + kDay, kNow + 2 * kDay)), "ok"},
      {"iat a day and a second ahead", Token("ES256", Claims(kNow + kDay + 1, kNow + 2 * kDay)),
       "2: attestation issued in the future (after current clock time)"},
      {"iat two days ahead", Token("ES256", Claims(kNow + 2 * kDay, kNow + 3 * kDay)),
       "2: attestation issued in the future (after current clock time)"},
      {"exp far in the future", Token("ES256", Claims(kNow, 9'223'372'036'854'775'807LL)), "ok"},
      {"iat far in the past", Token("ES256", Claims(-9'223'372'036'854'775'807LL, kNow + 1)),
       "ok"},
      {"iat a text",
       Token("ES256", "{\"iss\":\"i\",\"iat\":\"1700000000\",\"exp\":1700003600}"),
       "2: invalid attestation issued-at time"},
      {"iat with a fraction", Token("ES256", "{\"iss\":\"i\",\"iat\":1700000000.5,\"exp\":1700003600}"),
       "2: invalid attestation issued-at time"},
      {"iat whole in floating-point form",
       Token("ES256", "{\"iss\":\"i\",\"iat\":1.7e9,\"exp\":1700003600}"), "ok"},
      {"iat missing", Token("ES256", "{\"iss\":\"i\",\"exp\":1700003600}"),
       "2: invalid attestation issued-at time"},
      {"exp missing", Token("ES256", "{\"iss\":\"i\",\"iat\":1700000000}"),
       "2: invalid attestation expiration time"},
      {"exp beyond 64 bits", Token("ES256", "{\"iss\":\"i\",\"iat\":1,\"exp\":18446744073709551615}"),
       "2: invalid attestation expiration time"},
      {"iss missing", Token("ES256", "{\"iat\":1700000000,\"exp\":1700003600}"),
       "2: no issuer base url provided"},
      {"iss of another type", Token("ES256", "{\"iss\":7,\"iat\":1700000000,\"exp\":1700003600}"),
       "ok"},
      {"expired and no iss", Token("ES256", "{\"iat\":1,\"exp\":2}"),
       "2: attestation is expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = VerifyOutcome(c.token);
    EXPECT_TRUE(Matches(outcome, c.outcome)) << outcome;
  }
}

TEST_F(JSONWebTokenTest, LeewayIsASetting) {
  // Without leeway the bare rules show: exp must lie after the clock, so kNow + 1 passes and kNow
  // fails, while iat may equal the clock, so kNow passes and kNow + 1 fails. With an hour the edge
  // moves by 3600: an exp of kNow - 3599 counts as kNow + 1 and passes, kNow - 3600 counts as kNow
  // and fails.
  const JWTTimeRules strict{0};
  EXPECT_EQ(JWTTimeRules().leeway_seconds, 86'400);
  EXPECT_EQ(VerifyOutcome(Token("ES256", Claims(kNow - 10, kNow + 1)), K().Set(), strict), "ok");
  EXPECT_EQ(VerifyOutcome(Token("ES256", Claims(kNow - 10, kNow)), K().Set(), strict),
            "2: attestation is expired");
  EXPECT_EQ(VerifyOutcome(Token("ES256", Claims(kNow, kNow + 10)), K().Set(), strict), "ok");
  EXPECT_EQ(VerifyOutcome(Token("ES256", Claims(kNow + 1, kNow + 10)), K().Set(), strict),
            "2: attestation issued in the future (after current clock time)");
  const JWTTimeRules hour{3600};
  EXPECT_EQ(VerifyOutcome(Token("ES256", Claims(kNow - 7200, kNow - 3599)), K().Set(), hour),
            "ok");
  EXPECT_EQ(VerifyOutcome(Token("ES256", Claims(kNow - 7200, kNow - 3600)), K().Set(), hour),
            "2: attestation is expired");
}

TEST_F(JSONWebTokenTest, TheClockIsReadAtVerification) {
  const std::vector<JSONWebKey> keys = JSONWebKey::LoadJWKSetFromJSON(K().Set());
  const JSONWebToken token = JSONWebToken::LoadJWT(Token("PS256", Claims(kNow, kNow + 60)));
  EXPECT_NO_THROW(JSONWebKey::VerifyWithKeySet(keys, token, &clock_));
  // exp is kNow + 60 and the leeway a day, so the token expires at kNow + 60 + 86400 seconds. This
  // stops one nanosecond short of that, and the next step of a single nanosecond crosses it. Keys
  // and token are the same objects throughout, so no time is fixed when they are loaded.
  clock_.Advance((60 + kDay) * 1'000'000'000LL - 1);
  EXPECT_NO_THROW(JSONWebKey::VerifyWithKeySet(keys, token, &clock_));
  clock_.Advance(1);
  EXPECT_EQ(Outcome([&] { JSONWebKey::VerifyWithKeySet(keys, token, &clock_); }),
            "2: attestation is expired");
  // No clock is an error, not a way to skip the time checks.
  EXPECT_EQ(Outcome([&] { JSONWebKey::VerifyWithKeySet(keys, token, nullptr); }),
            "2: Missing clock in verifyPayload");
}

// The length and the nesting depth are bounded. The object counts as a level, so 63 arrays inside
// it make the 64 that pass. In the last case the string holds an escaped quote before a brace: a
// depth count that took that quote for the string's end would go wrong from there.
TEST_F(JSONWebTokenTest, LoadedTokensAreBoundedButProvidersTokensFit) {
  // A payload near the limit still loads and verifies.
  const std::string filler(40'000, 'f');
  // base64url adds a third, so the 40,000 characters of filler become about 53,300. The two
  // asserts below keep the token in the last quarter under the limit; if the limit changes, the
  // filler has to change with it.
  const std::string text = Token("RS256", Claims(kNow, kNow + 60, ",\"f\":\"" + filler + "\""));
  ASSERT_LT(text.size(), JSONWebToken::kMaxTokenBytes);
  ASSERT_GT(text.size(), JSONWebToken::kMaxTokenBytes * 3 / 4);
  EXPECT_EQ(VerifyOutcome(text), "ok");
  // 64 levels of nesting are allowed, 65 are not.
  EXPECT_EQ(VerifyOutcome(Token("RS256", Claims(kNow, kNow + 60, ",\"x\":" + Nested(63)))), "ok");
  EXPECT_EQ(VerifyOutcome(Token("RS256", Claims(kNow, kNow + 60, ",\"x\":" + Nested(64)))),
            "2: invalid token format: nested too deeply");
  // Brackets inside strings do not count.
  EXPECT_EQ(VerifyOutcome(Token("RS256", Claims(kNow, kNow + 60,
                                                ",\"x\":\"" + std::string(100, '[') + "\\\"{\""))),
            "ok");
}

TEST_F(JSONWebTokenTest, ErrorsCarryTheirReasonsAndNoTokenText) {
  struct Case {
    std::function<void()> f;
    int32_t reason;
  };
  // Expired two days ago, twice the leeway, so the second row fails on the time although the
  // signature is good.
  const std::string token = Token("ES256", Claims(kNow, kNow - 2 * kDay));
  const Case cases[] = {
      {[] { JSONWebToken::LoadJWT("a.b"); }, 59},
      {[&] { Verify(token, K().Set()); }, 53},
      {[] { JSONWebKey::LoadJWKFromJSON(R"({"kty":"RSA","n":"","e":"AQAB"})"); }, 54},
      {[] { JSONWebKey::LoadJWKSetFromJSON(R"({"keys":{}})"); }, 114},
  };
  for (const Case& c : cases) {
    try {
      c.f();
      // Without this a call that throws nothing would slip through, as the checks stand in the
      // handler.
      ADD_FAILURE() << "no error";
    } catch (const ClientException& e) {
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.source_kind(), error_source::kClient);
      // The first 20 characters belong to the encoded header. This bears on the second row, the
      // one that handles this token.
      EXPECT_EQ(std::string(e.what()).find(token.substr(0, 20)), std::string::npos);
    }
  }
  // An outside name quoted in a message is cut.
  const std::string long_alg(1000, 'A');
  EXPECT_EQ(Outcome([&] { JSONWebToken::LoadJWT(Signed("{\"alg\":\"" + long_alg + "\"}")); }),
            "2: Unknown JWT algorithm: " + long_alg.substr(0, 256));
}

TEST_F(JSONWebTokenTest, ARepeatedHeaderReadsAsBefore) {
  // The same header text gives the same header, other texts their own, and
  // a header that fails fails every time.
  const std::string a = SignToken(K().rsa, "RS256", "a", Claims());
  const std::string b = SignToken(K().rsa, "RS256", "b", Claims());
  const std::string none = Signed("{\"alg\":\"none\"}");
  // The second round meets each text again after others came between, and the doubled lines repeat
  // a text at once. Both orders matter if the loader keeps a header from an earlier call: b must
  // not get the kid of a, and the refused header must be refused with the same words each time.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(JSONWebToken::LoadJWT(a).KeyID(), "a");
    EXPECT_EQ(JSONWebToken::LoadJWT(a).KeyID(), "a");
    EXPECT_EQ(JSONWebToken::LoadJWT(b).KeyID(), "b");
    EXPECT_EQ(Outcome([&] { JSONWebToken::LoadJWT(none); }), "2: Unknown JWT algorithm: none");
    EXPECT_EQ(Outcome([&] { JSONWebToken::LoadJWT(none); }), "2: Unknown JWT algorithm: none");
    EXPECT_EQ(JSONWebToken::LoadJWT(Token("ES384")).Algorithm(), JSONWebKey::KeyAlgorithm::kES384);
    // A kept header does not spare the payload its checks.
    EXPECT_EQ(Outcome([&] { JSONWebToken::LoadJWT(ReplacePart(a, 1, Base64Url("[]"))); }),
              "1: JSON parse error: input json is not an object");
  }
}

// The plain reader reads payloads in the form providers write them and
// builds the value the strict JSON reader builds, types included; every
// other text it leaves to the strict reader.
TEST(PlainJSONReaderTest, ReadsAsTheStrictReaderOrLeavesTheText) {
  // The numbers read as plain have at most 18 digits and no sign, point or exponent. Any 18 digits
  // stay below 2^63, while 19 may not, so 1000000000000000000 is left to the strict reader
  // although it would fit. An escape or a byte outside ASCII leaves the whole text to that reader
  // too.
  const struct {
    const char* text;
    bool plain;
  } cases[] = {
      {R"({"iss":"https://idp.example.test","iat":1700000000,"exp":1700003600,"ok":true,)"
       R"("no":false,"n":null,"aud":["a","b"],"x":{"y":[1,0,{"z":null}],"e":{}},"":""})",
       true},
      {"{}", true},
      {" \t\r\n{ \"a\" : [ ] , \"b\" : { } }\n ", true},
      {R"({"a":999999999999999999})", true},
      {R"({"a":" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"})", true},
      // Left to the strict reader, which reads them ...
      {R"({"a":1000000000000000000})", false},
      {R"({"a":18446744073709551615})", false},
      {R"({"a":-1})", false},
      {R"({"a":1.0})", false},
      {R"({"a":1e3})", false},
      {R"({"a":"\u00e9"})", false},
      {"{\"a\":\"\xc3\xa9\"}", false},
      {R"({"a\/b":1})", false},
      // ... or refuses them.
      {R"({"a":01})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":1} x)", false},
      {R"({"a":tru})", false},
      {R"({"a":nul})", false},
      {R"({"a":"b)", false},
      {"{\"a\":\"\tb\"}", false},
      {"{\"a\":1", false},
      {"[1]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Json::Value> plain = jose::ReadPlainJSONObject(c.text);
    EXPECT_EQ(plain.has_value(), c.plain);
    // An empty result does not say whether the text is valid, only that the plain reader did not
    // take it, so there is nothing to compare.
    if (!plain) continue;
    const Json::Value strict = json::parseStringAsObject(c.text);
    // Equality of Json::Value includes the type, so a number read as unsigned on one side and
    // signed on the other would fail here.
    EXPECT_TRUE(*plain == strict) << json::to_string(*plain) << " vs " << json::to_string(strict);
    EXPECT_EQ(plain->getMemberNames(), strict.getMemberNames());
  }
  // Types as the strict reader gives them.
  const Json::Value claims = *jose::ReadPlainJSONObject(R"({"n":5,"s":"5","b":true,"z":null})");
  EXPECT_EQ(claims["n"].type(), Json::intValue);
  EXPECT_EQ(claims["s"].type(), Json::stringValue);
  EXPECT_EQ(claims["b"].type(), Json::booleanValue);
  EXPECT_EQ(claims["z"].type(), Json::nullValue);
}

TEST(JSONVectorTest, ConvertsScalarsAsTheirText) {
  Json::Value array(Json::arrayValue);
  array.append("alg");
  array.append(7);
  array.append(true);
  array.append(Json::Value());
  // Scalars become text instead of being refused, and null becomes an empty text. This is why a
  // crit entry of 1 is refused in the table above as the unsupported header name 1 and not as a
  // wrong type. Arrays and objects as elements do throw, and so does a value that is no array: a
  // lone string is not taken as a list of one.
  EXPECT_EQ(json::asVector(array), (std::vector<std::string>{"alg", "7", "true", ""}));
  EXPECT_TRUE(json::asVector(Json::Value(Json::arrayValue)).empty());
  EXPECT_THROW(json::asVector(Json::Value("x")), JSONGetValueException);
  Json::Value with_object(Json::arrayValue);
  with_object.append(Json::Value(Json::objectValue));
  EXPECT_THROW(json::asVector(with_object), JSONGetValueException);
}

TEST(JSONWebTokenDefaultTest, ADefaultTokenIsEmptyAndVerifiesWithNoKey) {
  const JSONWebToken token;
  EXPECT_EQ(token.Algorithm(), JSONWebKey::KeyAlgorithm::kNone);
  EXPECT_TRUE(token.Payload().isNull());
  test::ManualClock clock;
  const std::vector<JSONWebKey> keys = JSONWebKey::LoadJWKSetFromJSON(K().Set());
  for (const JSONWebKey& key : keys) {
    EXPECT_THROW(key.VerifySignature(token, &clock), JWKVerificationError);
  }
  // Neither side has anything set here. Two unset algorithms must not count as a match that lets
  // the token through.
  EXPECT_THROW(JSONWebKey().VerifySignature(token, &clock), JWKVerificationError);
}

TEST(JSONWebTokenThreadsTest, OneKeySetVerifiesOnSeveralThreadsAtOnce) {
  const std::vector<JSONWebKey> keys = JSONWebKey::LoadJWKSetFromJSON(K().Set());
  const std::vector<JSONWebToken> tokens = {JSONWebToken::LoadJWT(Token("RS256")),
                                            JSONWebToken::LoadJWT(Token("PS384")),
                                            JSONWebToken::LoadJWT(Token("ES256")),
                                            JSONWebToken::LoadJWT(Token("ES512"))};
  test::ManualClock clock(kNow * 1'000'000'000LL);
  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed: the vector has its full size before the threads
  // start, and each thread writes only its own element.
  std::vector<int> verified(4, 0);
  for (size_t t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run. The rest is taken by
    // reference and lives until the joins below.
    threads.emplace_back([&, t] {
      // Each thread starts at another token and goes round: thread 1 takes tokens 1, 2, 3, 0 and
      // so on. In 20 rounds it verifies each token five times, so the shared keys are used by
      // different threads at once.
      for (int i = 0; i < 20; ++i) {
        const Json::Value payload =
            JSONWebKey::VerifyWithKeySet(keys, tokens[(t + static_cast<size_t>(i)) % 4], &clock);
        if (payload["iss"].asString() == kIssuer) ++verified[t];
      }
    });
  }
  // The counters may be read only after the joins, which make the threads' writes visible here.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(verified, std::vector<int>(4, 20));
}

}  // namespace
}  // namespace halcyx
