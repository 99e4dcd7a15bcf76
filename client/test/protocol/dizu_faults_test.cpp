// The hasher's failure paths. libcrypto does not fail on demand, so the
// protocol test program is linked with its four digest calls wrapped (see
// CMakeLists.txt): each wrapper below hands the call on to libcrypto unless a
// test on the same thread has armed it to fail once. The library itself
// carries no hook.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <functional>
#include <string>

#include "protocol/dizu/dizu.h"
#include "protocol/dizu_spare_fields/dizu_spare_fields.pb.h"
#include "tarnik/cpp/crypto_exception.h"

namespace {

enum class Step { kNone, kNew, kInit, kUpdate, kFinal };

thread_local Step g_failing = Step::kNone;

// Fails takes the armed failure if it is for `step`, and leaves an entry in
// the thread's libcrypto error queue as a real failure would.
bool Fails(Step step) {
  if (g_failing != step) return false;
  g_failing = Step::kNone;
  ERR_raise(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
  return true;
}

}  // namespace

extern "C" {
EVP_MD_CTX* __real_EVP_MD_CTX_new(void);
int __real_EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl);
int __real_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t size);
int __real_EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size);

EVP_MD_CTX* __wrap_EVP_MD_CTX_new(void) {
  return Fails(Step::kNew) ? nullptr : __real_EVP_MD_CTX_new();
}
int __wrap_EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return Fails(Step::kInit) ? 0 : __real_EVP_DigestInit_ex(ctx, type, impl);
}
int __wrap_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t size) {
  return Fails(Step::kUpdate) ? 0 : __real_EVP_DigestUpdate(ctx, data, size);
}
int __wrap_EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  return Fails(Step::kFinal) ? 0 : __real_EVP_DigestFinal_ex(ctx, md, size);
}
}  // extern "C"

namespace {

using halcyx::tarnik::CryptoException;
using halcyx::tarnik::TarnikError;

TEST(DizuHasherFaults, EveryFailingLibcryptoStepThrowsTheCryptoError) {
  const std::string long_value(300, 'q');  // longer than the hasher's buffer
  struct Case {
    const char* name;
    Step step;
    std::function<void()> run;
  } cases[] = {
      {"making the context", Step::kNew, [] { dizu::DizuHasher h; }},
      {"starting the digest", Step::kInit, [] { dizu::DizuHasher h; }},
      {"digesting a value longer than the buffer", Step::kUpdate,
       [&] {
         dizu::DizuHasher h;
         h.Update(long_value.data(), long_value.size());
       }},
      {"digesting a full buffer", Step::kUpdate,
       [] {
         dizu::DizuHasher h;
         for (int i = 0; i <= 256; ++i) h.UpdateByte(0x01);
       }},
      {"digesting the rest at the end", Step::kUpdate,
       [] {
         dizu::DizuHasher h;
         h.UpdateByte(0xa0);
         h.Final();
       }},
      {"finishing", Step::kFinal, [] { dizu::DizuHasher().Final(); }},
      {"hashing a message", Step::kUpdate,
       [&] {
         dizu_spare_fields::DIZUSpareFields m;
         m.add_bytes_values(long_value);
         dizu::DizuHash(m);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_failing = c.step;
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.error(), TarnikError::LIBCRYPTO_OBJECT_FAILED);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "other error: " << e.what();
    }
    EXPECT_EQ(g_failing, Step::kNone) << "the armed step was never reached";
    g_failing = Step::kNone;
    // The failure's queue entry must not surface in a later, unrelated call.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(DizuHasherFaults, HashingWorksAgainAfterAFailure) {
  dizu_spare_fields::DIZUSpareFields m;
  m.add_string_values("x");
  const auto expected = dizu::DizuHash(m);
  g_failing = Step::kUpdate;
  EXPECT_THROW(dizu::DizuHash(m), CryptoException);
  EXPECT_EQ(dizu::DizuHash(m), expected);
}

}  // namespace
