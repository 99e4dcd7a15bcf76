#include "tarnik/cpp/init.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <atomic>
#include <mutex>

#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace tarnik {
namespace init {

void check_libcrypto_version(uint64_t version_number, const std::string& version_text) {
  const uint64_t major = (version_number >> 28) & 0xF;
  const uint64_t minor = (version_number >> 20) & 0xFF;
  // The 3.x series keeps the interfaces the layer relies on and numbers its
  // minor releases from 0, so only the 1.x series is held to a minor above 0.
  if (major != 1 && major != 3) throw CryptoException(TarnikError::LIBCRYPTO_BAD_MAJOR_VERSION);
  if (major == 1 && minor == 0) throw CryptoException(TarnikError::LIBCRYPTO_BAD_MINOR_VERSION);
  if (version_text.find("BoringSSL") != std::string::npos) {
    throw CryptoException(TarnikError::LIBCRYPTO_IS_BORINGSSL);
  }
}

namespace {
std::mutex g_init_mutex;  // serialises first callers
std::atomic<bool> g_libcrypto_ok{false};
std::atomic<bool> g_sodium_ok{false};

// libcrypto frees its process-wide state (locks, random generator, provider
// tables) in an exit handler of its own, which it registers on its first
// start. A host that exits without ending its module objects runs that
// handler while the library's threads still hash, sign and draw random
// bytes, which then use freed locks. So libcrypto is started here, as the
// library is loaded and before anything uses it, without that handler: its
// state lives as long as the process. A process that started libcrypto
// before loading the library keeps the handler it chose.
struct StartLibcryptoWithoutExitHandler {
  StartLibcryptoWithoutExitHandler() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }
};
const StartLibcryptoWithoutExitHandler g_started_without_exit_handler;
}  // namespace

void init_libcrypto_once() {
  // Every hash and every media frame passes here, so the settled case is one load.
  if (g_libcrypto_ok.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_init_mutex);
  if (g_libcrypto_ok.load(std::memory_order_relaxed)) return;
  check_libcrypto_version(OpenSSL_version_num(), OpenSSL_version(OPENSSL_VERSION));
  g_libcrypto_ok.store(true, std::memory_order_release);
}

void init_sodium_once() {
  // sodium_init is idempotent and thread-safe but takes a lock on every call;
  // once it has succeeded one load answers. A failed start leaves the flag
  // unset, so the next call tries again.
  if (g_sodium_ok.load(std::memory_order_acquire)) return;
  if (sodium_init() < 0) throw CryptoException(TarnikError::SODIUM_INIT_FAILED);
  g_sodium_ok.store(true, std::memory_order_release);
}

}  // namespace init
}  // namespace tarnik
}  // namespace halcyx
