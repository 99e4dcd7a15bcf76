#pragma once

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/halcyxd/v1/types.pb.h"
#include "tarnik/cpp/p256.h"

namespace halcyx {
namespace server_keys {

// The longest age of a stapled OCSP response that a chain may carry.
constexpr long kOcspMaxAgeSeconds = 14L * 24 * 3600;

// ChainParts is a received certificate chain in the form its verifier takes:
// the target (leaf) certificate's PEM text, the further certificates' PEM
// texts joined in list order with nothing between them, and the DER OCSP
// response stapled for the target.
struct ChainParts {
  std::string leaf_pem;
  std::string intermediates_pem;
  std::string ocsp_der;
};

// ReadCertificateChain takes `chain` apart as ChainParts. A chain without a
// certificate, or whose staple is absent or empty, throws ClientException
// code 1, reason 102, "verifyChainsWithOCSP: OCSP could not verify: chain or
// OCSP response was empty". The texts themselves are not looked at here.
ChainParts ReadCertificateChain(const halcyxd::v1::StapledX509CertificateChain& chain);

// ChainTrust is what a chain must verify against: the one root certificate
// the library trusts (never one taken from a chain) and the host names one of
// which the target must carry.
struct ChainTrust {
  std::string root_pem;
  std::vector<std::string> host_names;
};

// CertificateKeys maps a chain's text key (the fingerprint a server key names)
// to the P-256 key of the chain's verified target certificate.
using CertificateKeys = std::map<std::string, tarnik::signing::p256::PublicKey>;

// ChainFailure is told of every chain that is left out, with its parts and
// the error that refused it, so that the caller can log it. It must not
// throw.
using ChainFailure = std::function<void(const std::string& fingerprint, const ChainParts& parts,
                                        const std::exception& error)>;

// VerifyChainParts verifies every entry as ExtractCertificateKeys says and
// returns the keys of those that pass.
CertificateKeys VerifyChainParts(const std::vector<std::pair<std::string, ChainParts>>& chains,
                                 const ChainTrust& trust, const ChainFailure& on_failure);

// ExtractCertificateKeys returns the verified target keys of a reply's
// certificate-chain map (`ChainMap` iterates as pairs of text key and
// StapledX509CertificateChain, as the generated map fields do). Every chain is
// read first, so one without a certificate or staple fails the whole map as
// ReadCertificateChain says before any certificate is parsed. Then each chain
// is verified against `trust` at the current time through its intermediates,
// its staple with 7 days of leeway and at most kOcspMaxAgeSeconds of age; a
// chain that fails (any std::exception) is only left out, and `on_failure`,
// when set, is told.
template <typename ChainMap>
CertificateKeys ExtractCertificateKeys(const ChainMap& chains, const ChainTrust& trust,
                                       const ChainFailure& on_failure = ChainFailure()) {
  std::vector<std::pair<std::string, ChainParts>> parts;
  parts.reserve(chains.size());
  for (const auto& entry : chains) {
    parts.emplace_back(entry.first, ReadCertificateChain(entry.second));
  }
  return VerifyChainParts(parts, trust, on_failure);
}

}  // namespace server_keys
}  // namespace halcyx
