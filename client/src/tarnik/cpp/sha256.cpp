/*
 * Computes SHA-256 through the EVP interface and HMAC-SHA256 through the lower-level SHA256
 * functions. HmacSha256Context holds a running inner hash and the outer pad, and must be called in
 * the order init, update as often as needed, then final. The flag keyed_ enforces that order:
 * update and final throw unless an init has succeeded since the last final. The public overloads
 * forward to the functions in internal_tarnik_only, which start libcrypto first.
 */
#include "tarnik/cpp/sha256.h"

#include <cstring>
#include <new>

// The SHA-256 block functions are deprecated in favour of the digest
// objects, which allocate a context on every start; HMAC is built on them
// here because a rekey derives a key per participant (see hmac_context.h).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/fetched.h"
#include "tarnik/cpp/init.h"
#include "tarnik/cpp/internal/hmac_context.h"
#include "tarnik/cpp/internal/openssl_util.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {
namespace tarnik {
namespace sha256 {
namespace internal_tarnik_only {

namespace {

// Valid only because the constructor has placed a SHA256_CTX in these raw bytes.
SHA256_CTX* state_of(uint8_t* state) { return reinterpret_cast<SHA256_CTX*>(state); }

}  // namespace

HmacSha256Context::HmacSha256Context() {
  static_assert(sizeof(SHA256_CTX) <= kStateSize, "SHA256_CTX outgrew its room");
  static_assert(alignof(SHA256_CTX) <= 16, "SHA256_CTX needs more alignment");
  new (state_) SHA256_CTX();
}

HmacSha256Context::~HmacSha256Context() {
  // SHA256_CTX is a plain C struct, so wiping its bytes is enough and no destructor call is
  // needed. The outer pad is wiped as well because XOR with 0x5c turns it back into the key block.
  secure_wipe(state_, sizeof(state_));
  secure_wipe(outer_pad_, sizeof(outer_pad_));
}

void HmacSha256Context::init(ByteSpan key) {
  // The result is dropped; the call is made for its range check, before any state changes.
  static_cast<void>(checked_int(key.size()));
  SHA256_CTX* ctx = state_of(state_);
  // Stays false until the end of init, so a context whose init threw is refused by update and
  // final.
  keyed_ = false;
  // A key longer than the block is replaced by its hash; a shorter one is
  // padded with zeros.
  uint8_t block[kBlockSize] = {};
  // A 64-byte key is used as it stands, while a 65-byte key becomes its 32-byte hash followed by
  // the 32 zeros already in the block.
  if (key.size() > kBlockSize) {
    const bool hashed = SHA256_Init(ctx) == 1 && SHA256_Update(ctx, key.data(), key.size()) == 1 &&
                        SHA256_Final(block, ctx) == 1;
    if (!hashed) {
      secure_wipe(block, sizeof(block));
      ossl::throw_error(TarnikError::HMAC_FAILED);
    }
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t inner_pad[kBlockSize];
  // A key byte 0xff gives 0xc9 in the inner pad and 0xa3 in the outer. The inner pad is hashed
  // right away, but the outer one is kept in the object until final.
  for (size_t i = 0; i < kBlockSize; ++i) {
    inner_pad[i] = static_cast<uint8_t>(block[i] ^ 0x36);
    outer_pad_[i] = static_cast<uint8_t>(block[i] ^ 0x5c);
  }
  secure_wipe(block, sizeof(block));
  // The outcome is held in a flag so that inner_pad, which also reveals the key, is wiped before a
  // failure throws. SHA256_Init also discards the state left by hashing a long key.
  const bool started = SHA256_Init(ctx) == 1 && SHA256_Update(ctx, inner_pad, kBlockSize) == 1;
  secure_wipe(inner_pad, sizeof(inner_pad));
  if (!started) ossl::throw_error(TarnikError::HMAC_FAILED);
  keyed_ = true;
}

void HmacSha256Context::update(ByteSpan data) {
  if (!keyed_) ossl::throw_error(TarnikError::HMAC_FAILED);
  if (data.empty()) return;
  if (SHA256_Update(state_of(state_), data.data(), data.size()) != 1) {
    ossl::throw_error(TarnikError::HMAC_FAILED);
  }
}

void HmacSha256Context::final(uint8_t out[kOutputSize]) {
  if (!keyed_) ossl::throw_error(TarnikError::HMAC_FAILED);
  // Cleared before the hashing, so one init yields at most one MAC, even when a step below fails.
  // Another MAC under the same key needs a new init.
  keyed_ = false;
  SHA256_CTX* ctx = state_of(state_);
  uint8_t inner[kOutputSize];
  // Finishes the inner hash, then reuses the same state for the outer one: SHA-256 of the outer
  // pad followed by the inner digest. The && chain stops at the first failing step.
  const bool done = SHA256_Final(inner, ctx) == 1 && SHA256_Init(ctx) == 1 &&
                    SHA256_Update(ctx, outer_pad_, kBlockSize) == 1 &&
                    SHA256_Update(ctx, inner, kOutputSize) == 1 && SHA256_Final(out, ctx) == 1;
  secure_wipe(inner, sizeof(inner));
  if (!done) ossl::throw_error(TarnikError::HMAC_FAILED);
}

Hash32 sha256(ByteSpan data) {
  init::init_libcrypto_once();
  const EVP_MD* md = fetched::sha256();
  if (md == nullptr) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  Hash32 digest{};
  unsigned int digest_len = 0;
  ossl::ensure(EVP_Digest(data.data(), data.size(), digest.data(), &digest_len, md, nullptr),
               TarnikError::LIBCRYPTO_OBJECT_FAILED);
  if (digest_len != digest.size()) ossl::throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  return digest;
}

Hash32 hmac_sha256(ByteSpan key, ByteSpan message) {
  init::init_libcrypto_once();
  // Lives on the stack, so its destructor wipes the key-derived state also when one of the calls
  // below throws.
  HmacSha256Context ctx;
  ctx.init(key);
  ctx.update(message);
  Hash32 mac{};
  ctx.final(mac.data());
  return mac;
}

}  // namespace internal_tarnik_only

Hash32 sha256(ByteSpan data) { return internal_tarnik_only::sha256(data); }
Hash32 sha256(const std::vector<uint8_t>& data) { return internal_tarnik_only::sha256(data); }
Hash32 sha256(const std::string& data) { return internal_tarnik_only::sha256(data); }

Hash32 hmac_sha256(ByteSpan key, ByteSpan message) {
  return internal_tarnik_only::hmac_sha256(key, message);
}
Hash32 hmac_sha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& message) {
  return internal_tarnik_only::hmac_sha256(key, message);
}
Hash32 hmac_sha256(const std::vector<uint8_t>& key, const std::string& message) {
  return internal_tarnik_only::hmac_sha256(key, message);
}

}  // namespace sha256
}  // namespace tarnik
}  // namespace halcyx
