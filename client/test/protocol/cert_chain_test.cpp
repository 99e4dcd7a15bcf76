/*
 * Checks how a stapled certificate chain record is split, hashed and refused, and how a map of
 * such chains is turned into leaf public keys. The record tests use made-up PEM text, since
 * splitting and hashing do not parse certificates. The ChainMapTest cases issue real certificates
 * and OCSP responses from one shared test PKI and collect the chains that fail through a recording
 * callback. An empty chain or staple throws for the whole call, while a chain that fails
 * verification only drops its own entry.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "protocol/server_keys/cert_chain.h"
#include "protocol/types_test_util.h"
#include "support/tarnik/test_pki.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

using server_keys::ChainParts;
using server_keys::ChainTrust;
using test::LeafOptions;
using test::OcspOptions;
using test::TestCert;
using test::TestPki;
using types_test::ExpectDizu;
using types_test::Unhex;
using types_test::Wire;
using Chain = halcyxd::v1::StapledX509CertificateChain;

// Seconds in a day; the OCSP times below are multiples of it, negative for the past.
constexpr long kDay = 86400;

Chain MakeChain(const std::vector<std::string>& pems, const std::string& ocsp) {
  Chain chain;
  for (const auto& pem : pems) chain.add_certificates()->set_pem(pem);
  // Always creates the staple submessage, so an empty ocsp gives a staple that is present but
  // empty. A chain with no staple at all has to be built by hand.
  chain.mutable_ocsp_staple()->set_value(ocsp);
  return chain;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(CertificateChainRecord, OrderSurvivesTheWireAndSplitsLeafFirst) {
  const Chain chain = MakeChain({"LEAF\n", "FIRST\n", "SECOND\n"}, "\x30\x03");
  Chain parsed;
  // Wire returns hex text, so it is turned back into raw bytes before parsing.
  ASSERT_TRUE(parsed.ParseFromString(Unhex(Wire(chain))));
  // One 0A entry per certificate, in list order, then the staple.
  EXPECT_EQ(Wire(parsed), types_test::Compact("0a07 0a054c4541460a 0a08 0a0646495253540a"
                                              "0a09 0a075345434f4e440a 1204 0a023003"));

  // The later certificates are joined with nothing between them; the line breaks in the expected
  // text come from the inputs.
  const ChainParts parts = server_keys::ReadCertificateChain(parsed);
  EXPECT_EQ(parts.leaf_pem, "LEAF\n");
  EXPECT_EQ(parts.intermediates_pem, "FIRST\nSECOND\n");
  EXPECT_EQ(parts.ocsp_der, "\x30\x03");

  // A single certificate is enough for the split. Such a chain only fails later, in verification,
  // as the f-leaf-only case shows.
  const ChainParts leaf_only = server_keys::ReadCertificateChain(MakeChain({"LEAF\n"}, "x"));
  EXPECT_EQ(leaf_only.intermediates_pem, "");
}

TEST(CertificateChainRecord, CanonicalHash) {
  Chain one;
  one.add_certificates()->set_pem(std::string(1200, 'P'));
  // {1: [{1: text(1200)}]}: the 1,200-byte text takes the two-byte head 79 04B0.
  ExpectDizu(one, "a1 01 81 a1 01 7904b0" + types_test::Hex(std::string(1200, 'P')));

  ExpectDizu(Chain(), "a0");
  Chain empty_staple;
  // Touching the submessage makes it present, so key 02 stays in the map with an empty map as its
  // value (a1 02 a0), unlike the untouched record above, which is just a0.
  empty_staple.mutable_ocsp_staple();
  ExpectDizu(empty_staple, "a1 02 a0");
}

TEST(CertificateChainRecord, EmptyChainOrStapleIsRefused) {
  // The staple is never touched here, which leaves it absent instead of present and empty.
  Chain absent_staple;
  absent_staple.add_certificates()->set_pem("LEAF");
  struct Case {
    const char* name;
    Chain chain;
  } cases[] = {
      {"nothing", Chain()},
      {"no certificate", MakeChain({}, "ocsp")},
      {"empty staple", MakeChain({"LEAF"}, "")},
      {"absent staple", absent_staple},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      server_keys::ReadCertificateChain(c.chain);
      // Reached only when nothing was thrown, so a chain that is accepted fails the test instead
      // of passing silently.
      ADD_FAILURE() << "accepted";
    } catch (const ClientException& e) {
      // All four cases must give the same code, reason and message, so a caller cannot tell from
      // the error which part was empty.
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 102);
      EXPECT_EQ(e.message(),
                "verifyChainsWithOCSP: OCSP could not verify: chain or OCSP response was empty");
    }
  }
}

// A reply's chain map built from the shared test PKI.
class ChainMapTest : public ::testing::Test {
 protected:
  const TestPki& pki = TestPki::Shared();
  // Its initialiser reads pki, so it must stay declared after it.
  ChainTrust trust{pki.RootPem(), {TestPki::kLeafHost}};

  // The leaf comes first, then both intermediates. The OCSP response is made from the options
  // alone and does not depend on which leaf is passed.
  Chain ChainFor(const TestCert& leaf, const OcspOptions& ocsp) const {
    return MakeChain({leaf.Pem(), pki.intermediate1().Pem(), pki.intermediate2().Pem()},
                     Bytes(pki.MakeOcspResponse(ocsp)));
  }
  Chain GoodChain() const { return ChainFor(pki.leaf(), OcspOptions()); }

  // Built from the PKI's raw public point and not from a certificate, so the expected key does not
  // come from the code under test.
  tarnik::signing::p256::PublicKey LeafKey() const {
    const auto point = pki.LeafPublicPoint();
    return tarnik::signing::p256::PublicKey::from_raw(tarnik::ByteSpan(point));
  }

  struct Failure {
    std::string fingerprint;
    std::string leaf_pem;
    int code;  // of the CryptoException, -1 for any other error
  };
  // Grows over all calls made in one test, in the order the callback runs; each test gets a fresh
  // fixture and so an empty list.
  std::vector<Failure> failures;
  // The callback captures this, so it must not be used after the fixture is gone.
  server_keys::ChainFailure Recorder() {
    return [this](const std::string& fingerprint, const ChainParts& parts,
                  const std::exception& error) {
      const auto* crypto = dynamic_cast<const tarnik::CryptoException*>(&error);
      failures.push_back({fingerprint, parts.leaf_pem, crypto != nullptr ? crypto->code() : -1});
    };
  }
};

TEST_F(ChainMapTest, GoodChainYieldsTheLeafKeyUnderItsFingerprint) {
  const std::map<std::string, Chain> chains = {{"fp-good", GoodChain()}};
  const server_keys::CertificateKeys keys =
      server_keys::ExtractCertificateKeys(chains, trust, Recorder());
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(keys.count("fp-good"), 1u);
  EXPECT_EQ(keys.at("fp-good"), LeafKey());
  EXPECT_TRUE(failures.empty());

  // An empty map is no error and gives an empty result; the failure callback may be left out.
  EXPECT_TRUE(server_keys::ExtractCertificateKeys(std::map<std::string, Chain>(), trust).empty());
}

TEST_F(ChainMapTest, FailingChainsOnlyLoseTheirOwnKey) {
  LeafOptions other_host;
  other_host.common_name = "elsewhere.example.test";
  other_host.dns_names = {"elsewhere.example.test"};
  const TestCert wrong_host = pki.IssueLeaf(other_host);
  const TestCert foreign = pki.IssueLeafUnder(pki.unrelated_root(), LeafOptions());
  OcspOptions revoked;
  revoked.status = test::OcspStatus::kRevoked;
  OcspOptions stale;
  // Fifteen days old but with a next update still a day ahead, so it is the age of the response
  // that fails it, not its expiry.
  stale.this_update = -15 * kDay;
  stale.next_update = kDay;

  const std::map<std::string, Chain> chains = {
      {"a-good", GoodChain()},
      {"b-wrong-host", ChainFor(wrong_host, OcspOptions())},
      {"c-foreign-root",
       MakeChain({foreign.Pem(), pki.unrelated_root().Pem()}, Bytes(pki.MakeOcspResponse()))},
      {"d-revoked", ChainFor(pki.leaf(), revoked)},
      {"e-stale-ocsp", ChainFor(pki.leaf(), stale)},
      // The staple needs the leaf's issuer among the further certificates.
      {"f-leaf-only", MakeChain({pki.LeafPem()}, Bytes(pki.MakeOcspResponse()))},
      {"g-not-pem", MakeChain({"not a certificate"}, "\x30\x00")},
  };
  const server_keys::CertificateKeys keys =
      server_keys::ExtractCertificateKeys(chains, trust, Recorder());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.count("a-good"), 1u);

  // Each for its own reason, as the crypto layer's codes tell: host name,
  // chain, revoked, too old, no issuer bundle, no PEM block.
  std::vector<std::pair<std::string, int>> failed;
  // The map is walked in key order, so the letter prefixes of the fingerprints fix the order of
  // the expected list.
  for (const auto& f : failures) failed.emplace_back(f.fingerprint, f.code);
  EXPECT_EQ(failed, (std::vector<std::pair<std::string, int>>{{"b-wrong-host", 30},
                                                              {"c-foreign-root", 27},
                                                              {"d-revoked", 36},
                                                              {"e-stale-ocsp", 37},
                                                              {"f-leaf-only", 25},
                                                              {"g-not-pem", 25}}));
  // The comparison above does not stop the test when it fails, so this guards the access to the
  // first element.
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0].leaf_pem, wrong_host.Pem());
}

TEST_F(ChainMapTest, OneEmptyChainFailsTheWholeMapBeforeAnyCheck) {
  // Covers both ways to be empty: certificates without a staple, and a staple without
  // certificates.
  for (const Chain& empty : {MakeChain({pki.LeafPem()}, ""), MakeChain({}, "ocsp")}) {
    // Keys sort after the good chain, so the good one would be checked first
    // if the map were walked chain by chain.
    const std::map<std::string, Chain> chains = {{"a-good", GoodChain()}, {"z-empty", empty}};
    try {
      server_keys::ExtractCertificateKeys(chains, trust, Recorder());
      ADD_FAILURE() << "accepted";
    } catch (const ClientException& e) {
      EXPECT_EQ(e.reason(), 102);
    }
  }
  // The refusal reaches the caller as an exception and is not reported through the callback.
  EXPECT_TRUE(failures.empty());
}

TEST_F(ChainMapTest, StapleAgeLimitIsFourteenDays) {
  // Thirteen days passes here and fifteen fails with code 37 in FailingChainsOnlyLoseTheirOwnKey,
  // which brackets the limit from both sides.
  OcspOptions thirteen_days;
  thirteen_days.this_update = -13 * kDay;
  thirteen_days.next_update = kDay;
  const std::map<std::string, Chain> chains = {{"fp", ChainFor(pki.leaf(), thirteen_days)}};
  EXPECT_EQ(server_keys::ExtractCertificateKeys(chains, trust).size(), 1u);
}

}  // namespace
}  // namespace halcyx
