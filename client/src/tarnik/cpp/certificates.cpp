#include "tarnik/cpp/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>

#include "tarnik/cpp/init.h"
#include "tarnik/cpp/internal/openssl_util.h"

namespace halcyx {
namespace tarnik {
namespace cert {

void X509_Ptr_Deleter::operator()(X509* cert) const noexcept { X509_free(cert); }

namespace {

using ossl::Bignum;
using ossl::Bio;
using ossl::CertStack;
using ossl::OcspBasic;
using ossl::OcspCertId;
using ossl::OcspResponse;
using ossl::Store;
using ossl::StoreCtx;

// The bundle may hold at most this many certificates; reading one more block
// than that is how an overlong bundle is noticed.
constexpr int kMaxIntermediates = 8;

// The only host-name checks accepted: a wildcard must be a whole left-most
// label, and a certificate without DNS names never matches through its
// subject's common name.
constexpr unsigned int kHostCheckFlags =
    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

Bio memory_stream_of(const std::string& text) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  const int len = checked_int(text.size());
  if (len > 0 && BIO_write(bio.get(), text.data(), len) != len) {
    ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  }
  return bio;
}

// next_certificate reads the next PEM block of `bio` and decodes its body as
// a DER certificate. Returns null when the text holds no further block;
// throws CryptoException 25 for a malformed block, 26 for a body that is not
// a certificate.
X509_Ptr next_certificate(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    const unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
      return nullptr;
    }
    throw CryptoException(TarnikError::PEM_MALFORMED);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = data;
  X509_Ptr cert(d2i_X509(nullptr, &p, len));
  OPENSSL_free(data);
  if (!cert) ossl::throw_error(TarnikError::CERT_NOT_DER);
  return cert;
}

// first_certificate decodes the first block of `text`; a text without any
// block raises EndOfStreamException.
X509_Ptr first_certificate(const std::string& text) {
  const Bio bio = memory_stream_of(text);
  X509_Ptr cert = next_certificate(bio.get());
  if (!cert) throw EndOfStreamException();
  return cert;
}

CertStack read_intermediates(const std::string& bundle) {
  CertStack stack(sk_X509_new_null());
  if (!stack) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  const Bio bio = memory_stream_of(bundle);
  for (int i = 0; i <= kMaxIntermediates; ++i) {
    X509_Ptr cert = next_certificate(bio.get());
    if (!cert) break;
    if (sk_X509_push(stack.get(), cert.get()) <= 0) {
      ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
    }
    cert.release();  // now owned by the stack
  }
  const int count = sk_X509_num(stack.get());
  if (count == 0 || count > kMaxIntermediates) ossl::throw_error(TarnikError::PEM_MALFORMED);
  return stack;
}

bool matches_any_host(X509* leaf, const std::vector<std::string>& host_names) {
  for (const std::string& name : host_names) {
    if (name.empty()) continue;  // names no host; libcrypto reads a length of 0 as "use strlen"
    if (X509_check_host(leaf, name.data(), name.size(), kHostCheckFlags, nullptr) == 1) {
      return true;
    }
  }
  return false;
}

TarnikError validity_error() {
  const unsigned long err = ERR_peek_error();
  if (ERR_GET_LIB(err) == ERR_LIB_OCSP) {
    switch (ERR_GET_REASON(err)) {
      case OCSP_R_STATUS_EXPIRED:
      case OCSP_R_STATUS_TOO_OLD:
        return TarnikError::OCSP_EXPIRED;
      case OCSP_R_STATUS_NOT_YET_VALID:
        return TarnikError::OCSP_NOT_YET_VALID;
      default:
        break;
    }
  }
  return TarnikError::OCSP_INVALID;
}

// check_ocsp accepts `der` only as a good, current status of `leaf` signed
// for `issuer`, the leaf's issuer in the verified chain.
void check_ocsp(ByteSpan der, X509* leaf, X509* issuer, STACK_OF(X509) * intermediates,
                X509_STORE* store, long max_age_seconds) {
  const unsigned char* p = der.data();
  const OcspResponse response(d2i_OCSP_RESPONSE(nullptr, &p, checked_int(der.size())));
  if (!response) ossl::throw_error(TarnikError::OCSP_DECODE_FAILED);
  if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    ossl::throw_error(TarnikError::OCSP_STATUS_NOT_SUCCESSFUL);
  }
  const OcspBasic basic(OCSP_response_get1_basic(response.get()));
  if (!basic) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  if (OCSP_basic_verify(basic.get(), intermediates, store, 0) <= 0) {
    ossl::throw_error(TarnikError::OCSP_SIGNATURE_FAILED);
  }

  int status = -1;
  int reason = -1;
  ASN1_GENERALIZEDTIME* revoked_at = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  bool found = false;
  // Responders key their entries by a SHA-1 or a SHA-256 certificate ID.
  for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
    const OcspCertId id(OCSP_cert_to_id(md, leaf, issuer));
    if (!id) ossl::throw_error(TarnikError::OCSP_SIGNATURE_FAILED);
    if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked_at, &this_update,
                              &next_update) == 1) {
      found = true;
      break;
    }
  }
  if (!found) ossl::throw_error(TarnikError::OCSP_NO_STATUS);
  if (status != V_OCSP_CERTSTATUS_GOOD || revoked_at != nullptr) {
    ossl::throw_error(TarnikError::CERT_REVOKED);
  }
  ERR_clear_error();
  if (OCSP_check_validity(this_update, next_update, kOcspClockSkewSeconds, max_age_seconds) != 1) {
    ossl::throw_error(validity_error());
  }
}

}  // namespace

X509_Ptr tarnik_verify_cert_chain(const std::string& root_pem, const std::string& intermediates_pem,
                                  const std::string& leaf_pem,
                                  const std::vector<std::string>& host_names,
                                  std::optional<ByteSpan> ocsp_der, long ocsp_max_age_seconds) {
  init::init_libcrypto_once();
  const X509_Ptr root = first_certificate(root_pem);
  const CertStack intermediates = read_intermediates(intermediates_pem);
  X509_Ptr leaf = first_certificate(leaf_pem);

  const Store store(X509_STORE_new());
  if (!store) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  ossl::ensure(X509_STORE_add_cert(store.get(), root.get()), TarnikError::LIBCRYPTO_OBJECT_FAILED);
  const StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  ossl::ensure(X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()),
               TarnikError::LIBCRYPTO_OBJECT_FAILED);
  if (X509_verify_cert(ctx.get()) != 1) ossl::throw_error(TarnikError::CERT_CHAIN_NOT_VERIFIED);

  if (!matches_any_host(leaf.get(), host_names)) {
    ossl::throw_error(TarnikError::HOSTNAME_MISMATCH);
  }

  if (ocsp_der) {
    // The issuer is taken from the chain just built rather than from the
    // bundle's order, which nothing guarantees. A leaf that is itself the
    // trust anchor issued itself.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    const int length = sk_X509_num(chain);
    if (length < 1) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
    X509* issuer = sk_X509_value(chain, length > 1 ? 1 : 0);
    check_ocsp(*ocsp_der, leaf.get(), issuer, intermediates.get(), store.get(),
               ocsp_max_age_seconds);
  }
  ERR_clear_error();
  return leaf;
}

signing::p256::PublicKey tarnik_extract_cert_pubkey(const X509_Ptr& leaf) {
  init::init_libcrypto_once();
  if (!leaf) throw std::logic_error("tarnik_extract_cert_pubkey: leaf != nullptr");
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (key == nullptr) ossl::throw_error(TarnikError::CERT_NOT_DER);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) ossl::throw_error(TarnikError::BAD_KEY_TYPE);
  char group[64] = {0};
  size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                     &group_len) != 1 ||
      std::strcmp(group, SN_X9_62_prime256v1) != 0) {
    ossl::throw_error(TarnikError::BAD_KEY_TYPE);
  }

  // The coordinates are read one by one so that the point comes out
  // uncompressed even when the certificate carries it compressed.
  std::array<uint8_t, signing::p256::PublicKey::kRawSize> point{};
  point[0] = POINT_CONVERSION_UNCOMPRESSED;
  const char* const coordinates[] = {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y};
  for (int i = 0; i < 2; ++i) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, coordinates[i], &raw) != 1 || raw == nullptr) {
      BN_free(raw);
      ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
    }
    const Bignum coordinate(raw);
    if (BN_bn2binpad(coordinate.get(), point.data() + 1 + 32 * i, 32) != 32) {
      ossl::throw_error(TarnikError::P256_PUBLIC_KEY_ENCODING);
    }
  }
  return signing::p256::PublicKey::from_raw(point);
}

signing::p256::PublicKey verify_cert_chain(const std::string& root_pem,
                                           const std::string& intermediates_pem,
                                           const std::string& leaf_pem,
                                           const std::vector<std::string>& host_names,
                                           std::optional<ByteSpan> ocsp_der,
                                           long ocsp_max_age_seconds) {
  const X509_Ptr leaf = tarnik_verify_cert_chain(root_pem, intermediates_pem, leaf_pem, host_names,
                                                 ocsp_der, ocsp_max_age_seconds);
  return tarnik_extract_cert_pubkey(leaf);
}

void verify_cert_chain_without_extraction(const std::string& root_pem,
                                          const std::string& intermediates_pem,
                                          const std::string& leaf_pem,
                                          const std::vector<std::string>& host_names,
                                          std::optional<ByteSpan> ocsp_der,
                                          long ocsp_max_age_seconds) {
  tarnik_verify_cert_chain(root_pem, intermediates_pem, leaf_pem, host_names, ocsp_der,
                           ocsp_max_age_seconds);
}

}  // namespace cert
}  // namespace tarnik
}  // namespace halcyx
