/*
 * Checks chain verification, leaf key extraction and OCSP handling by the error code they give, on
 * certificates issued at run time. A Chain value carries the inputs of one check: tests start from
 * Chain::Good(), change a copy and mostly hand the copies to ExpectCodes, which runs Verify() on
 * each row and compares the code, 0 meaning accepted. Since a row departs from a chain known to
 * pass, its code can be put down to that change. The tests share the process-wide TestPki and read
 * it only through const access, so they do not depend on their order.
 */
#include "tarnik/cpp/certificates.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/tarnik/test_pki.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/tarnik_test_util.h"

namespace halcyx {
namespace tarnik {
namespace cert {
namespace {

using testdata::CodeOf;

using Bytes = std::vector<uint8_t>;
using test::LeafKey;
using test::LeafOptions;
using test::OcspOptions;
using test::OcspStatus;
using test::PemBundle;
using test::TestCert;
using test::TestPki;

constexpr long kDay = 86400;

// The inputs of one chain check; Good() is the shared PKI's valid chain.
struct Chain {
  std::string root;
  std::string intermediates;
  std::string leaf;
  std::vector<std::string> hosts;
  // No value means that no response is passed at all, which is accepted; an empty vector is a
  // response of zero bytes and is refused with 32.
  std::optional<Bytes> ocsp;
  // In seconds, 14 days unless a test changes it; the rows for 13 and 15 days old rest on this
  // default.
  long max_age = TestPki::kOcspMaxAge;

  static Chain Good() {
    const TestPki& pki = TestPki::Shared();
    return Chain{
        pki.RootPem(), pki.IntermediatesPem(), pki.LeafPem(), {TestPki::kLeafHost}, std::nullopt};
  }
  // Swaps the leaf alone; the hosts and any OCSP response stay as they were.
  Chain WithLeaf(const TestCert& leaf_cert) const {
    Chain c = *this;
    c.leaf = leaf_cert.Pem();
    return c;
  }
  // The response follows `options` and not the leaf held here. With default options it speaks
  // about the shared leaf, so a chain with another leaf must also set subject and issuer.
  Chain WithOcsp(const OcspOptions& options) const {
    Chain c = *this;
    c.ocsp = TestPki::Shared().MakeOcspResponse(options);
    return c;
  }

  // The span points into `ocsp` without owning it, so it may be used only while this Chain lives
  // and its response is unchanged; the two callers below use it within one call.
  std::optional<ByteSpan> ocsp_span() const {
    if (!ocsp) return std::nullopt;
    return ByteSpan(*ocsp);
  }
  // Checks the chain but not the kind of key in the leaf, so a P-384 leaf passes here and fails in
  // VerifyAndExtract().
  void Verify() const {
    verify_cert_chain_without_extraction(root, intermediates, leaf, hosts, ocsp_span(), max_age);
  }
  signing::p256::PublicKey VerifyAndExtract() const {
    return verify_cert_chain(root, intermediates, leaf, hosts, ocsp_span(), max_age);
  }
};

struct Case {
  const char* name;
  Chain chain;
  int code;
};

// Uses EXPECT, so a wrong row does not stop the later ones, and the trace names the row that
// failed.
void ExpectCodes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { c.chain.Verify(); }), c.code);
  }
}

// An empty `dns_names` leaves the alternative-name extension out, so the leaf carries its host in
// the common name alone. Key type and validity keep their defaults.
LeafOptions LeafNamed(const std::string& common_name, std::vector<std::string> dns_names) {
  LeafOptions options;
  options.common_name = common_name;
  options.dns_names = std::move(dns_names);
  return options;
}

// The three broken blocks fail at different points. This body is valid base64, so the PEM layer
// accepts it and only parsing the certificate fails, with 26; the next two already fail as PEM,
// with 25.
const char kGarbageBody[] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
const char kBadBase64[] = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
const char kNoEndLine[] = "-----BEGIN CERTIFICATE-----\nMIIB\n";

TEST(CertChain, ValidChainYieldsTheLeafKey) {
  const TestPki& pki = TestPki::Shared();
  const auto point = pki.LeafPublicPoint();
  const signing::p256::PublicKey expected = signing::p256::PublicKey::from_raw(point);

  const signing::p256::PublicKey key = Chain::Good().VerifyAndExtract();
  EXPECT_EQ(key, expected);
  // Tagged form: version 1, type 5, then the uncompressed point.
  EXPECT_EQ(key.data()[0], 0x01);
  EXPECT_EQ(key.data()[1], 0x05);
  // 0x04 marks an uncompressed point and is the first of the point's 65 bytes, not a third tag
  // byte.
  EXPECT_EQ(key.data()[2], 0x04);

  const Chain good = Chain::Good();
  // The same result is reached in two steps, verifying first and extracting from the returned
  // certificate, and must equal that of the combined call.
  const X509_Ptr leaf = tarnik_verify_cert_chain(good.root, good.intermediates, good.leaf,
                                                 good.hosts, std::nullopt, good.max_age);
  // ASSERT, because the lines below use the certificate.
  ASSERT_TRUE(leaf);
  EXPECT_EQ(X509_cmp(leaf.get(), pki.leaf().get()), 0);
  EXPECT_EQ(tarnik_extract_cert_pubkey(leaf), expected);

  // A good OCSP response must leave the extracted key unchanged.
  EXPECT_EQ(Chain::Good().WithOcsp(OcspOptions()).VerifyAndExtract(), expected);
}

TEST(CertChain, HostNames) {
  auto hosts = [](std::vector<std::string> names) {
    Chain c = Chain::Good();
    c.hosts = std::move(names);
    return c;
  };
  // One matching name in the list is enough, and an empty list is refused rather than taken as
  // "any host". The NUL row passes its length, 19 (17 characters, the NUL and "x"), because a
  // string built from the literal alone would stop at the NUL and become the matching name.
  ExpectCodes({
      {"only name", hosts({"keys.example.test"}), 0},
      {"second of two", hosts({"other.example.test", "keys.example.test"}), 0},
      {"other case", hosts({"KEYS.Example.Test"}), 0},
      {"empty list", hosts({}), 30},
      {"no match", hosts({"other.example.test"}), 30},
      {"empty name", hosts({""}), 30},
      {"parent domain", hosts({"example.test"}), 30},
      {"subdomain", hosts({"a.keys.example.test"}), 30},
      {"embedded NUL", hosts({std::string("keys.example.test\0x", 19)}), 30},
  });
}

TEST(CertChain, WildcardsAndCommonNames) {
  const TestPki& pki = TestPki::Shared();
  const TestCert whole = pki.IssueLeaf(LeafNamed("wild", {"*.example.test"}));
  const TestCert partial = pki.IssueLeaf(LeafNamed("partial", {"k*.example.test"}));
  const TestCert cn_only = pki.IssueLeaf(LeafNamed("keys.example.test", {}));
  const Chain good = Chain::Good();
  // "*.example.test" covers "keys.example.test" but not "a.keys.example.test", which has one label
  // more. The leaf is the same in both rows, so only the host decides.
  Chain deeper = good.WithLeaf(whole);
  deeper.hosts = {"a.keys.example.test"};
  ExpectCodes({
      {"whole-label wildcard", good.WithLeaf(whole), 0},
      {"wildcard spans one label only", deeper, 30},
      {"partial wildcard", good.WithLeaf(partial), 30},
      {"common name without DNS names", good.WithLeaf(cn_only), 30},
  });
}

TEST(CertChain, IntermediateBundles) {
  const TestPki& pki = TestPki::Shared();
  const TestCert* filler = &pki.unrelated_root();
  // Puts `fillers` copies of a certificate useless to the chain before the two needed ones:
  // bundle(6) has 8 certificates and passes, bundle(7) has 9 and is over the limit.
  auto bundle = [&](int fillers) {
    std::vector<const TestCert*> certs(static_cast<size_t>(fillers), filler);
    certs.push_back(&pki.intermediate1());
    certs.push_back(&pki.intermediate2());
    Chain c = Chain::Good().WithOcsp(OcspOptions());
    c.intermediates = PemBundle(certs);
    return c;
  };
  auto text = [](const std::string& intermediates) {
    Chain c = Chain::Good();
    c.intermediates = intermediates;
    return c;
  };
  Chain reversed = Chain::Good().WithOcsp(OcspOptions());
  reversed.intermediates = PemBundle({&pki.intermediate2(), &pki.intermediate1()});
  const std::string annotated = "intermediate 1\n" + pki.intermediate1().Pem() +
                                "intermediate 2\n" + pki.intermediate2().Pem() + "end\n";
  // The codes tell how far the check got: 25 when the blocks cannot be read or are too many, 26
  // when a block is not a certificate, 27 when the certificates do not form a chain. The rows with
  // a bad block also lack intermediate 2, so 25 or 26 instead of 27 shows that reading stops
  // before a chain is tried.
  ExpectCodes({
      // The leaf's issuer is found in the chain, not at the end of the bundle.
      {"leaf's issuer first, with OCSP", reversed, 0},
      {"text around the blocks", text(annotated), 0},
      // The needed certificates come last, so all eight must be read.
      {"eight certificates", bundle(6), 0},
      {"nine certificates", bundle(7), 25},
      {"empty bundle", text(""), 25},
      {"no block at all", text("no certificates here\n"), 25},
      {"intermediate 1 missing", text(pki.intermediate2().Pem()), 27},
      {"a block that is not DER", text(pki.intermediate1().Pem() + kGarbageBody), 26},
      {"a block with bad base64", text(pki.intermediate1().Pem() + kBadBase64), 25},
      {"a block without end line", text(pki.intermediate1().Pem() + kNoEndLine), 25},
  });
}

TEST(CertChain, RootAndLeafTexts) {
  const TestPki& pki = TestPki::Shared();
  auto root = [](const std::string& pem) {
    Chain c = Chain::Good();
    c.root = pem;
    return c;
  };
  auto leaf = [](const std::string& pem) {
    Chain c = Chain::Good();
    c.leaf = pem;
    return c;
  };
  std::string retyped = pki.LeafPem();
  const std::string kType = "CERTIFICATE";
  // The first hit is in the BEGIN line; the next call searches from the end for the END line. Both
  // must change, since a PEM block needs matching type lines, and the second position is looked up
  // afresh because the first replacement shortens the text by two characters.
  retyped.replace(retyped.find(kType), kType.size(), "SOMETHING");
  retyped.replace(retyped.rfind(kType), kType.size(), "SOMETHING");
  // Garbage after the leaf is ignored, whereas the same garbage after an intermediate gives 26:
  // the leaf text is read for one block, the bundle to its end.
  ExpectCodes({
      {"leaf block with another type line", leaf(retyped), 0},
      {"only the first leaf block is read", leaf(pki.LeafPem() + kGarbageBody), 0},
      {"empty root", root(""), 25},
      {"root without block", root("root\n"), 25},
      {"empty leaf", leaf(""), 25},
      {"root not DER", root(kGarbageBody), 26},
      {"leaf not DER", leaf(kGarbageBody), 26},
      {"leaf with bad base64", leaf(kBadBase64), 25},
      {"unrelated root", root(pki.unrelated_root().Pem()), 27},
  });
  // A text without any block is a crypto-layer error of its own type.
  EXPECT_THROW(root("").Verify(), EndOfStreamException);
  EXPECT_THROW(leaf("not a certificate").Verify(), EndOfStreamException);
}

TEST(CertChain, LeavesThatDoNotChain) {
  const TestPki& pki = TestPki::Shared();
  LeafOptions expired;
  // Both windows stay a full day away from now, so the running time of the test cannot move a leaf
  // into its validity.
  expired.not_before = -10 * kDay;
  expired.not_after = -1 * kDay;
  LeafOptions future;
  future.not_before = 1 * kDay;
  future.not_after = 10 * kDay;
  const Chain good = Chain::Good();
  // The last row passes with intermediate 2 unused: the chain may be shorter than the bundle
  // allows.
  ExpectCodes({
      {"expired leaf", good.WithLeaf(pki.IssueLeaf(expired)), 27},
      {"leaf not yet valid", good.WithLeaf(pki.IssueLeaf(future)), 27},
      {"leaf of an unrelated root",
       good.WithLeaf(pki.IssueLeafUnder(pki.unrelated_root(), LeafOptions())), 27},
      {"leaf issued by intermediate 1 directly",
       good.WithLeaf(pki.IssueLeafUnder(pki.intermediate1(), LeafOptions())), 0},
  });
}

TEST(CertChain, OnlyP256LeafKeysAreExtracted) {
  const TestPki& pki = TestPki::Shared();
  for (LeafKey kind : {LeafKey::kP384, LeafKey::kEd25519}) {
    SCOPED_TRACE(kind == LeafKey::kP384 ? "P-384" : "Ed25519");
    LeafOptions options;
    options.key = kind;
    const Chain chain = Chain::Good().WithLeaf(pki.IssueLeaf(options));
    // The chain itself must pass first; that makes the 24 below a refusal of the key and not of
    // the certificate.
    EXPECT_EQ(CodeOf([&] { chain.Verify(); }), 0);
    EXPECT_EQ(CodeOf([&] { chain.VerifyAndExtract(); }), 24);
  }
}

TEST(CertChainOcsp, AcceptedResponses) {
  const TestPki& pki = TestPki::Shared();
  // Applies the change to fresh defaults, so no row inherits a setting from another.
  auto with = [](const std::function<void(OcspOptions&)>& change) {
    OcspOptions options;
    change(options);
    return Chain::Good().WithOcsp(options);
  };
  // A leaf issued by intermediate 1, the first of the bundle, with a response
  // from its own issuer.
  const TestCert under1 = pki.IssueLeafUnder(pki.intermediate1(), LeafOptions());
  // Subject and issuer are set together because both enter the certificate ID. With no signer set,
  // intermediate 1 signs the response too.
  OcspOptions about_under1;
  about_under1.subject = &under1;
  about_under1.issuer = &pki.intermediate1();
  const Chain under1_chain = Chain::Good().WithLeaf(under1).WithOcsp(about_under1);
  ExpectCodes({
      {"SHA-1 certificate ID", with([](OcspOptions&) {}), 0},
      {"SHA-256 certificate ID", with([](OcspOptions& o) { o.sha256_cert_id = true; }), 0},
      {"delegated responder", with([&](OcspOptions& o) { o.signer = &pki.ocsp_responder(); }), 0},
      {"responder found in the bundle", with([](OcspOptions& o) { o.include_signer_cert = false; }),
       0},
      {"no next-update", with([](OcspOptions& o) { o.next_update = std::nullopt; }), 0},
      {"13 days old", with([](OcspOptions& o) {
         // One day inside the 14-day limit, with next-update still ahead, so only the age is
         // tried.
         o.this_update = -13 * kDay;
         o.next_update = 1 * kDay;
       }),
       0},
      {"this-update 6 days ahead", with([](OcspOptions& o) {
         // Dates may be off by some days: 6 days ahead passes here, and 8 days ahead is refused
         // with 38 in the next test.
         o.this_update = 6 * kDay;
         o.next_update = 13 * kDay;
       }),
       0},
      {"next-update 6 days past", with([](OcspOptions& o) {
         // this-update has to move as well, since its default of one hour ago would fall after
         // next-update. At 10 days it is still within the maximum age.
         o.this_update = -10 * kDay;
         o.next_update = -6 * kDay;
       }),
       0},
      {"leaf's issuer first in the bundle", under1_chain, 0},
  });
}

TEST(CertChainOcsp, RefusedResponses) {
  const TestPki& pki = TestPki::Shared();
  auto with = [](const std::function<void(OcspOptions&)>& change) {
    OcspOptions options;
    change(options);
    return Chain::Good().WithOcsp(options);
  };
  auto raw = [](Bytes der) {
    Chain c = Chain::Good();
    c.ocsp = std::move(der);
    return c;
  };
  // Changing the last signature byte leaves the DER structure whole, so the response still parses
  // and is refused for its signature, with 35 and not 32.
  OcspOptions detached;
  detached.include_signer_cert = false;
  Bytes flipped = pki.MakeOcspResponse(detached);
  flipped.back() ^= 0x01;  // without embedded certificates the signature ends the response
  // Same host name and issuer as the shared leaf, so the certificate ID has to tell the two apart.
  const TestCert other_leaf = pki.IssueLeaf(LeafOptions());
  ExpectCodes({
      {"not DER", raw({0x30, 0x03, 0x0a, 0x01}), 32},
      {"empty", raw({}), 32},
      {"try later", with([](OcspOptions& o) { o.response_status = 3; }), 33},
      {"signed by an unrelated root",
       with([&](OcspOptions& o) { o.signer = &pki.unrelated_root(); }), 35},
      {"signed by intermediate 1", with([&](OcspOptions& o) { o.signer = &pki.intermediate1(); }),
       35},
      {"responder not embedded nor in the bundle", with([&](OcspOptions& o) {
         // The same responder is accepted when its certificate is embedded; leaving it out is what
         // makes the difference.
         o.signer = &pki.ocsp_responder();
         o.include_signer_cert = false;
       }),
       35},
      {"flipped signature byte", raw(flipped), 35},
      {"about another leaf", with([&](OcspOptions& o) { o.subject = &other_leaf; }), 34},
      {"about intermediate 2", with([&](OcspOptions& o) {
         // With the issuer set and no signer, intermediate 1 signs, as it should for intermediate
         // 2. The response is in order but about the wrong certificate, hence 34 and not 35.
         o.subject = &pki.intermediate2();
         o.issuer = &pki.intermediate1();
       }),
       34},
      {"revoked", with([](OcspOptions& o) { o.status = OcspStatus::kRevoked; }), 36},
      {"unknown", with([](OcspOptions& o) { o.status = OcspStatus::kUnknown; }), 36},
      {"15 days old", with([](OcspOptions& o) {
         o.this_update = -15 * kDay;
         o.next_update = 1 * kDay;
       }),
       37},
      {"next-update 8 days past", with([](OcspOptions& o) {
         // Same this-update as the accepted row with next-update 6 days past; two more days exceed
         // what is tolerated.
         o.this_update = -10 * kDay;
         o.next_update = -8 * kDay;
       }),
       37},
      {"this-update 8 days ahead", with([](OcspOptions& o) {
         // next-update moves along, because its default of 7 days would lie before this-update and
         // bring in the case of code 39.
         o.this_update = 8 * kDay;
         o.next_update = 15 * kDay;
       }),
       38},
      {"next-update before this-update", with([](OcspOptions& o) {
         // Each date alone is within tolerance, so only their order is left to refuse.
         o.this_update = -1 * kDay;
         o.next_update = -2 * kDay;
       }),
       39},
  });
}

TEST(CertChainOcsp, MaximumAgeIsTheCallers) {
  OcspOptions options;
  options.this_update = -3 * kDay;
  // One 3-day-old response serves both checks, so the limit alone turns 0 into 37.
  Chain chain = Chain::Good().WithOcsp(options);
  chain.max_age = 4 * kDay;
  EXPECT_EQ(CodeOf([&] { chain.Verify(); }), 0);
  chain.max_age = 2 * kDay;
  EXPECT_EQ(CodeOf([&] { chain.Verify(); }), 37);
}

// A root handed in must come with its own key, and before the shared PKI is
// made; neither refusal changes the shared PKI.
TEST(TestPkiRoot, UseRootRefusesAForeignKeyAndALateCall) {
  // Makes the shared PKI if no earlier test has, so the calls below come too late even when this
  // test runs alone.
  const TestPki& pki = TestPki::Shared();
  const std::string root = pki.RootPem();
  // Written out here, so that only UseRoot's refusals meet EXPECT_THROW.
  const std::string foreign_key = pki.unrelated_root().KeyPem();
  const std::string own_key = pki.root().KeyPem();
  EXPECT_THROW(TestPki::UseRoot(root, foreign_key), std::runtime_error);
  EXPECT_THROW(TestPki::UseRoot(root, "no key"), std::runtime_error);
  // This key does belong to the root, so being late is the only ground for refusal.
  EXPECT_THROW(TestPki::UseRoot(root, own_key), std::runtime_error);
  EXPECT_EQ(TestPki::Shared().RootPem(), root);
  EXPECT_EQ(CodeOf([&] { Chain::Good().Verify(); }), 0);
}

}  // namespace
}  // namespace cert
}  // namespace tarnik
}  // namespace halcyx
