#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halcyx {
namespace test {

// TestCert is a certificate made at test time together with its private key.
// Copies share both.
struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;

  X509* get() const { return cert.get(); }
  // Pem returns the certificate as one "CERTIFICATE" PEM block.
  std::string Pem() const;
  // KeyPem returns the private key as one unencrypted PEM block.
  std::string KeyPem() const;
  std::vector<uint8_t> Der() const;
};

// PemBundle joins the PEM blocks of `certs` in the order given.
std::string PemBundle(std::initializer_list<const TestCert*> certs);
std::string PemBundle(const std::vector<const TestCert*>& certs);

// The key a leaf certifies. Only P-256 is what the key server uses; the others
// exist to be refused.
enum class LeafKey { kP256, kP384, kEd25519 };

struct LeafOptions {
  std::string common_name = "keys.example.test";
  // The subject alternative names; none at all leaves the extension out.
  std::vector<std::string> dns_names = {"keys.example.test"};
  LeafKey key = LeafKey::kP256;
  // Validity, in seconds from now.
  long not_before = -86400;
  long not_after = 30L * 86400;
};

enum class OcspStatus { kGood, kRevoked, kUnknown };

struct OcspOptions {
  // The certificate the response speaks about and its issuer, which together
  // make the certificate ID; null means the shared leaf and its issuer.
  const TestCert* subject = nullptr;
  const TestCert* issuer = nullptr;
  // The responder; null means the issuer itself.
  const TestCert* signer = nullptr;
  OcspStatus status = OcspStatus::kGood;
  // this-update and next-update in seconds from now; no next-update when empty.
  long this_update = -3600;
  std::optional<long> next_update = 7L * 86400;
  // Key the status entry by a SHA-256 certificate ID instead of SHA-1.
  bool sha256_cert_id = false;
  // Embed the responder's certificate in the response.
  bool include_signer_cert = true;
  // The outer response status; anything but 0 (successful) carries no body.
  int response_status = 0;
};

// TestPki is a small certificate hierarchy made with libcrypto when first
// used: root -> intermediate 1 -> intermediate 2 -> leaf for
// "keys.example.test", all on P-256, plus an unrelated root and an OCSP
// responder delegated by intermediate 2. Nothing of it is stored on disk (unless a root is handed to UseRoot), and
// the keys are made once per process, so further leaves and OCSP responses
// cost one signature each. A program whose library was built to trust a root
// of its own (the demo) hands that root to UseRoot before the first use; the
// rest of the hierarchy is then made under it.
class TestPki {
 public:
  static constexpr const char* kLeafHost = "keys.example.test";
  // The longest age the key-server client accepts for an OCSP response.
  static constexpr long kOcspMaxAge = 14L * 86400;

  // Shared returns the process-wide instance.
  static const TestPki& Shared();
  // UseRoot makes the process-wide instance take the root certificate
  // `cert_pem` with its P-256 private key `key_pem` (PEM, unencrypted) in
  // place of a root of its own. Throws when the instance has been made
  // already or when the two do not parse or do not belong together.
  static void UseRoot(const std::string& cert_pem, const std::string& key_pem);

  const TestCert& root() const { return root_; }
  const TestCert& intermediate1() const { return intermediate1_; }
  const TestCert& intermediate2() const { return intermediate2_; }
  const TestCert& leaf() const { return leaf_; }
  // A self-signed CA that nothing here trusts.
  const TestCert& unrelated_root() const { return unrelated_root_; }
  // A responder certificate with the OCSP-signing purpose, issued by
  // intermediate 2.
  const TestCert& ocsp_responder() const { return ocsp_responder_; }

  std::string RootPem() const { return root_.Pem(); }
  // IntermediatesPem returns the bundle with intermediate 1 first and the
  // leaf's issuer last.
  std::string IntermediatesPem() const;
  std::string LeafPem() const { return leaf_.Pem(); }

  // IssueLeaf makes another leaf under intermediate 2.
  TestCert IssueLeaf(const LeafOptions& options) const;
  // IssueLeafUnder makes a leaf signed by `issuer`.
  TestCert IssueLeafUnder(const TestCert& issuer, const LeafOptions& options) const;
  // MakeOcspResponse returns a DER OCSP response as `options` describe.
  std::vector<uint8_t> MakeOcspResponse(const OcspOptions& options = OcspOptions()) const;

  // The leaf's key in raw form: the big-endian private scalar and the
  // uncompressed public point, for tests that sign as the key server does.
  std::array<uint8_t, 32> LeafPrivateScalar() const;
  std::array<uint8_t, 65> LeafPublicPoint() const;

 private:
  TestPki();

  std::shared_ptr<EVP_PKEY> p384_key_;
  std::shared_ptr<EVP_PKEY> ed25519_key_;
  TestCert root_;
  TestCert intermediate1_;
  TestCert intermediate2_;
  TestCert leaf_;
  TestCert unrelated_root_;
  TestCert ocsp_responder_;
};

}  // namespace test
}  // namespace halcyx
