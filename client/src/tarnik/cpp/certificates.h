#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/p256.h"
#include "tarnik/cpp/span.h"

// The libcrypto certificate type, named here without pulling libcrypto's
// headers into every user of this one (the same declaration as libcrypto's).
typedef struct x509_st X509;

namespace halcyx {
namespace tarnik {
namespace cert {

// X509_Ptr_Deleter releases a certificate handed out by the chain check.
struct X509_Ptr_Deleter {
  void operator()(X509* cert) const noexcept;
};
using X509_Ptr = std::unique_ptr<X509, X509_Ptr_Deleter>;

// EndOfStreamException reports a root or leaf text that holds no PEM block at
// all. It is a CryptoException with code 25, so callers that catch the crypto
// layer's errors see it like any other malformed certificate text.
class EndOfStreamException : public CryptoException {
 public:
  EndOfStreamException() : CryptoException(TarnikError::PEM_MALFORMED) {}
};

// An OCSP response may be at most this far ahead in this-update, and this far
// behind in next-update, to allow for clocks that disagree.
constexpr long kOcspClockSkewSeconds = 7L * 24 * 3600;

// tarnik_verify_cert_chain checks that `leaf_pem` chains to `root_pem`, the
// only trust anchor, through the certificates of `intermediates_pem` (1 to 8
// PEM blocks, in any order) at the current time; that it is issued for one of
// `host_names` (exact names or whole-label wildcards of the certificate's
// DNS names; the subject's common name is never consulted); and, when
// `ocsp_der` is given, that the response is signed for the leaf's issuer,
// says the leaf is good, is no more than `ocsp_max_age_seconds` old (a
// negative age skips that test) and is within its validity window. Only the
// first PEM block of the root and leaf texts is read, whatever its type line.
// Returns the leaf. Throws CryptoException:
//   25 a malformed PEM block, a root or leaf text without any block
//      (as EndOfStreamException), an intermediates bundle of 0 or 9+ blocks;
//   26 a block that is not a DER certificate;   27 the chain does not verify;
//   30 no host name matches (or the list is empty);
//   32 the OCSP response does not decode;  33 its status is not successful;
//   34 it holds no status for the leaf;    35 its signature or responder is
//      not trusted for the leaf's issuer;  36 the leaf is not good;
//   37 expired or too old;  38 not yet valid;  39 other validity failures;
//    9 a libcrypto object failed.
X509_Ptr tarnik_verify_cert_chain(const std::string& root_pem, const std::string& intermediates_pem,
                                  const std::string& leaf_pem,
                                  const std::vector<std::string>& host_names,
                                  std::optional<ByteSpan> ocsp_der, long ocsp_max_age_seconds);

// tarnik_extract_cert_pubkey returns the leaf's P-256 key, tagged (1, 5),
// with the point uncompressed whatever form the certificate holds. Throws
// CryptoException 26 when the certificate has no usable public key, 24 when
// it is not an EC key on prime256v1, 12 when the point does not encode to 65
// bytes, 9 when a libcrypto object fails.
signing::p256::PublicKey tarnik_extract_cert_pubkey(const X509_Ptr& leaf);

// verify_cert_chain runs tarnik_verify_cert_chain and returns the leaf's
// P-256 key; it fails as those two do.
signing::p256::PublicKey verify_cert_chain(const std::string& root_pem,
                                           const std::string& intermediates_pem,
                                           const std::string& leaf_pem,
                                           const std::vector<std::string>& host_names,
                                           std::optional<ByteSpan> ocsp_der,
                                           long ocsp_max_age_seconds);

// verify_cert_chain_without_extraction returns when the chain verifies, as
// tarnik_verify_cert_chain says, whatever kind of key the leaf holds.
void verify_cert_chain_without_extraction(const std::string& root_pem,
                                          const std::string& intermediates_pem,
                                          const std::string& leaf_pem,
                                          const std::vector<std::string>& host_names,
                                          std::optional<ByteSpan> ocsp_der,
                                          long ocsp_max_age_seconds);

}  // namespace cert
}  // namespace tarnik
}  // namespace halcyx
