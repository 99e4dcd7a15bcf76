#include "protocol/pkps/signature_field.h"

#include <cstring>

#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace pkps {

tarnik::signing::DetachedSig ReadSignatureField(const std::string& field) {
  tarnik::signing::DetachedSig sig{};
  if (field.size() != sig.size()) {
    throw tarnik::CryptoException(tarnik::TarnikError::VERIFICATION_FAILED);
  }
  std::memcpy(sig.data(), field.data(), sig.size());
  return sig;
}

}  // namespace pkps
}  // namespace halcyx
