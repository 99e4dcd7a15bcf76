/*
 * Exercises verification with a public key alone, in a plain form and in a form bound to a
 * lifespan and a clock. The fixture makes one key pair and signs one hash, and the tests then
 * build verifying keys from the public half and feed them that signature, a damaged copy of it or
 * another label. The lifespan form is tested at the edges of its time window, through its base
 * class, with an explicit time and through copies. Static assertions keep it from being turned
 * into the plain form by accident, and a threaded test copies one key from several threads at
 * once.
 */
#include "keys/verifying_key.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/errors.h"
#include "keys/key_pair.h"
#include "keys_test_util.h"
#include "support/foundation/manual_clock.h"

namespace halcyx {
namespace {

using keys_test::ExpectCrypto;
using keys_test::ExpectInternal;

constexpr char kLabel[] = "Halcyx-1-ClientOnly-Sig-LeaderParticipantList";
constexpr int64_t kSecond = 1000000000;
// Times are nanoseconds since the epoch: 1,700,000,000 s times 1,000,000,000 is 1.7e18, which
// still fits a signed 64-bit integer.
constexpr int64_t kStart = 1700000000 * kSecond;
constexpr int64_t kEnd = kStart + 600 * kSecond;

class VerifyingKeyTest : public ::testing::Test {
 protected:
  // The member order matters: sig_ is computed from pair_ and hash_, and bad_sig_ from sig_, and
  // members are initialized in the order they are declared.
  const SigningKeyPair pair_ = SigningKeyPair::KeyGen();
  const tarnik::Hash32 hash_{{1, 2, 3, 4, 5}};
  const tarnik::signing::DetachedSig sig_ = pair_.Sign(kLabel, hash_);
  tarnik::signing::DetachedSig bad_sig_ = [this] {
    tarnik::signing::DetachedSig s = sig_;
    // Flipping one bit keeps the length, so a refusal comes from the signature check and not from
    // a size check.
    s[10] ^= 1;
    return s;
  }();
};

TEST_F(VerifyingKeyTest, VerifiesWhatThePairSigned) {
  const SigningKeyVerifyingOnly keys[] = {
      SigningKeyVerifyingOnly(pair_.PublicKey()),
      SigningKeyVerifyingOnly(EdDSAPublicKeyHex(pair_.PublicKeyHex())),
      SigningKeyVerifyingOnly::FromKeyBytes(keys_test::ToString(pair_.PublicKey().bytes())),
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key.PublicKeyHex());
    EXPECT_EQ(key.PublicKey(), pair_.PublicKey());
    EXPECT_EQ(key.PublicKeyHex(), pair_.PublicKeyHex());
    EXPECT_EQ(key.PublicKeySecurityCode(), pair_.PublicKeySecurityCode());
    key.Verify(kLabel, hash_, sig_);
    ExpectCrypto([&] { key.Verify(kLabel, hash_, bad_sig_); }, 8);
    // The hash and signature are the good ones and only the label differs, which shows that the
    // label is part of what was signed. The failure has the same code 8 as a damaged signature.
    ExpectCrypto([&] { key.Verify("Halcyx-1-ClientOnly-Sig-IdentityAnnouncement", hash_, sig_); },
                 8);
    EXPECT_EQ(key.ConvertToEncryptionPublicKey(), pair_.ConvertToEncryptionKeyPair().PublicKey());
  }
}

TEST_F(VerifyingKeyTest, KeyBytesMustBeWhole) {
  const std::string bytes = keys_test::ToString(pair_.PublicKey().bytes());
  // Nothing at all, a 33-byte prefix and one byte too many: a key is refused for being short as
  // well as for being long, and the message tells the size it got.
  for (const std::string& b : {std::string(), bytes.substr(0, 33), bytes + '\0'}) {
    SCOPED_TRACE(b.size());
    ExpectCrypto([&] { SigningKeyVerifyingOnly::FromKeyBytes(b); }, 31,
                 "from_string: PublicKey k size is " + std::to_string(b.size()));
  }
  // Taken as they stand: a wrong tag shows when the key is used.
  std::string retagged = bytes;
  // One byte is changed and the size kept, so FromKeyBytes accepts the string. Verify then fails
  // with 24 instead of the 8 of a wrong signature.
  retagged[1] = 3;
  const SigningKeyVerifyingOnly key = SigningKeyVerifyingOnly::FromKeyBytes(retagged);
  ExpectCrypto([&] { key.Verify(kLabel, hash_, sig_); }, 24);
}

TEST_F(VerifyingKeyTest, LifespanGuardsVerification) {
  test::ManualClock clock(kStart);
  const SigningKeyVerifyingOnlyWithLifespan key(pair_.PublicKey(), Lifespan(kStart, kEnd), &clock);
  // Through the base, as the holders of verify-only keys call it.
  const SigningKeyVerifyingOnly& base = key;

  // The accepted window opens just under a second before kStart and closes at kEnd, which is
  // itself excluded. So kStart - 1 s fails, one nanosecond later passes, kEnd - 1 passes and kEnd
  // fails.
  const struct {
    const char* name;
    int64_t now;
    bool valid;
  } kCases[] = {
      {"a second before start", kStart - kSecond, false},
      {"within the second before start", kStart - kSecond + 1, true},
      {"start", kStart, true},
      {"just before end", kEnd - 1, true},
      {"end", kEnd, false},
      {"long after", kEnd + 3600 * kSecond, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The clock and the explicit time argument get the same value, so both forms of Verify must
    // agree in every case; they differ just in the text of the error.
    clock.SetUTCnow(c.now);
    if (c.valid) {
      base.Verify(kLabel, hash_, sig_);
      key.Verify(kLabel, hash_, sig_, c.now);
      ExpectCrypto([&] { base.Verify(kLabel, hash_, bad_sig_); }, 8);
    } else {
      ExpectInternal<ClientException>([&] { base.Verify(kLabel, hash_, sig_); }, 3001, 0,
                                      "Verify: key is not valid at this time point");
      // Outside the lifespan the signature is not even looked at.
      ExpectInternal<ClientException>([&] { base.Verify(kLabel, hash_, bad_sig_); }, 3001, 0,
                                      "Verify: key is not valid at this time point");
      ExpectInternal<ClientException>(
          [&] { key.Verify(kLabel, hash_, sig_, c.now); }, 3001, 0,
          "Verify: key is not valid at the given time point: " + fmtTime(c.now));
    }
  }
}

TEST_F(VerifyingKeyTest, GivenTimePointIgnoresTheClock) {
  // The clock already stands past the end, so the success below can come only from the time passed
  // in. The second half turns this round: a valid clock does not rescue a given time of kEnd.
  test::ManualClock clock(kEnd + kSecond);
  const SigningKeyVerifyingOnlyWithLifespan key(pair_.PublicKey(), Lifespan(kStart, kEnd), &clock);
  key.Verify(kLabel, hash_, sig_, kStart);
  clock.SetUTCnow(kStart);
  ExpectInternal<ClientException>(
      [&] { key.Verify(kLabel, hash_, sig_, kEnd); }, 3001, 0,
      "Verify: key is not valid at the given time point: " + fmtTime(kEnd));
}

TEST_F(VerifyingKeyTest, CopiesShareTheLifespan) {
  test::ManualClock clock(kStart);
  const SigningKeyVerifyingOnlyWithLifespan key(pair_.PublicKey(), Lifespan(kStart, kEnd), &clock);
  const SigningKeyVerifyingOnlyWithLifespan copy = key;
  EXPECT_EQ(copy.GetLifespan().start(), kStart);
  EXPECT_EQ(copy.GetLifespan().end(), kEnd);
  copy.Verify(kLabel, hash_, sig_);
  // Moving the one clock after the copy was made must expire the copy too.
  clock.SetUTCnow(kEnd);
  EXPECT_THROW(copy.Verify(kLabel, hash_, sig_), ClientException);

  EXPECT_THROW(
      SigningKeyVerifyingOnlyWithLifespan(pair_.PublicKey(), Lifespan(kStart, kEnd), nullptr),
      std::logic_error);
}

// A copy into the base would verify without the lifespan check; only the
// explicit construction from the public key drops it.
static_assert(
    !std::is_constructible_v<SigningKeyVerifyingOnly, const SigningKeyVerifyingOnlyWithLifespan&>);
// Without a reference the trait tests construction from a temporary, which may resolve to another
// overload than the const reference above, so both are asserted.
static_assert(
    !std::is_constructible_v<SigningKeyVerifyingOnly, SigningKeyVerifyingOnlyWithLifespan>);
static_assert(
    !std::is_convertible_v<const SigningKeyVerifyingOnlyWithLifespan&, SigningKeyVerifyingOnly>);
static_assert(
    !std::is_assignable_v<SigningKeyVerifyingOnly&, const SigningKeyVerifyingOnlyWithLifespan&>);
static_assert(!std::is_assignable_v<SigningKeyVerifyingOnly&, SigningKeyVerifyingOnlyWithLifespan>);
// Forbidding the conversion must not cost either class its ordinary copying within its own type.
static_assert(std::is_copy_constructible_v<SigningKeyVerifyingOnly> &&
              std::is_copy_assignable_v<SigningKeyVerifyingOnly>);
static_assert(std::is_copy_constructible_v<SigningKeyVerifyingOnlyWithLifespan> &&
              std::is_copy_assignable_v<SigningKeyVerifyingOnlyWithLifespan>);
static_assert(std::is_constructible_v<SigningKeyVerifyingOnly, const tarnik::signing::PublicKey&>);

// Copies made and dropped on several threads share one lifespan and one
// clock; ThreadSanitizer checks that nothing but the counted pointer is shared
// mutably.
TEST(VerifyingKeyThreads, CopiesVerifyConcurrently) {
  const SigningKeyPair pair = SigningKeyPair::KeyGen();
  const tarnik::Hash32 hash{{7}};
  const tarnik::signing::DetachedSig sig = pair.Sign(kLabel, hash);
  test::ManualClock clock(kStart);
  const SigningKeyVerifyingOnlyWithLifespan key(pair.PublicKey(), Lifespan(kStart, kEnd), &clock);

  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector is not resized while they run, so the
  // counters need no lock; they are read after the joins.
  std::vector<int> verified(4, 0);
  for (size_t i = 0; i < verified.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // the rest outlives the threads and is captured by reference.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        const SigningKeyVerifyingOnlyWithLifespan copy = key;
        try {
          copy.Verify(kLabel, hash, sig);
          if (copy.GetLifespan().end() == kEnd) ++verified[i];
        } catch (const std::exception&) {
          // Counted as missing below; an escaping exception would end the run.
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int v : verified) EXPECT_EQ(v, 50);
}

TEST_F(VerifyingKeyTest, PrintsThePublicKey) {
  std::ostringstream os;
  os << SigningKeyVerifyingOnly(pair_.PublicKey());
  EXPECT_EQ(os.str(), "SigningKeyVerifyingOnly(" + pair_.PublicKeyHex() + ")");
}

}  // namespace
}  // namespace halcyx
