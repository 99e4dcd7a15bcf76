/*
 * Fills a key store with freshly generated server signing keys and notes in `ok` whether they came
 * back verified. The constructor puts the test PKI's root in the settings as trust anchor,
 * installs the client and the store in the context, then has Record sign each key under the PKI's
 * leaf. Records, certificate chain and OCSP staple reach the store in a single update, whose
 * outcome is read back at the end.
 */
#include "support/lpl/trusted_server_keys.h"

#include <optional>
#include <string>
#include <vector>

#include "keyserver/rest_halcyxd_client.h"
#include "protocol/dizu/dizu.h"
#include "support/tarnik/test_pki.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/p256.h"

namespace halcyx {
namespace test {

namespace {

namespace ks = halcyxd::v1;
namespace signing = tarnik::signing;

// Joins the two halves of the update: every record carries it, and the chain map holds the leaf's
// chain under it.
constexpr char kFingerprint[] = "fp";
constexpr int64_t kDay = 86400LL * 1'000'000'000;

std::string Str(tarnik::ByteSpan b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Record is the key server's record of `key`: signed by the key itself and
// by the test PKI's leaf, whose chain is sent along.
ks::ServerKey Record(const signing::KeyPair& key, const signing::p256::KeyPair& leaf, int64_t now) {
  ks::ServerKey out;
  out.mutable_key()->mutable_key()->set_value(Str(key.public_key.bytes()));
  out.mutable_key()->mutable_lifespan()->mutable_start()->set_unix_nanos(now - kDay);
  out.mutable_key()->mutable_lifespan()->mutable_end()->set_unix_nanos(now + kDay);
  // Both signatures below cover this hash, so the key value and the lifespan must be filled in
  // before it is taken.
  const tarnik::Hash32 h = dizu::DizuHash(out.key());
  out.mutable_sig()->set_value(
      Str(signing::sign_hash(key, constants::kLabel1SharedServerSigServerKey, h)));
  out.set_fingerprint(kFingerprint);
  const signing::p256::DetachedSig der = signing::p256::sign_hash(leaf, std::nullopt, h);
  out.mutable_keyserver_binding_bundle()->mutable_sig()->set_value(
      std::string(der.begin(), der.end()));
  return out;
}

}  // namespace

TrustedServerKeys::TrustedServerKeys()
    : ctx(Context::NewWorkerThreadContext(Context::SourceApplication::kDefault)) {
  const test::TestPki& pki = test::TestPki::Shared();
  KeyServerSettings settings;
  settings.trust_anchor_pem = pki.RootPem();
  settings.production_domain = "example.test";
  settings.production_pki_name = test::TestPki::kLeafHost;
  gctx.SetKeyServerSettings(settings);
  gctx.setHXClient(
      std::make_unique<RESTHalcyxdClient>(&gctx, "https://keys.example.test", "", nullptr));
  auto owned = std::make_unique<ServerKeys>(&gctx);
  // The context takes ownership on the next line, so the plain pointer is kept first; it is valid
  // only while the context holds the store.
  store = owned.get();
  gctx.setServerKeys(std::move(owned));

  const auto scalar = pki.LeafPrivateScalar();
  const auto point = pki.LeafPublicPoint();
  const signing::p256::KeyPair leaf{signing::p256::PrivateKey::from_raw(tarnik::ByteSpan(scalar)),
                                    signing::p256::PublicKey::from_raw(tarnik::ByteSpan(point))};
  // Read once from the context's own clock, so all records share one lifespan, from a day before
  // this moment to a day after.
  now = gctx.GetClock()->UTCnow();
  google::protobuf::RepeatedPtrField<ks::ServerKey> records;
  for (auto& key : keys) {
    key = signing::generate_keypair();
    *records.Add() = Record(key, leaf, now);
  }
  CertificateChainMap chains;
  ks::StapledX509CertificateChain& chain = chains[kFingerprint];
  // The chain runs from the leaf upwards and leaves out the root, which the settings already hold.
  for (const auto* cert : {&pki.leaf(), &pki.intermediate1(), &pki.intermediate2()}) {
    chain.add_certificates()->set_pem(cert->Pem());
  }
  const std::vector<uint8_t> ocsp = pki.MakeOcspResponse();
  chain.mutable_ocsp_staple()->set_value(std::string(ocsp.begin(), ocsp.end()));
  store->UpdateServerKeys(ctx, records, nullptr, chains, MeetingDesc());
  const auto verified = store->GetVerifiedServerSigningKeys();
  // The size test comes first, so front() is not reached on an empty result while `keys` has
  // entries. Only the first key's value is compared; the others count by number alone.
  ok = verified.size() == keys.size() && verified.front().PublicKey() == keys[0].public_key;
}

}  // namespace test
}  // namespace halcyx
