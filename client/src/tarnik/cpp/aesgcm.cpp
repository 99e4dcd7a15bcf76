#include "tarnik/cpp/aesgcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/init.h"
#include "tarnik/cpp/internal/openssl_util.h"
#if defined(HALCYX_TEST_HOOKS)
#include "tarnik/cpp/test_hooks.h"
#endif

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {
namespace aesgcm {

namespace {

// A media stream sends every frame of one sender under the same frame key, so
// the key schedule and the GCM hash table are built once per key and thread
// and only the IV changes per frame. A receiving thread interleaves a few
// senders, hence a few slots rather than one.
constexpr size_t kSlotsPerDirection = 4;

// same_key compares two keys in constant time: all four words are always
// read and folded together, with no branch on their contents. It runs on every
// frame, where a byte-wise library compare is a measurable share of a small
// frame's cost.
inline bool same_key(const uint8_t* a, const uint8_t* b) noexcept {
  uint64_t diff = 0;
  for (size_t i = 0; i < SecretKey::kSize; i += sizeof diff) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    diff |= x ^ y;
#if defined(__GNUC__) || defined(__clang__)
    // Hides `diff` from the optimiser so that it cannot stop at the first
    // word that differs.
    __asm__("" : "+r"(diff));
#endif
  }
  return diff == 0;
}

// CipherCache holds one direction's keyed contexts for the calling thread.
// The slot keeps a copy of the key it was keyed with, because telling keys
// apart must not leak them: the copy is compared in constant time, lives no
// longer than the context that already holds the same key in expanded form,
// and is wiped with it.
class CipherCache {
 public:
  explicit CipherCache(bool encrypt) noexcept : encrypt_(encrypt) {}
  CipherCache(const CipherCache&) = delete;
  CipherCache& operator=(const CipherCache&) = delete;
  ~CipherCache() { clear(); }

  // acquire returns a context keyed with the 32 bytes at `key` for this
  // cache's direction, reusing a cached one when the key matches. Throws
  // CryptoException 9 when a context cannot be made or keyed, 42 when the IV
  // length cannot be set.
  EVP_CIPHER_CTX* acquire(const uint8_t* key) {
    ++clock_;
    for (Slot& slot : slots_) {
      if (slot.ctx != nullptr && same_key(slot.key.data(), key)) {
        slot.last_use = clock_;
        ++reuses_;
        return slot.ctx;
      }
    }
    Slot& slot = victim();
    wipe(slot);
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
    if (encrypt_) {
      ossl::ensure(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nullptr),
                   TarnikError::LIBCRYPTO_OBJECT_FAILED);
    } else {
      ossl::ensure(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr),
                   TarnikError::LIBCRYPTO_OBJECT_FAILED);
      ossl::ensure(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr),
                   TarnikError::GCM_SET_IV_LENGTH_FAILED);
      ossl::ensure(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nullptr),
                   TarnikError::LIBCRYPTO_OBJECT_FAILED);
    }
    slot.ctx = ctx.release();
    std::memcpy(slot.key.data(), key, SecretKey::kSize);
    slot.last_use = clock_;
    ++keyings_;
    return slot.ctx;
  }

  // discard drops a context that a failed step may have left in an unknown
  // state; the next frame under its key builds a fresh one.
  void discard(EVP_CIPHER_CTX* ctx) noexcept {
    for (Slot& slot : slots_) {
      if (slot.ctx == ctx) wipe(slot);
    }
  }

  void clear() noexcept {
    for (Slot& slot : slots_) wipe(slot);
  }

#if defined(HALCYX_TEST_HOOKS)
  void add_stats(test_hooks::CipherCacheStats& sum) const noexcept {
    sum.keyings += keyings_;
    sum.reuses += reuses_;
    for (const Slot& slot : slots_) sum.cached += slot.ctx != nullptr ? 1 : 0;
  }
#endif

 private:
  struct Slot {
    EVP_CIPHER_CTX* ctx = nullptr;
    std::array<uint8_t, SecretKey::kSize> key{};
    uint64_t last_use = 0;
  };

  // Freeing the context also wipes it: libcrypto clears the key schedule of a
  // GCM context when it releases it.
  static void wipe(Slot& slot) noexcept {
    if (slot.ctx != nullptr) EVP_CIPHER_CTX_free(slot.ctx);
    slot.ctx = nullptr;
    OPENSSL_cleanse(slot.key.data(), slot.key.size());
    slot.last_use = 0;
  }

  Slot& victim() noexcept {
    Slot* oldest = &slots_[0];
    for (Slot& slot : slots_) {
      if (slot.ctx == nullptr) return slot;
      if (slot.last_use < oldest->last_use) oldest = &slot;
    }
    return *oldest;
  }

  const bool encrypt_;
  Slot slots_[kSlotsPerDirection];
  uint64_t clock_ = 0;
  // How often a context was keyed and reused, for the tests.
  uint64_t keyings_ = 0;
  uint64_t reuses_ = 0;
};

// forget_cached_keys bumps the epoch; a thread whose caches were filled under
// an older one empties them before its next frame.
std::atomic<uint64_t> g_cache_epoch{0};

struct ThreadCiphers {
  CipherCache encrypt{true};
  CipherCache decrypt{false};
  uint64_t epoch = 0;

  void clear(uint64_t now) noexcept {
    encrypt.clear();
    decrypt.clear();
    epoch = now;
  }
  // current drops whatever a retirement since the last call made stale. One
  // load per frame: the value changes only at a rekey.
  ThreadCiphers& current() noexcept {
    const uint64_t now = g_cache_epoch.load(std::memory_order_acquire);
    if (now != epoch) clear(now);
    return *this;
  }
};

// Destroyed when its thread ends, which frees and wipes every cached context.
thread_local ThreadCiphers t_ciphers;

// fail drops `ctx` from `cache` and throws `code`.
[[noreturn]] void fail(CipherCache& cache, EVP_CIPHER_CTX* ctx, TarnikError code) {
  cache.discard(ctx);
  ossl::throw_error(code);
}

}  // namespace

namespace lowlevel {

Tag encrypt(uint8_t* out, size_t* out_len, ByteSpan plaintext, ByteSpan aad, const SecretKey& key,
            const InitializationVector& iv) {
  if (out_len == nullptr) throw std::logic_error("aesgcm::lowlevel::encrypt: out_len is null");
  if (out == nullptr && !plaintext.empty()) {
    throw std::logic_error("aesgcm::lowlevel::encrypt: out is null");
  }
  constexpr size_t kMaxInput = static_cast<size_t>(INT32_MAX);
  if (plaintext.size() > kMaxInput || aad.size() > kMaxInput) {
    throw CryptoException(TarnikError::ENCRYPTION_FAILED);
  }
  const uint8_t* key_bytes = key.data();
  init::init_libcrypto_once();

  CipherCache& cache = t_ciphers.current().encrypt;
  EVP_CIPHER_CTX* ctx = cache.acquire(key_bytes);
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) {
    fail(cache, ctx, TarnikError::LIBCRYPTO_OBJECT_FAILED);
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    fail(cache, ctx, TarnikError::ENCRYPTION_FAILED);
  }
  size_t written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) !=
        1) {
      fail(cache, ctx, TarnikError::ENCRYPTION_FAILED);
    }
    written = static_cast<size_t>(len);
  }
  // GCM emits nothing at finalisation; the scratch byte keeps a null `out`
  // of an empty plaintext away from libcrypto.
  uint8_t scratch[16];
  if (EVP_EncryptFinal_ex(ctx, out != nullptr ? out + written : scratch, &len) != 1) {
    fail(cache, ctx, TarnikError::ENCRYPTION_FAILED);
  }
  written += static_cast<size_t>(len);
  Tag tag;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) !=
      1) {
    fail(cache, ctx, TarnikError::ENCRYPTION_FAILED);
  }
  *out_len = written;
  return tag;
}

void decrypt(uint8_t* out, size_t* out_len, ByteSpan ciphertext, ByteSpan iv, ByteSpan aad,
             const SecretKey& key, const uint8_t* tag) {
  if (out_len == nullptr) throw std::logic_error("aesgcm::lowlevel::decrypt: out_len is null");
  if (out == nullptr && !ciphertext.empty()) {
    throw std::logic_error("aesgcm::lowlevel::decrypt: out is null");
  }
  if (tag == nullptr) throw std::logic_error("aesgcm::lowlevel::decrypt: tag is null");
  // The cipher always takes 12 IV bytes; a shorter view would be read past.
  if (iv.size() < 12) throw std::logic_error("aesgcm::lowlevel::decrypt: iv shorter than 12 bytes");
  const int ciphertext_len = checked_int(ciphertext.size());
  const int aad_len = checked_int(aad.size());
  const uint8_t* key_bytes = key.data();
  init::init_libcrypto_once();

  CipherCache& cache = t_ciphers.current().decrypt;
  EVP_CIPHER_CTX* ctx = cache.acquire(key_bytes);
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) {
    fail(cache, ctx, TarnikError::LIBCRYPTO_OBJECT_FAILED);
  }
  int len = 0;
  if (aad_len > 0 && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), aad_len) != 1) {
    fail(cache, ctx, TarnikError::DECRYPTION_FAILED);
  }
  // From here on `out` may hold plaintext that is not yet authenticated; every
  // failure wipes it before throwing.
  const auto wipe_and_fail = [&](bool keep_context) {
    if (out != nullptr) OPENSSL_cleanse(out, ciphertext.size());
    if (!keep_context) cache.discard(ctx);
    ossl::throw_error(TarnikError::DECRYPTION_FAILED);
  };
  size_t written = 0;
  if (ciphertext_len > 0) {
    if (EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), ciphertext_len) != 1) {
      wipe_and_fail(false);
    }
    written = static_cast<size_t>(len);
  }
  Tag expected;
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = tag[i];
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                          expected.data()) != 1) {
    wipe_and_fail(false);
  }
  uint8_t scratch[16];
  // A tag mismatch leaves the context sound: the next frame's IV resets it.
  if (EVP_DecryptFinal_ex(ctx, out != nullptr ? out + written : scratch, &len) != 1) {
    wipe_and_fail(true);
  }
  written += static_cast<size_t>(len);
  *out_len = written;
}

}  // namespace lowlevel

void forget_cached_keys() noexcept {
  const uint64_t now = g_cache_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
  t_ciphers.clear(now);
}

}  // namespace aesgcm
}  // namespace symmetric
}  // namespace encryption

#if defined(HALCYX_TEST_HOOKS)
namespace test_hooks {
CipherCacheStats cipher_cache_stats() noexcept {
  namespace aesgcm = encryption::symmetric::aesgcm;
  CipherCacheStats sum;
  aesgcm::t_ciphers.encrypt.add_stats(sum);
  aesgcm::t_ciphers.decrypt.add_stats(sum);
  return sum;
}
}  // namespace test_hooks
#endif

}  // namespace tarnik
}  // namespace halcyx
