#include "tarnik/cpp/fetched.h"

#include <openssl/evp.h>

#include <atomic>

namespace halcyx {
namespace tarnik {
namespace fetched {

namespace {
// Trivially destructible: a thread that hashes while a host exits still
// finds it.
std::atomic<EVP_MD*> g_sha256{nullptr};
}  // namespace

const EVP_MD* sha256() {
  EVP_MD* md = g_sha256.load(std::memory_order_acquire);
  if (md != nullptr) return md;
  EVP_MD* const fresh = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (fresh == nullptr) return nullptr;
  // Two first callers may both fetch; the one that loses frees its copy.
  if (g_sha256.compare_exchange_strong(md, fresh, std::memory_order_acq_rel)) return fresh;
  EVP_MD_free(fresh);
  return md;
}

void release_fetched() { EVP_MD_free(g_sha256.exchange(nullptr, std::memory_order_acq_rel)); }

}  // namespace fetched
}  // namespace tarnik
}  // namespace halcyx
