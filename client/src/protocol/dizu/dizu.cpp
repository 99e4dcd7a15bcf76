#include "protocol/dizu/dizu.h"

#include <openssl/evp.h>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/fetched.h"

namespace dizu {

namespace {

using halcyx::tarnik::TarnikError;

EVP_MD_CTX* Md(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

// Whichever step fails, the hash is lost: the caller sees one error.
[[noreturn]] void Fail() {
  halcyx::tarnik::throw_libcrypto_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
}

}  // namespace

DizuHasher::DizuHasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) Fail();
  // The crypto layer's fetched digest: an implicit fetch on every init
  // would cost more than hashing a small message.
  const EVP_MD* md = halcyx::tarnik::fetched::sha256();
  if (md == nullptr || EVP_DigestInit_ex(Md(ctx_), md, nullptr) != 1) {
    EVP_MD_CTX_free(Md(ctx_));
    Fail();
  }
}

DizuHasher::~DizuHasher() { EVP_MD_CTX_free(Md(ctx_)); }

void DizuHasher::Digest(const void* data, size_t size) {
  if (capture_ != nullptr) capture_->append(static_cast<const char*>(data), size);
  if (EVP_DigestUpdate(Md(ctx_), data, size) != 1) Fail();
}

void DizuHasher::Flush() {
  if (used_ != 0) Digest(buffer_, used_);
  used_ = 0;
}

void DizuHasher::UpdateSlow(const void* data, size_t size) {
  Flush();
  if (size >= sizeof(buffer_)) {
    Digest(data, size);
    return;
  }
  std::memcpy(buffer_, data, size);
  used_ = size;
}

std::array<uint8_t, 32> DizuHasher::Final() {
  Flush();
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(Md(ctx_), out.data(), &len) != 1 || len != out.size()) Fail();
  return out;
}

DizuDisabledException::~DizuDisabledException() = default;

void ThrowDisabled(const char* type_name) { throw DizuDisabledException(type_name); }

}  // namespace dizu
