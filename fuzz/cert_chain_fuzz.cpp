// The key server's certificate chains with their stapled OCSP responses,
// verified against a fixed test root (cert_chain_root.h, made with the seeds
// by fuzz_make_seeds), so that the seeds' chains verify and their mutations
// reach every step of the check: PEM, DER, chain building, host names, OCSP
// decoding, signature, status and validity window, key extraction.
//
// Input: a flags byte, then with 16-bit lengths in front the intermediates
// bundle, the leaf text and the OCSP response, then (flag 0x10) a root text
// that replaces the fixed one, then the host names, one per line (flag 0x08;
// otherwise the seeds' host name). With flag 0x80 the certificates come as
// DER instead (the bundle as DER blocks with 16-bit lengths in front) and are
// wrapped as PEM here, so that mutations reach the certificate structure
// rather than mostly its base64.
//
// The test CAs and most seed leaves are valid for a year from when the seeds
// were made (the delegated OCSP responder and one leaf for a month); after
// that the seeds still reach everything up to the chain's time check.
// Running fuzz_make_seeds makes a new root and new seeds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cert_chain_root.h"
#include "foundation/base64.h"
#include "fuzz_support.h"
#include "tarnik/cpp/certificates.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/p256.h"

namespace {

using halcyx::tarnik::ByteSpan;
using halcyx::tarnik::CryptoException;
using halcyx::tarnik::TarnikError;
namespace cert = halcyx::tarnik::cert;

constexpr const char* kHost = "keys.example.test";

bool Allowed(int code) {
  switch (static_cast<TarnikError>(code)) {
    case TarnikError::PEM_MALFORMED:
    case TarnikError::CERT_NOT_DER:
    case TarnikError::CERT_CHAIN_NOT_VERIFIED:
    case TarnikError::HOSTNAME_MISMATCH:
    case TarnikError::OCSP_DECODE_FAILED:
    case TarnikError::OCSP_STATUS_NOT_SUCCESSFUL:
    case TarnikError::OCSP_NO_STATUS:
    case TarnikError::OCSP_SIGNATURE_FAILED:
    case TarnikError::CERT_REVOKED:
    case TarnikError::OCSP_EXPIRED:
    case TarnikError::OCSP_NOT_YET_VALID:
    case TarnikError::OCSP_INVALID:
    case TarnikError::LIBCRYPTO_OBJECT_FAILED:
      return true;
    default:
      return false;
  }
}

bool AllowedInExtraction(int code) {
  switch (static_cast<TarnikError>(code)) {
    case TarnikError::CERT_NOT_DER:
    case TarnikError::BAD_KEY_TYPE:
    case TarnikError::P256_PUBLIC_KEY_ENCODING:
    case TarnikError::LIBCRYPTO_OBJECT_FAILED:
      return true;
    default:
      return false;
  }
}

std::string Pem(const std::string& der) {
  const std::string body = halcyx::base64::encode_standard(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

std::string PemBundle(const std::string& blocks) {
  halcyx_fuzz::Input in(reinterpret_cast<const uint8_t*>(blocks.data()), blocks.size());
  std::string out;
  while (in.remaining() > 0) out += Pem(in.SizedString());
  return out;
}

template <typename F>
int CodeOf(F&& f) {
  try {
    f();
  } catch (const CryptoException& e) {
    return e.code();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halcyx_fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const bool der = (flags & 0x80) != 0;
  std::string intermediates = in.SizedString();
  std::string leaf = in.SizedString();
  const std::vector<uint8_t> ocsp = in.Sized();
  std::string root = (flags & 0x10) != 0 ? in.SizedString() : std::string(kFuzzRootPem);
  if (der) {
    intermediates = PemBundle(intermediates);
    leaf = Pem(leaf);
    if ((flags & 0x10) != 0) root = Pem(root);
  }
  std::vector<std::string> hosts;
  if ((flags & 0x08) != 0) {
    std::string line;
    for (char c : in.RestString()) {
      if (c == '\n') {
        hosts.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    hosts.push_back(line);
  } else {
    hosts.push_back(kHost);
  }
  std::optional<ByteSpan> ocsp_der;
  if ((flags & 0x01) != 0) ocsp_der = ByteSpan(ocsp);
  static const long kMaxAges[4] = {14L * 86400, -1, 0, 3600};
  const long max_age = kMaxAges[(flags >> 1) & 3];

  cert::X509_Ptr verified;
  const int chain_code = CodeOf([&] {
    verified = cert::tarnik_verify_cert_chain(root, intermediates, leaf, hosts, ocsp_der, max_age);
  });
  FUZZ_CHECK(chain_code == 0 || Allowed(chain_code), "tarnik_verify_cert_chain: unexpected code");
  FUZZ_CHECK((chain_code == 0) == (verified != nullptr), "a verified chain without a leaf");

  int extract_code = 0;
  if (verified) {
    halcyx::tarnik::signing::p256::PublicKey key;
    extract_code = CodeOf([&] { key = cert::tarnik_extract_cert_pubkey(verified); });
    FUZZ_CHECK(extract_code == 0 || AllowedInExtraction(extract_code),
               "tarnik_extract_cert_pubkey: unexpected code");
    if (extract_code == 0) {
      FUZZ_CHECK(CodeOf([&] { (void)key.checked_raw(); }) == 0 && key.raw().data()[0] == 0x04,
                 "an extracted key is no uncompressed, tagged P-256 point");
    }
  }

  // The other two entry points report what the first two did.
  if ((flags & 0x20) != 0) {
    const int code = CodeOf([&] {
      cert::verify_cert_chain_without_extraction(root, intermediates, leaf, hosts, ocsp_der,
                                                 max_age);
    });
    FUZZ_CHECK(code == chain_code, "verify_cert_chain_without_extraction disagrees");
  }
  if ((flags & 0x40) != 0) {
    const int code = CodeOf([&] {
      (void)cert::verify_cert_chain(root, intermediates, leaf, hosts, ocsp_der, max_age);
    });
    FUZZ_CHECK(code == (chain_code != 0 ? chain_code : extract_code),
               "verify_cert_chain disagrees");
  }
  return 0;
}
