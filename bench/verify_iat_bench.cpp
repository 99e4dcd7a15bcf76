// Verifying a participant's identity attestation as the meeting identities
// manager does, once the account domain's delegation, the provider's client
// and its key set are cached (a first verification fills them): the
// device's signature over the rebuilt record, the cached look-ups, the
// provider's RS256 token parsed and verified with its times, the snapshot
// compared with the device key and the claims read. The attestation is made
// as the own road makes it, by the fake provider of the identity tests
// behind the real transport.
//
// The baseline is the two signature checks no verification can skip, over
// the same bytes with the same keys: one Ed25519 verify_hash of the device
// signature over the record's hash, and one bare EVP_DigestVerify of the
// provider's signature over the token's signing input.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "public_key.h"
#include "foundation/base64.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "identity/idp_world.h"
#include "identity/user_for_idp_verification.h"
#include "protocol/dizu/dizu.h"
#include "protocol/idp/attestation.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/signing.h"

namespace {

namespace test = halcyx::test;
namespace v1 = ::halcyxd::v1;

using halcyx::bench::PKey;
using halcyx::bench::PublicOnly;

struct Fixture {
  test::IdpWorld world;
  std::shared_ptr<halcyx::Context> ctx = test::IdpWorld::Worker();
  std::unique_ptr<halcyx::UserForIdpVerificationWithoutSigchains> user;
  // The baseline's inputs.
  halcyx::tarnik::signing::PublicKey device_key;
  halcyx::tarnik::Hash32 record_hash{};
  halcyx::tarnik::signing::DetachedSig device_sig{};
  std::string input;      // the token's signing input
  std::string signature;  // the provider's RS256 signature
  PKey provider_key{nullptr, EVP_PKEY_free};
  bool ok = false;

  Fixture() {
    world.dns.SetRecords(test::kAdn,
                         {"v=vexoadn net.vexo.id.commercial=" + world.provider.Domain()});
    const halcyx::DeviceKey& device = world.gctx.GetDeviceKey();
    device_key = device.PublicSigningKey();
    Json::Value claims(Json::objectValue);
    claims["email"] = test::kEmail;
    claims["name"] = "Alice Canary";
    const std::string token = world.provider.Attestation(
        halcyx::hexEncode(
            halcyx::protoSerializeToString(halcyx::idp::MakeIdentitySnapshot(device_key))),
        claims);
    v1::IDPAttestation attestation;
    attestation.set_jwt(token);
    const v1::SignedIDPAttestation envelope = halcyx::idp::MakeSignedAttestation(
        device.GetSigningKeyPair().GetKeyPair(), attestation, test::kAdn);
    user = std::make_unique<halcyx::UserForIdpVerificationWithoutSigchains>(
        envelope, halcyx::UserID(test::kIdpUid), device_key, halcyx::FQDN(world.provider.Domain()),
        halcyx::FQDN(test::kAdn), test::kEmail, 0);

    record_hash =
        ::dizu::DizuHash(halcyx::idp::RebuildAttestationRecord(envelope, test::kAdn, device_key));
    device_sig = halcyx::idp::AttestationSignature(envelope);
    input = token.substr(0, token.rfind('.'));
    signature = halcyx::base64::decode_url_strict(token.substr(input.size() + 1), false);
    const test::ProviderKey signer = world.provider.SigningKey();
    provider_key = PublicOnly(signer.Key().get());

    // Warm: the delegation, the client and its key set are made here.
    try {
      ok = signer.Alg() == "RS256" && provider_key &&
           world.manager->VerifyIAT(ctx, *user).email == test::kEmail;
    } catch (const std::exception&) {
      ok = false;
    }
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void verify_iat(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  const size_t lines = f.world.log.Lines().size();
  for (auto _ : state) {
    halcyx::IdentityAttestationData data = f.world.manager->VerifyIAT(f.ctx, *f.user);
    benchmark::DoNotOptimize(data);
  }
  if (f.world.dns.Hits(test::kAdn) != 1 || f.world.log.Lines().size() != lines) {
    state.SkipWithError("the warm verification asked DNS again or logged");
  }
}

void baseline_verify_iat_signatures(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(f.signature.data());
  const auto* input = reinterpret_cast<const unsigned char*>(f.input.data());
  for (auto _ : state) {
    try {
      halcyx::tarnik::signing::verify_hash(f.device_key, halcyx::constants::kLabelIdpAttestation,
                                           f.record_hash, f.device_sig);
    } catch (const std::exception&) {
      state.SkipWithError("verify_hash");
      break;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr ||
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.provider_key.get()) != 1 ||
        EVP_DigestVerify(ctx, sig, f.signature.size(), input, f.input.size()) != 1) {
      EVP_MD_CTX_free(ctx);
      state.SkipWithError("EVP_DigestVerify");
      break;
    }
    EVP_MD_CTX_free(ctx);
  }
}

BENCHMARK(verify_iat);
BENCHMARK(baseline_verify_iat_signatures);

}  // namespace
