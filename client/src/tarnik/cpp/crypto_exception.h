#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halcyx {
namespace tarnik {

// Error codes of the crypto layer. They leave the library through telemetry,
// so the numbers are fixed; values not listed here are never raised.
enum class TarnikError : int32_t {
  SODIUM_INIT_FAILED = 1,
  LIBCRYPTO_BAD_MAJOR_VERSION = 2,
  LIBCRYPTO_BAD_MINOR_VERSION = 3,
  LIBCRYPTO_IS_BORINGSSL = 4,
  ENCRYPTION_FAILED = 5,
  DECRYPTION_FAILED = 6,
  ECDSA_SIGN_FAILED = 7,
  VERIFICATION_FAILED = 8,
  LIBCRYPTO_OBJECT_FAILED = 9,
  KEYGEN_FAILED = 10,
  P256_PRIVATE_KEY_ENCODING = 11,
  P256_PUBLIC_KEY_ENCODING = 12,
  P256_PRIVATE_SCALAR_REJECTED = 13,
  P256_PUBLIC_POINT_REJECTED = 14,
  P256_ECDH_FAILED = 18,
  WRONG_SIZE = 19,
  BOUND_SEAL_COMMITMENT_MISMATCH = 20,
  X25519_FAILED = 21,
  RANDOM_FAILED = 22,
  BAD_KEY_VERSION = 23,
  BAD_KEY_TYPE = 24,
  PEM_MALFORMED = 25,
  CERT_NOT_DER = 26,
  CERT_CHAIN_NOT_VERIFIED = 27,
  HOSTNAME_MISMATCH = 30,
  INCORRECT_LENGTH = 31,
  OCSP_DECODE_FAILED = 32,
  OCSP_STATUS_NOT_SUCCESSFUL = 33,
  OCSP_NO_STATUS = 34,
  OCSP_SIGNATURE_FAILED = 35,
  CERT_REVOKED = 36,
  OCSP_EXPIRED = 37,
  OCSP_NOT_YET_VALID = 38,
  OCSP_INVALID = 39,
  PACKAGE_MALFORMED = 40,
  PACKAGE_BAD_LENGTH_WIDTH = 41,
  GCM_SET_IV_LENGTH_FAILED = 42,
  INVALID_ARGUMENT = 43,
  RSA_SET_KEY_FAILED = 46,
  PKEY_WRAP_FAILED = 47,
  UNSUPPORTED_CURVE = 48,
  CURVE_LENGTH_MISMATCH = 49,
  POINT_NOT_ON_CURVE = 50,
  PEM_WRITE_FAILED = 51,
  PSS_PARAMS_FAILED = 52,
  BIGNUM_FAILED = 53,
  ECDSA_DER_FAILED = 54,
  ARGON2ID_FAILED = 55,
  HMAC_FAILED = 56,
};

// CryptoException is the crypto layer's only data error. It is deliberately
// outside the InternalError family: callers catch it by type.
class CryptoException : public std::runtime_error {
 public:
  // Builds the fixed message for `code`.
  explicit CryptoException(TarnikError code);
  explicit CryptoException(int32_t code);
  // Replaces the fixed message; used by the size check.
  CryptoException(TarnikError code, const std::string& message);

  int32_t code() const noexcept { return code_; }
  TarnikError error() const noexcept { return static_cast<TarnikError>(code_); }

  // MessageFor returns the fixed message that a CryptoException of `code` carries.
  static std::string MessageFor(int32_t code);

 private:
  int32_t code_;
};

// throw_libcrypto_error is the one place where a failed libcrypto call
// becomes CryptoException `code`: the thread's libcrypto error queue is
// cleared first, so that a stale entry never surfaces in a later, unrelated
// call.
[[noreturn]] void throw_libcrypto_error(TarnikError code);

namespace util {

// The rule of a size check: fail when the actual size is greater than,
// smaller than, or different from the expected one. Other values check nothing.
enum class ThrowIf : int {
  Greater = 0,
  Smaller = 1,
  NotEqual = 2,
};

// check_size throws CryptoException 31 naming `name`, the actual and the
// expected size when `rule` fails; otherwise it returns. The name is a view,
// so that a check that passes (nearly all, many per seal) makes no text.
void check_size(size_t actual, size_t expected, std::string_view name, ThrowIf rule);

}  // namespace util
}  // namespace tarnik
}  // namespace halcyx
