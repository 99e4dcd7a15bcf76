#include "protocol/dizu/dizu.h"

#include <new>

namespace dizu {

namespace {
// Fetched once: an implicit fetch on every init would cost more than hashing
// a small message.
const EVP_MD* Sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
}  // namespace

DizuHasher::DizuHasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || Sha256() == nullptr || EVP_DigestInit_ex(ctx_, Sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

DizuHasher::~DizuHasher() { EVP_MD_CTX_free(ctx_); }

void DizuHasher::Digest(const void* data, size_t size) {
  if (capture_ != nullptr) capture_->append(static_cast<const char*>(data), size);
  EVP_DigestUpdate(ctx_, data, size);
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
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return out;
}

DizuDisabledException::~DizuDisabledException() = default;

void ThrowDisabled(const char* type_name) { throw DizuDisabledException(type_name); }

}  // namespace dizu
