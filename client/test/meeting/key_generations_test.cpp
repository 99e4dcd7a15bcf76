/*
 * Checks the arithmetic on key generation numbers and the scheduler that picks the generation to
 * encrypt with and those still open for decryption. The low byte of a number counts ratchet steps
 * and the upper bits count full generations, so 256 to 511 belong together. A zero delay puts a
 * generation in use at once; a longer one leaves it pending. A due switch takes effect in a later
 * call on the scheduler, not at the moment itself, so the tests move a manual clock and then ask.
 * The replaced generation stays open for ten seconds after the switch.
 */
#include "meeting/key_generations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "support/foundation/manual_clock.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// ErrorOf runs `fn` and returns the InternalError it throws; a call that
// does not throw fails the test.
InternalError ErrorOf(const std::function<void()>& fn) {
  // Only InternalError is caught; another exception type passes through to the test framework and
  // fails the test there.
  try {
    fn();
  } catch (const InternalError& e) {
    return e;
  }
  ADD_FAILURE() << "no InternalError";
  // ADD_FAILURE does not leave the function, so a blank error is returned and the caller's checks
  // run on it.
  return InternalError(0, "", 0);
}

// 679 is 2 * 256 + 167, so its full generation starts at 512, its last ratchet step is 767 and the
// next full one is 768. From 0xFFFFFF05 the next full generation would be 2^32, which wraps to 0
// in 32 bits.
TEST(KeyGenerationTest, Arithmetic) {
  struct Case {
    const char* name;
    uint32_t got;
    uint32_t want;
  } cases[] = {
      {"next ratchet of 510", getNextRatchetGeneration(510), 511},
      {"next full of 679", getNextFullGeneration(679), 768},
      {"next full of 256", getNextFullGeneration(256), 512},
      {"next full wraps", getNextFullGeneration(0xFFFFFF05u), 0},
      {"base of 679", getBaseFullGeneration(679), 512},
      {"last ratchet of 512", getLastRatchetGeneration(512), 767},
      {"last ratchet of 767", getLastRatchetGeneration(767), 767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }

  // With two arguments the second must be reachable from the first by ratcheting: 261 to 272 stays
  // within 256 to 511, 511 to 512 crosses into another full generation, and 300 to 300 is no step.
  // With one argument the question is whether a further step exists, which 767 lacks because its
  // low byte is already ff.
  struct Predicate {
    const char* name;
    bool got;
    bool want;
  } predicates[] = {
      {"(261, 272)", isRatchetable(261, 272), true},
      {"(272, 261)", isRatchetable(272, 261), false},
      {"(511, 512)", isRatchetable(511, 512), false},
      {"(300, 300)", isRatchetable(300, 300), false},
      {"767", isRatchetable(767), false},
      {"766", isRatchetable(766), true},
      {"first 256", isFirstGeneration(256), true},
      {"first 512", isFirstGeneration(512), false},
      {"first 257", isFirstGeneration(257), false},
      {"first 0", isFirstGeneration(0), false},
  };
  for (const auto& p : predicates) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.got, p.want);
  }
}

// 511 is 0x1ff, so one more step would carry into the full generation number. Both the plain
// arithmetic and the seed ratchet must refuse it.
TEST(KeyGenerationTest, TheLastStepCannotBeRatcheted) {
  const InternalError e = ErrorOf([] { getNextRatchetGeneration(511); });
  EXPECT_EQ(e.code(), 1);
  EXPECT_EQ(e.reason(), 101);
  EXPECT_EQ(e.message(), "unratchetable: 0x000001ff");

  const std::vector<uint8_t> bytes(32, 0x11);
  const SecretKeySeed last(bytes, 0x12ff);
  const InternalError seed_error = ErrorOf([&] { ratchetOnce(last); });
  EXPECT_EQ(seed_error.message(), "unratchetable: 0x000012ff");
}

// The new seed is the SHA-256 of the 32 seed bytes alone; the generation is not hashed in, it just
// goes from 256 to 257.
TEST(KeyGenerationTest, RatchetOnceHashesTheSeedAndStepsTheGeneration) {
  std::vector<uint8_t> bytes(32);
  // Distinct bytes, so a seed hashed in another order or cut short would give another result.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const SecretKeySeed seed(bytes, 256);
  const SecretKeySeed next = ratchetOnce(seed);
  EXPECT_EQ(next.Generation(), 257u);
  // Uses the project's own hash, so this pins down what is hashed, not the hash function itself.
  const tarnik::Hash32 want = tarnik::sha256::sha256(bytes);
  EXPECT_EQ(std::vector<uint8_t>(next.Seed().data(), next.Seed().data() + 32),
            std::vector<uint8_t>(want.begin(), want.end()));
}

// Eight lower-case digits padded with zeros. The unratchetable texts show this form, while the
// refusals from Schedule print the digits without 0x.
TEST(KeyGenerationTest, HexForm) {
  EXPECT_EQ(toHex32(256), "0x00000100");
  EXPECT_EQ(toHex32(0), "0x00000000");
  EXPECT_EQ(toHex32(0xDEADBEEF), "0xdeadbeef");
}

// The scheduler on a clock that moves only when the test says so.
class EncryptKeySchedulerTest : public ::testing::Test {
 protected:
  void Advance(nanoseconds d) { clock_.Advance(d.count()); }
  // Accepted lists which of `gens` the scheduler opens now.
  std::vector<uint32_t> Accepted(const std::vector<uint32_t>& gens) {
    // Keeps the order of gens, so a test can compare the result with a literal list.
    std::vector<uint32_t> out;
    for (uint32_t g : gens) {
      if (eks_->AcceptsForDecrypt(g)) out.push_back(g);
    }
    return out;
  }

  // Must stay above eks_: members are built in declaration order and destroyed in reverse, so the
  // clock exists before the scheduler receives its address and outlives it.
  test::ManualClock clock_;
  std::unique_ptr<EncryptKeyScheduler> eks_ = encryptKeySchedulerFactory(&clock_);
};

TEST_F(EncryptKeySchedulerTest, AFreshSchedulerHasNothingInUse) {
  EXPECT_EQ(eks_->GetGenerationForEncrypt(), 0u);
  EXPECT_EQ(eks_->GetGenerationsForPPKEncrypt(), std::vector<uint32_t>{0});
  // 256 is above the 0 in use, yet it is refused because nothing is pending; the refusal carries
  // this same text.
  const InternalError e = ErrorOf([&] { eks_->CheckGenerationForDecrypt(256); });
  EXPECT_EQ(e.code(), 2);
  EXPECT_EQ(e.reason(), 68);
  EXPECT_EQ(e.message(),
            "meeting key gen=0x00000100 is too old to be used for decryption: in_use_gen: "
            "0x00000000");
}

TEST_F(EncryptKeySchedulerTest, ImmediateScheduleKeepsTheOldGenerationForTenSeconds) {
  eks_->Schedule(256, nanoseconds(0));
  EXPECT_EQ(eks_->GetGenerationForEncrypt(), 256u);
  // 257 stays closed even though it is one ratchet step from 256, since no pending generation
  // opens the range above the one in use.
  EXPECT_EQ(Accepted({0, 256, 257}), (std::vector<uint32_t>{0, 256}));
  Advance(seconds(10));
  EXPECT_EQ(Accepted({0, 256}), (std::vector<uint32_t>{0, 256}));  // 10 s exactly: still held
  Advance(nanoseconds(1));
  EXPECT_EQ(Accepted({0, 256}), std::vector<uint32_t>{256});
  EXPECT_NO_THROW(eks_->CheckGenerationForDecrypt(256));
}

TEST_F(EncryptKeySchedulerTest, ADelayedGenerationSwitchesAtItsTimeAndWallClockStepsDoNotMatter) {
  eks_->Schedule(256, nanoseconds(0));
  Advance(seconds(20));  // 0 has expired
  eks_->Schedule(512, seconds(2));
  EXPECT_EQ(eks_->GetGenerationsForPPKEncrypt(), (std::vector<uint32_t>{256, 512}));

  // Wall-clock steps either way move nothing.
  clock_.SetUTCnow(clock_.UTCnow() + SecondsToNanos(3600));
  EXPECT_EQ(eks_->GetGenerationForEncrypt(), 256u);
  // After the step forward this leaves the wall clock an hour behind its start, so a switch timed
  // by it would come far too late.
  clock_.SetUTCnow(clock_.UTCnow() - SecondsToNanos(7200));
  // Stops one nanosecond short of the switch, so the next checks see the last moment of the
  // waiting state.
  Advance(seconds(2) - nanoseconds(1));
  EXPECT_EQ(eks_->GetGenerationForEncrypt(), 256u);
  // Before the switch: the one in use and everything above it up to the
  // pending one.
  EXPECT_EQ(Accepted({255, 256, 257, 400, 512, 513}), (std::vector<uint32_t>{256, 257, 400, 512}));

  Advance(nanoseconds(1));
  EXPECT_EQ(eks_->GetGenerationForEncrypt(), 512u);
  EXPECT_EQ(eks_->GetGenerationsForPPKEncrypt(), std::vector<uint32_t>{512});
  // The range between the two generations closes with the switch: 257 and 511 are refused now, and
  // 256 stays open through its grace.
  EXPECT_EQ(Accepted({256, 257, 511, 512}), (std::vector<uint32_t>{256, 512}));
  // A wall-clock jump of an hour inside the grace must not end it early.
  clock_.SetUTCnow(clock_.UTCnow() + SecondsToNanos(3600));
  Advance(seconds(10));
  EXPECT_EQ(Accepted({256, 512}), (std::vector<uint32_t>{256, 512}));
  Advance(nanoseconds(1));
  EXPECT_EQ(Accepted({256, 512}), std::vector<uint32_t>{512});
}

TEST_F(EncryptKeySchedulerTest, TheGraceStartsAtTheFirstOperationAfterTheSwitchTime) {
  eks_->Schedule(256, nanoseconds(0));
  eks_->Schedule(512, seconds(2));
  Advance(seconds(5));  // nobody asks until 3 s after the switch time
  // This call makes the switch at 5 s, so the grace lasts until 15 s. Counted from the due time of
  // 2 s it would end at 12 s, and the next check would fail. Without this call the grace would
  // start later still.
  EXPECT_EQ(eks_->GetGenerationForEncrypt(), 512u);
  Advance(seconds(10));
  EXPECT_TRUE(eks_->AcceptsForDecrypt(256));
  Advance(nanoseconds(1));
  EXPECT_FALSE(eks_->AcceptsForDecrypt(256));
}

// The bound is the pending generation if there is one: 300 is above the 256 in use but below the
// pending 512. With nothing pending the bound is the one in use, which refuses 100. The texts show
// these numbers in hex, 0000012c and 00000064.
TEST_F(EncryptKeySchedulerTest, OlderGenerationsAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(EncryptKeyScheduler&)> setup;
    uint32_t generation;
    const char* text;
  } cases[] = {
      {"below the pending one",
       [](EncryptKeyScheduler& e) {
         e.Schedule(256, nanoseconds(0));
         e.Schedule(512, seconds(2));
       },
       300,
       "attempting to schedule a older generation. gen=0000012c; in_use_gen_=00000100; "
       "pending_encrypting_gen_=00000200"},
      {"below the one in use, nothing pending",
       [](EncryptKeyScheduler& e) { e.Schedule(256, nanoseconds(0)); }, 100,
       "attempting to schedule a older generation. gen=00000064; in_use_gen_=00000100; "
       "pending_encrypting_gen_=<nullptr>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock and scheduler in place of the fixture's, so one case's schedule
    // does not reach the next.
    test::ManualClock clock;
    EncryptKeyScheduler eks(&clock);
    c.setup(eks);
    const std::vector<uint32_t> before = eks.GetGenerationsForPPKEncrypt();
    // Both the immediate and the delayed path must refuse. The outer conversion gives the two list
    // elements one type, which the braced list needs.
    for (nanoseconds delay : {nanoseconds(0), nanoseconds(milliseconds(2000))}) {
      const InternalError e = ErrorOf([&] { eks.Schedule(c.generation, delay); });
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 67);
      EXPECT_EQ(e.message(), c.text);
      EXPECT_EQ(eks.GetGenerationsForPPKEncrypt(), before);
    }
  }
}

// Only a lower number counts as older. Repeating the one in use or the pending one is accepted and
// adds no second entry to the list.
TEST_F(EncryptKeySchedulerTest, EqualGenerationsAreAccepted) {
  eks_->Schedule(256, nanoseconds(0));
  EXPECT_NO_THROW(eks_->Schedule(256, nanoseconds(0)));
  eks_->Schedule(512, seconds(2));
  EXPECT_NO_THROW(eks_->Schedule(512, seconds(2)));
  EXPECT_EQ(eks_->GetGenerationsForPPKEncrypt(), (std::vector<uint32_t>{256, 512}));
}

// 512 is due at 2 s but is replaced at 1 s by 768, due at 3 s. At 2 s nothing happens, and at 3 s
// the scheduler goes from 256 straight to 768.
TEST_F(EncryptKeySchedulerTest, ANewPendingGenerationReplacesAWaitingOne) {
  eks_->Schedule(256, nanoseconds(0));
  eks_->Schedule(512, seconds(2));
  Advance(seconds(1));
  eks_->Schedule(768, seconds(2));
  Advance(seconds(1));  // 512's time has come, but it was replaced
  EXPECT_EQ(eks_->GetGenerationForEncrypt(), 256u);
  Advance(seconds(1));
  EXPECT_EQ(eks_->GetGenerationForEncrypt(), 768u);
  // 512 was never in use, so it has no grace.
  EXPECT_EQ(Accepted({256, 512, 768}), (std::vector<uint32_t>{256, 768}));
}

// 512 is due at 2 s and nobody asks until Schedule runs at 3 s. Were 768 stored before that
// switch, it would replace 512, and 256 would stay in use.
TEST_F(EncryptKeySchedulerTest, ADueGenerationSwitchesBeforeTheNextIsScheduled) {
  eks_->Schedule(256, nanoseconds(0));
  eks_->Schedule(512, seconds(2));
  Advance(seconds(3));
  eks_->Schedule(768, seconds(2));  // 512 goes in use first, then 768 waits
  EXPECT_EQ(eks_->GetGenerationsForPPKEncrypt(), (std::vector<uint32_t>{512, 768}));
  // 256 is in its grace, 512 is in use, and 600 is open because it lies below the pending 768.
  EXPECT_EQ(Accepted({256, 512, 600, 768}), (std::vector<uint32_t>{256, 512, 600, 768}));
}

// Adding the largest delay to a positive clock time would overflow and could land in the past,
// making 512 due at once. It has to stay pending instead, which still leaves it open for
// decryption.
TEST_F(EncryptKeySchedulerTest, HugeDelaysSaturate) {
  eks_->Schedule(256, nanoseconds(0));
  eks_->Schedule(512, nanoseconds::max());
  // 10^17 nanoseconds, a little over three years, which a signed 64-bit count still holds.
  Advance(seconds(100000000));
  EXPECT_EQ(eks_->GetGenerationForEncrypt(), 256u);
  EXPECT_TRUE(eks_->AcceptsForDecrypt(512));
}

}  // namespace
}  // namespace halcyx
