/*
 * Gives crypto error codes their text and raises them as exceptions. Constructors that take only a
 * code end in the int32_t one, which asks MessageFor for the text; check_size passes its own text
 * instead, since the fixed one for its code carries no sizes.
 */
#include "tarnik/cpp/crypto_exception.h"

#include <openssl/err.h>

namespace halcyx {
namespace tarnik {

std::string CryptoException::MessageFor(int32_t code) {
  const char* sentence = nullptr;
  const char* name = nullptr;
  // The enum has a fixed underlying type, so casting any int32_t is well defined; a number without
  // a case, such as 5, reaches the default and gives "Unexpected crypto error code 5".
  switch (static_cast<TarnikError>(code)) {
    case TarnikError::DECRYPTION_FAILED:
      sentence =
          "Decryption failed. The message might be corrupted, or we might be using the wrong key.";
      name = " TarnikError::DECRYPTION_FAILED";
      break;
    case TarnikError::VERIFICATION_FAILED:
      sentence =
          "Signature verification failed. The message might be corrupted, or we might be using "
          "the wrong key.";
      name = " TarnikError::VERIFICATION_FAILED";
      break;
    case TarnikError::BAD_KEY_VERSION:
      sentence = "Unexpected crypto error code ";
      name = " TarnikError::BAD_KEY_VERSION";
      break;
    case TarnikError::INCORRECT_LENGTH:
      sentence = "Something, somewhere does not have the correct length.";
      name = " TarnikError::INCORRECT_LENGTH";
      break;
    default:
      return "Unexpected crypto error code " + std::to_string(code);
  }
  // Both pointers are set here, as the default has returned. The name brings its own leading
  // space: 31 ends in "length.(31 TarnikError::INCORRECT_LENGTH)".
  return std::string(sentence) + "(" + std::to_string(code) + name + ")";
}

CryptoException::CryptoException(int32_t code)
    : std::runtime_error(MessageFor(code)), code_(code) {}

CryptoException::CryptoException(TarnikError code)
    : CryptoException(static_cast<int32_t>(code)) {}

CryptoException::CryptoException(TarnikError code, const std::string& message)
    : std::runtime_error(message), code_(static_cast<int32_t>(code)) {}

void throw_libcrypto_error(TarnikError code) {
  ERR_clear_error();
  throw CryptoException(code);
}

namespace util {

void check_size(size_t actual, size_t expected, std::string_view name, ThrowIf rule) {
  // Stays null when the rule holds or is unknown, so equal sizes pass under every rule.
  const char* relation = nullptr;
  switch (rule) {
    case ThrowIf::Greater:
      if (actual > expected) relation = ", should be less than or equal to ";
      break;
    case ThrowIf::Smaller:
      if (actual < expected) relation = ", should be greater than or equal to ";
      break;
    case ThrowIf::NotEqual:
      if (actual != expected) relation = ", should be equal to ";
      break;
  }
  if (relation == nullptr) return;
  // With name "key", actual 31, expected 32 and NotEqual, the text is "key size is 31, should be
  // equal to 32".
  throw CryptoException(TarnikError::INCORRECT_LENGTH, std::string(name) + " size is " +
                                                           std::to_string(actual) + relation +
                                                           std::to_string(expected));
}

}  // namespace util
}  // namespace tarnik
}  // namespace halcyx
