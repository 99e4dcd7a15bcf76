// Verifying an identity provider's token as the provider client does: the
// compact text parsed, the one fitting key of the kept key set (an RSA 2048
// and a P-256 key, each with "kid") chosen, the signature verified and the
// times checked. The baselines are one bare EVP_DigestVerify of the same
// signature over the same signing input with the same public key (for ES256
// the signature handed over in the DER form libcrypto takes, converted
// beforehand).

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "public_key.h"
#include "foundation/base64.h"
#include "foundation/clock.h"
#include "identity/json_web_key.h"
#include "identity/json_web_token.h"
#include "support/tarnik/jose_signer.h"

namespace {

namespace test = halcyx::test;
using halcyx::JSONWebKey;
using halcyx::JSONWebToken;

using halcyx::bench::PKey;
using halcyx::bench::PublicOnly;

// DerOf turns a JWS ECDSA signature (r || s) into DER.
std::string DerOf(const std::string& raw) {
  const size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* r = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG_set0(sig, BN_bin2bn(r, static_cast<int>(half), nullptr),
                 BN_bin2bn(r + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

struct Case {
  std::string token;
  std::string input;      // the signing input
  std::string signature;  // as EVP_DigestVerify takes it
  PKey key{nullptr, EVP_PKEY_free};
};

struct Fixture {
  test::JoseSigningKey rsa = test::JoseSigningKey::Rsa();
  test::JoseSigningKey p256 = test::JoseSigningKey::Ec("P-256");
  std::vector<JSONWebKey> keys;
  halcyx::SystemClock clock;
  Case rs256;
  Case es256;
  bool ok = false;

  Fixture() {
    keys = JSONWebKey::LoadJWKSetFromJSON(test::KeySetJson(
        {rsa.PublicJwk({"2026-rsa", "RS256", "sig"}), p256.PublicJwk({"2026-ec", "ES256", "sig"})}));
    const long long now = static_cast<long long>(std::time(nullptr));
    // A provider's ID token: the usual claims and the snapshot of the device.
    const std::string claims = test::ClaimsJson(
        "https://idp.example.test", now, now + 3600,
        R"(,"sub":"248289761001","aud":"halcyx-client","email":"alice@example.test",)"
        R"("email_verified":true,"name":"Alice Example","nonce":"n-0S6_WzA2Mj",)"
        R"("snapshot":"0a22012001d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")");
    Make(rs256, rsa, "RS256", "2026-rsa", claims, false);
    Make(es256, p256, "ES256", "2026-ec", claims, true);
    ok = keys.size() == 2 && rs256.key && es256.key;
  }

  void Make(Case& c, const test::JoseSigningKey& key, const char* alg, const char* kid,
            const std::string& claims, bool ec) {
    c.token = test::SignToken(key, alg, kid, claims);
    c.input = c.token.substr(0, c.token.rfind('.'));
    const std::string raw = halcyx::base64::decode_url_strict(c.token.substr(c.input.size() + 1),
                                                              false);
    c.signature = ec ? DerOf(raw) : raw;
    c.key = PublicOnly(key.get());
  }
};

const Fixture& TheFixture() {
  static const Fixture fixture;
  return fixture;
}

void Verify(benchmark::State& state, const Case& c) {
  const Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) {
    // The client hands its token over, so that the payload is moved out.
    JSONWebToken token = JSONWebToken::LoadJWT(c.token);
    Json::Value payload = JSONWebKey::VerifyWithKeySet(f.keys, std::move(token), &f.clock);
    benchmark::DoNotOptimize(payload);
  }
}

void Baseline(benchmark::State& state, const Case& c) {
  const Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(c.signature.data());
  const auto* input = reinterpret_cast<const unsigned char*>(c.input.data());
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, c.key.get()) != 1 ||
        EVP_DigestVerify(ctx, sig, c.signature.size(), input, c.input.size()) != 1) {
      EVP_MD_CTX_free(ctx);
      state.SkipWithError("EVP_DigestVerify");
      break;
    }
    EVP_MD_CTX_free(ctx);
  }
}

void jwt_verify_rs256(benchmark::State& state) { Verify(state, TheFixture().rs256); }
void baseline_evp_verify_rs256(benchmark::State& state) { Baseline(state, TheFixture().rs256); }
void jwt_verify_es256(benchmark::State& state) { Verify(state, TheFixture().es256); }
void baseline_evp_verify_es256(benchmark::State& state) { Baseline(state, TheFixture().es256); }

BENCHMARK(jwt_verify_rs256);
BENCHMARK(baseline_evp_verify_rs256);
BENCHMARK(jwt_verify_es256);
BENCHMARK(baseline_evp_verify_es256);

}  // namespace
