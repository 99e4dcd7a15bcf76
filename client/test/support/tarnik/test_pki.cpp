/*
 * Builds an in-memory certificate hierarchy and OCSP answers with libcrypto. The constructor signs
 * downwards: root, first intermediate, second intermediate, then the leaf and the OCSP responder
 * side by side, with one unrelated self-signed root apart. Each certificate made here goes through
 * make_cert, and later leaves and OCSP responses draw on the finished members. UseRoot can supply
 * the root, but only before the hierarchy is constructed, a rule kept by the globals under
 * g_root_mutex. A failed libcrypto step ends in fail, which throws.
 */
#include "support/tarnik/test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace halcyx {
namespace test {

namespace {

// Test set-up failures are programming errors of the test: they abort the
// test with a text naming the step, never with key material.
[[noreturn]] void fail(const char* step) {
  // Empties the thread's libcrypto error queue, so a test that catches the exception does not meet
  // stale errors in a later call.
  ERR_clear_error();
  throw std::runtime_error(std::string("test PKI: ") + step + " failed");
}

// Passes a non-null pointer through, so an allocation can be checked in the same expression that
// hands it to its owner.
template <typename T>
T* check(T* p, const char* step) {
  if (p == nullptr) fail(step);
  return p;
}

// Takes any positive result as success, not just 1, because X509_sign returns the signature's
// size.
void check(int ok, const char* step) {
  if (ok <= 0) fail(step);
}

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> make_key(const char* type, const char* curve) {
  // The curve is a variadic argument that belongs to "EC" only; ED25519 takes none, so it needs
  // the shorter call.
  EVP_PKEY* key = curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return own(check(key, "key generation"));
}

// Gives each certificate made in this process its own serial. OCSP identifies a certificate by
// issuer and serial, so two leaves of one issuer must not share one.
std::atomic<long> g_next_serial{1000};

// The root UseRoot chose, read by the one construction of the shared PKI.
std::mutex g_root_mutex;
std::optional<TestCert> g_given_root;  // guarded by g_root_mutex
bool g_shared_made = false;            // guarded by g_root_mutex

// given_root parses a root and its key; they must be a P-256 pair.
TestCert given_root(const std::string& cert_pem, const std::string& key_pem) {
  // The memory stream reads from the string's own buffer without copying it, so cert_pem has to
  // stay alive and unchanged while the stream is in use.
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      check(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), "BIO_new"),
      &BIO_free);
  std::shared_ptr<X509> cert(
      check(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), "reading the root"),
      X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      check(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), "BIO_new"),
      &BIO_free);
  std::shared_ptr<EVP_PKEY> key(
      check(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr),
            "reading the root's key"),
      EVP_PKEY_free);
  char curve[32] = {0};
  size_t curve_len = 0;
  // Compares against "prime256v1", the name libcrypto reports for P-256. The reported length
  // leaves out the terminating null, so the string built from it compares exactly.
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve,
                                     &curve_len) != 1 ||
      std::string(curve, curve_len) != "prime256v1") {
    fail("the root's key is no P-256 key");
  }
  // Both texts may parse and still not belong together; this compares the certificate's public key
  // with the private key.
  check(X509_check_private_key(cert.get(), key.get()), "matching the root and its key");
  return TestCert{cert, key};
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The context lets the text forms refer to keys: "hash" reads the subject's public key and
  // "keyid" the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = check(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()), "extension");
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is freed here, and before the check so that a failure
  // does not leak it.
  X509_EXTENSION_free(ext);
  check(ok, "adding an extension");
}

// What varies between the certificates made here. The validity bounds are seconds relative to the
// moment of signing, so the defaults run from one day ago to 30 days ahead (2592000 seconds).
struct CertProfile {
  std::string common_name;
  std::vector<std::string> dns_names;
  bool ca = false;
  bool ocsp_signing = false;
  long not_before = -86400;
  long not_after = 30L * 86400;
};

// make_cert signs a certificate for `subject_key` with `issuer_key`; a null
// issuer makes it self-signed.
TestCert make_cert(const CertProfile& profile, const std::shared_ptr<EVP_PKEY>& subject_key,
                   const TestCert* issuer, EVP_PKEY* signing_key) {
  std::shared_ptr<X509> cert(check(X509_new(), "X509_new"), X509_free);
  X509* x = cert.get();
  // Extensions are allowed only in version 3 certificates.
  check(X509_set_version(x, X509_VERSION_3), "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), g_next_serial++), "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(x), profile.not_before) != nullptr ? 1 : 0,
        "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(x), profile.not_after) != nullptr ? 1 : 0, "notAfter");
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("halcyx test PKI"), -1,
                                   -1, 0),
        "subject");
  check(X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC,
            reinterpret_cast<const unsigned char*>(profile.common_name.c_str()), -1, -1, 0),
        "subject");
  // A self-signed certificate serves as its own issuer, for the issuer name as well as for the
  // extensions below.
  X509* issuer_cert = issuer != nullptr ? issuer->get() : x;
  check(X509_set_issuer_name(x, X509_get_subject_name(issuer_cert)), "issuer");
  // The public key has to be set before the key identifiers, because the subject's is a hash of
  // it.
  check(X509_set_pubkey(x, subject_key.get()), "public key");

  if (profile.ca) {
    add_ext(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add_ext(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, issuer_cert, NID_key_usage, "critical,digitalSignature");
    // A responder that signs for a CA needs the OCSPSigning usage to be accepted as its delegate;
    // other end certificates are for TLS servers.
    add_ext(x, issuer_cert, NID_ext_key_usage, profile.ocsp_signing ? "OCSPSigning" : "serverAuth");
  }
  add_ext(x, issuer_cert, NID_subject_key_identifier, "hash");
  // Must follow the subject key identifier: in a self-signed certificate this one is copied from
  // it, and "always" makes a missing identifier an error.
  add_ext(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (!profile.dns_names.empty()) {
    std::string san;
    // Joins the names into one value, so a.test and b.test become "DNS:a.test,DNS:b.test".
    for (const auto& dns : profile.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    add_ext(x, issuer_cert, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  check(X509_sign(x, signing_key, EVP_sha256()), "signing a certificate");
  return TestCert{cert, subject_key};
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The data still belongs to the stream, so it is copied into the returned string before the
  // caller frees the stream.
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) fail("reading a memory stream");
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

std::string TestCert::Pem() const {
  Bio bio(check(BIO_new(BIO_s_mem()), "BIO_new"), &BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert.get()), "PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string TestCert::KeyPem() const {
  Bio bio(check(BIO_new(BIO_s_mem()), "BIO_new"), &BIO_free);
  // With a null cipher the key is written without a passphrase, so it can be read back without
  // one.
  check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  return bio_text(bio.get());
}

std::vector<uint8_t> TestCert::Der() const {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and OPENSSL_free has to release it
  // after the copy.
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) fail("i2d_X509");
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string PemBundle(std::initializer_list<const TestCert*> certs) {
  return PemBundle(std::vector<const TestCert*>(certs));
}

std::string PemBundle(const std::vector<const TestCert*>& certs) {
  std::string out;
  // Needs no separator, since each PEM block ends with a newline. The certificates keep the order
  // given.
  for (const TestCert* c : certs) out += c->Pem();
  return out;
}

const TestPki& TestPki::Shared() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together. If construction throws, the next call tries again.
  static const TestPki pki;
  return pki;
}

void TestPki::UseRoot(const std::string& cert_pem, const std::string& key_pem) {
  // Parsing happens before the lock is taken, so a bad root fails here and leaves the earlier
  // choice in place.
  TestCert root = given_root(cert_pem, key_pem);
  std::lock_guard<std::mutex> lock(g_root_mutex);
  if (g_shared_made) fail("choosing the root after the first use");
  g_given_root = std::move(root);
}

TestPki::TestPki() {
  p384_key_ = make_key("EC", "P-384");
  ed25519_key_ = make_key("ED25519", nullptr);

  CertProfile ca;
  ca.ca = true;
  // The CAs are valid from 30 days ago to 365 days ahead, wider than the default leaf, so a
  // default leaf does not outlast the issuers made here.
  ca.not_before = -30L * 86400;
  ca.not_after = 365L * 86400;

  std::optional<TestCert> given;
  {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    // Set under the same lock that reads the chosen root: a concurrent UseRoot either comes first
    // and is seen here, or finds the flag and fails.
    g_shared_made = true;
    given = g_given_root;
  }
  if (given) {
    // A given root keeps its own name and validity; the profile above then applies only to the
    // other CAs.
    root_ = *given;
  } else {
    ca.common_name = "halcyx test root";
    const auto root_key = make_key("EC", "P-256");
    root_ = make_cert(ca, root_key, nullptr, root_key.get());
  }

  ca.common_name = "halcyx test intermediate 1";
  intermediate1_ = make_cert(ca, make_key("EC", "P-256"), &root_, root_.key.get());

  ca.common_name = "halcyx test intermediate 2";
  intermediate2_ =
      make_cert(ca, make_key("EC", "P-256"), &intermediate1_, intermediate1_.key.get());

  ca.common_name = "halcyx unrelated root";
  const auto unrelated_key = make_key("EC", "P-256");
  // Signs itself and issues nothing here, so none of the other certificates chain to it.
  unrelated_root_ = make_cert(ca, unrelated_key, nullptr, unrelated_key.get());

  CertProfile leaf;
  leaf.common_name = kLeafHost;
  leaf.dns_names = {kLeafHost};
  leaf_ = make_cert(leaf, make_key("EC", "P-256"), &intermediate2_, intermediate2_.key.get());

  CertProfile responder;
  responder.common_name = "halcyx test OCSP responder";
  responder.ocsp_signing = true;
  // Issued by the leaf's own issuer, as a delegated responder must be to answer for that leaf.
  ocsp_responder_ =
      make_cert(responder, make_key("EC", "P-256"), &intermediate2_, intermediate2_.key.get());
}

std::string TestPki::IntermediatesPem() const {
  // Listed from the root side down, so the leaf's issuer comes second.
  return PemBundle({&intermediate1_, &intermediate2_});
}

TestCert TestPki::IssueLeaf(const LeafOptions& options) const {
  return IssueLeafUnder(intermediate2_, options);
}

TestCert TestPki::IssueLeafUnder(const TestCert& issuer, const LeafOptions& options) const {
  CertProfile profile;
  profile.common_name = options.common_name;
  profile.dns_names = options.dns_names;
  profile.not_before = options.not_before;
  profile.not_after = options.not_after;
  // By default the new leaf shares the key of leaf_, so LeafPrivateScalar and LeafPublicPoint
  // describe it too. The other two keys are also made once and reused.
  std::shared_ptr<EVP_PKEY> key = leaf_.key;
  if (options.key == LeafKey::kP384) key = p384_key_;
  if (options.key == LeafKey::kEd25519) key = ed25519_key_;
  return make_cert(profile, key, &issuer, issuer.key.get());
}

std::vector<uint8_t> TestPki::MakeOcspResponse(const OcspOptions& options) const {
  const TestCert& subject = options.subject != nullptr ? *options.subject : leaf_;
  const TestCert& issuer = options.issuer != nullptr ? *options.issuer : intermediate2_;
  // The signer falls back to the issuer chosen above, so changing only the issuer changes who
  // signs as well.
  const TestCert& signer = options.signer != nullptr ? *options.signer : issuer;

  std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> response(nullptr,
                                                                         &OCSP_RESPONSE_free);
  if (options.response_status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    // An error status carries no body, so the certificate and time options have no effect here.
    response.reset(check(OCSP_response_create(options.response_status, nullptr), "OCSP response"));
  } else {
    std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> basic(
        check(OCSP_BASICRESP_new(), "OCSP_BASICRESP_new"), &OCSP_BASICRESP_free);
    // The identifier combines hashes of the issuer's name and key with the subject's serial, so a
    // wrong issuer yields an answer about another certificate.
    std::unique_ptr<OCSP_CERTID, decltype(&OCSP_CERTID_free)> id(
        check(OCSP_cert_to_id(options.sha256_cert_id ? EVP_sha256() : EVP_sha1(), subject.get(),
                              issuer.get()),
              "OCSP_cert_to_id"),
        &OCSP_CERTID_free);
    using Time = std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)>;
    // The update times are offsets in seconds from now; a null first argument makes
    // X509_gmtime_adj allocate a new time.
    Time this_update(check(X509_gmtime_adj(nullptr, options.this_update), "this-update"),
                     &ASN1_TIME_free);
    // Left null, this omits the next-update field from the answer.
    Time next_update(nullptr, &ASN1_TIME_free);
    if (options.next_update) {
      next_update.reset(check(X509_gmtime_adj(nullptr, *options.next_update), "next-update"));
    }
    Time revoked_at(nullptr, &ASN1_TIME_free);
    int status = V_OCSP_CERTSTATUS_GOOD;
    int reason = 0;
    if (options.status == OcspStatus::kRevoked) {
      status = V_OCSP_CERTSTATUS_REVOKED;
      reason = OCSP_REVOKED_STATUS_KEYCOMPROMISE;
      // Dates the revocation two hours back (7200 seconds). The time and the reason count only for
      // the revoked status.
      revoked_at.reset(check(X509_gmtime_adj(nullptr, -7200), "revocation time"));
    } else if (options.status == OcspStatus::kUnknown) {
      status = V_OCSP_CERTSTATUS_UNKNOWN;
    }
    // Copies the identifier and the times into the response, so the owners above may still free
    // theirs.
    check(OCSP_basic_add1_status(basic.get(), id.get(), status, reason, revoked_at.get(),
                                 this_update.get(), next_update.get()),
          "OCSP_basic_add1_status");
    // OCSP_NOCERTS leaves out the signer's certificate, so a verifier has to find it elsewhere.
    const unsigned long flags = options.include_signer_cert ? 0 : OCSP_NOCERTS;
    check(
        OCSP_basic_sign(basic.get(), signer.get(), signer.key.get(), EVP_sha256(), nullptr, flags),
        "OCSP_basic_sign");
    response.reset(
        check(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()), "OCSP response"));
  }
  unsigned char* der = nullptr;
  const int len = i2d_OCSP_RESPONSE(response.get(), &der);
  if (len <= 0) fail("i2d_OCSP_RESPONSE");
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::array<uint8_t, 32> TestPki::LeafPrivateScalar() const {
  BIGNUM* d = nullptr;
  check(EVP_PKEY_get_bn_param(leaf_.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), "private scalar");
  std::array<uint8_t, 32> out{};
  // Pads in front to 32 bytes, so a scalar with leading zero bytes keeps its fixed width. A number
  // too large for the array gives -1 and fails below.
  const int len = BN_bn2binpad(d, out.data(), static_cast<int>(out.size()));
  // Wipes the private number as it frees it, and does so before the length test so that a failure
  // leaves nothing behind.
  BN_clear_free(d);
  if (len != 32) fail("private scalar");
  return out;
}

// Builds the uncompressed form: the byte 0x04, then x in bytes 1 to 32 and y in bytes 33 to 64.
std::array<uint8_t, 65> TestPki::LeafPublicPoint() const {
  std::array<uint8_t, 65> out{};
  out[0] = POINT_CONVERSION_UNCOMPRESSED;
  const char* params[] = {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y};
  for (int i = 0; i < 2; ++i) {
    BIGNUM* c = nullptr;
    check(EVP_PKEY_get_bn_param(leaf_.key.get(), params[i], &c), "public point");
    // The offset is 1 for x and 33 for y, and the fixed width of 32 keeps leading zeros so that y
    // does not shift.
    const int len = BN_bn2binpad(c, out.data() + 1 + 32 * i, 32);
    BN_free(c);
    if (len != 32) fail("public point");
  }
  return out;
}

}  // namespace test
}  // namespace halcyx
