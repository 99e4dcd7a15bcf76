#include "protocol/server_keys/cert_chain.h"

#include "foundation/errors.h"
#include "tarnik/cpp/certificates.h"

namespace halcyx {
namespace server_keys {

namespace {
constexpr int32_t kReasonOcspInputEmpty = 102;
}  // namespace

ChainParts ReadCertificateChain(const halcyxd::v1::StapledX509CertificateChain& chain) {
  if (chain.certificates_size() == 0 || chain.ocsp_staple().value().empty()) {
    throw ClientException(1,
                          "verifyChainsWithOCSP: OCSP could not verify: chain or OCSP response "
                          "was empty",
                          kReasonOcspInputEmpty);
  }
  ChainParts out;
  out.leaf_pem = chain.certificates(0).pem();
  for (int i = 1; i < chain.certificates_size(); ++i) {
    out.intermediates_pem += chain.certificates(i).pem();
  }
  out.ocsp_der = chain.ocsp_staple().value();
  return out;
}

CertificateKeys VerifyChainParts(const std::vector<std::pair<std::string, ChainParts>>& chains,
                                 const ChainTrust& trust, const ChainFailure& on_failure) {
  CertificateKeys out;
  for (const auto& entry : chains) {
    const ChainParts& parts = entry.second;
    try {
      const tarnik::ByteSpan ocsp(parts.ocsp_der);
      tarnik::signing::p256::PublicKey key =
          tarnik::cert::verify_cert_chain(trust.root_pem, parts.intermediates_pem, parts.leaf_pem,
                                          trust.host_names, ocsp, kOcspMaxAgeSeconds);
      out.insert_or_assign(entry.first, key);
    } catch (const std::exception& e) {
      // A chain that does not verify only costs the server keys that name
      // it; they fail later for want of a certificate key.
      if (on_failure) on_failure(entry.first, parts, e);
    }
  }
  return out;
}

}  // namespace server_keys
}  // namespace halcyx
