// Verifying a server signature through the user's store of server keys, as
// the key-pack verification does once per participant's pack: three stored
// keys, the one that verifies first, a fixed hash. The baseline is plain
// libsodium over the same 64-byte message: SHA-256 of the label followed by
// the hash.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/global_context.h"
#include "keyserver/rest_halcyxd_client.h"
#include "keyserver/server_keys.h"
#include "protocol/dizu/dizu.h"
#include "support/tarnik/test_pki.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/p256.h"
#include "tarnik/cpp/sha256.h"
#include "tarnik/cpp/signing.h"

namespace {

namespace ks = halcyxd::v1;
namespace signing = halcyx::tarnik::signing;
using halcyx::tarnik::Hash32;

constexpr char kLabel[] = "Halcyx-1-SharedServer-Sig-MeetingBinding";
constexpr char kFingerprint[] = "fp";
constexpr int64_t kDay = 86400LL * 1'000'000'000;

std::string Str(halcyx::tarnik::ByteSpan b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The key server's record of `key`: signed by the key itself and by the test
// PKI's leaf, whose chain is sent along.
ks::ServerKey Record(const signing::KeyPair& key, const signing::p256::KeyPair& leaf, int64_t now) {
  ks::ServerKey out;
  out.mutable_key()->mutable_key()->set_value(Str(key.public_key.bytes()));
  out.mutable_key()->mutable_lifespan()->mutable_start()->set_unix_nanos(now - kDay);
  out.mutable_key()->mutable_lifespan()->mutable_end()->set_unix_nanos(now + kDay);
  const Hash32 h = dizu::DizuHash(out.key());
  out.mutable_sig()->set_value(
      Str(signing::sign_hash(key, halcyx::constants::kLabel1SharedServerSigServerKey, h)));
  out.set_fingerprint(kFingerprint);
  const signing::p256::DetachedSig der = signing::p256::sign_hash(leaf, std::nullopt, h);
  out.mutable_keyserver_binding_bundle()->mutable_sig()->set_value(
      std::string(der.begin(), der.end()));
  return out;
}

struct Fixture {
  halcyx::GlobalContext gctx;
  std::unique_ptr<halcyx::ServerKeys> store;
  std::shared_ptr<halcyx::Context> ctx =
      halcyx::Context::NewWorkerThreadContext(halcyx::Context::SourceApplication::kDefault);
  std::array<signing::KeyPair, 3> keys;
  Hash32 hash{};
  signing::DetachedSig sig{};
  std::array<uint8_t, 64> message{};  // SHA-256(label) || hash
  halcyx::server_keys_api::HashForKey hash_for;
  int64_t now = 0;
  bool ok = false;

  Fixture() {
    const halcyx::test::TestPki& pki = halcyx::test::TestPki::Shared();
    halcyx::KeyServerSettings settings;
    settings.trust_anchor_pem = pki.RootPem();
    settings.production_domain = "example.test";
    settings.production_pki_name = halcyx::test::TestPki::kLeafHost;
    gctx.SetKeyServerSettings(settings);
    gctx.setHXClient(std::make_unique<halcyx::RESTHalcyxdClient>(&gctx, "https://keys.example.test",
                                                                 "", nullptr));
    store = std::make_unique<halcyx::ServerKeys>(&gctx);

    const auto scalar = pki.LeafPrivateScalar();
    const auto point = pki.LeafPublicPoint();
    const signing::p256::KeyPair leaf{
        signing::p256::PrivateKey::from_raw(halcyx::tarnik::ByteSpan(scalar)),
        signing::p256::PublicKey::from_raw(halcyx::tarnik::ByteSpan(point))};
    now = gctx.GetClock()->UTCnow();
    google::protobuf::RepeatedPtrField<ks::ServerKey> records;
    for (auto& key : keys) {
      key = signing::generate_keypair();
      *records.Add() = Record(key, leaf, now);
    }
    halcyx::CertificateChainMap chains;
    ks::StapledX509CertificateChain& chain = chains[kFingerprint];
    for (const auto* cert : {&pki.leaf(), &pki.intermediate1(), &pki.intermediate2()}) {
      chain.add_certificates()->set_pem(cert->Pem());
    }
    const std::vector<uint8_t> ocsp = pki.MakeOcspResponse();
    chain.mutable_ocsp_staple()->set_value(std::string(ocsp.begin(), ocsp.end()));
    store->UpdateServerKeys(ctx, records, nullptr, chains, halcyx::MeetingDesc());

    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
    sig = signing::sign_hash(keys[0], kLabel, hash);
    const Hash32 label_hash = halcyx::tarnik::sha256::sha256(std::string(kLabel));
    std::memcpy(message.data(), label_hash.data(), label_hash.size());
    std::memcpy(message.data() + 32, hash.data(), hash.size());
    const Hash32 fixed = hash;
    hash_for = [fixed](const signing::PublicKey&) { return fixed; };
    ok = sodium_init() >= 0 && store->GetVerifiedServerSigningKeys().size() == 3 &&
         store->GetVerifiedServerSigningKeys().front().PublicKey() == keys[0].public_key;
  }
};

const Fixture& TheFixture() {
  static const Fixture fixture;
  return fixture;
}

void server_signature_verify(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) {
    f.store->VerifyServerSignature(f.ctx, kLabel, f.hash_for, f.sig, f.now);
  }
}
BENCHMARK(server_signature_verify);

void baseline_server_signature_crypto_sign_verify_detached(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  const uint8_t* raw = f.keys[0].public_key.bytes().data() + 2;
  for (auto _ : state) {
    if (crypto_sign_verify_detached(f.sig.data(), f.message.data(), f.message.size(), raw) != 0) {
      state.SkipWithError("crypto_sign_verify_detached");
      break;
    }
  }
}
BENCHMARK(baseline_server_signature_crypto_sign_verify_detached);

}  // namespace
