// The meeting's two seed stores. The bag's ratchet steps are checked against
// SHA-256 chains computed apart from the library; the legacy store reads
// "mkg" through the real host adapter from the recording host, with the test
// thread as the host's main thread. Seed bytes are compared without ever
// printing them: a failure names the generation only.

#include "meeting/seed_stores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "foundation/version_byte.h"
#include "meeting/key_generations.h"
#include "protocol/meeting_seed/meeting_seed.h"
#include "support/core/secret_canary.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/recorders.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {
namespace {

using std::chrono::seconds;
using Bytes = std::vector<uint8_t>;

const MeetingDesc kM{"n-m1", "m1", MeetingTypeMaster};

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Bytes 0x00 to 0x1f and the SHA-256 chain over them: kChain[i] is step i.
const Bytes kSeedA = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const std::vector<std::string> kChainA = {
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
    "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd",
    "2f287b4d3d4910f6cada9e1bd1b4648099e8c52c81aa4a6aebfa6fc86f19834e",
    "4e05063392f42b5180353ef82da86c714042155044d91ab3253f1bab08120a0a",
    "cefc1232dee44cc53fccf8cc078f657f4db4f1d0303725375a0694f7d395e2ea",
};
// Step 6 and step 255 of the same chain.
const char kChainA6[] = "09b8c5d6bc2502f5f3d4d17e5fa4b9ff044ad2bdd9f588badba5b9cc09dbb1b0";
const char kChainA255[] = "ac16f8fc975cfbaaf8777b3d3dbc69763a2c0c2991269124d010af264c53f681";
// Bytes 0xa0 to 0xbf and two steps of their chain.
const Bytes kSeedB = FromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
const char kChainB1[] = "00e988677eecf94c0bb9233371c7c0d6f4db8ebdcdecb7c5ebaa666f17249227";
const char kChainB2[] = "261196d4384e21955f47685ebe74db7ac5cf5c2f93cbe122e17462b9eba6d5b4";

SecretKeySeed Seed(const Bytes& bytes, uint32_t generation) {
  return SecretKeySeed(bytes, generation);
}
SecretKeySeed Seed(const std::string& hex, uint32_t generation) {
  return SecretKeySeed(FromHex(hex), generation);
}

// Holds tells whether `seed` has `generation` and the bytes `hex`, in
// constant time and without printing either.
bool Holds(const SecretKeySeed& seed, uint32_t generation, const std::string& hex) {
  const Bytes want = FromHex(hex);
  return seed.Generation() == generation && want.size() == SecretKeySeed::kSeedSize &&
         tarnik::secure_equal(seed.Seed().data(), want.data(), want.size());
}

bool SameBytes(const SecretKeySeed& a, const SecretKeySeed& b) {
  return tarnik::secure_equal(a.Seed().data(), b.Seed().data(), SecretKeySeed::kSeedSize);
}

// Outcome names how a call ended: "ok", or "<code>/<reason> <message>".
std::string Outcome(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const InternalError& e) {
    return std::to_string(e.code()) + "/" + std::to_string(e.reason()) + " " + e.message();
  }
}

std::shared_ptr<Context> Ctx() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kMeeting);
}

// --- the bag -------------------------------------------------------------------

class SeedBagTest : public ::testing::Test {
 protected:
  test::LockingLogger logger_;
  SecretKeySeedBag bag_{&logger_};
  std::shared_ptr<Context> ctx_ = Ctx();

  bool Stored(uint32_t generation) { return bag_.WaitForGeneration(generation, seconds(0)); }
};

TEST_F(SeedBagTest, RememberingDerivesEachStepFromThePreviousAndKeepsThem) {
  bag_.Upsert(ctx_, Seed(kSeedA, 256));
  const std::shared_ptr<SecretKeySeed> s260 = bag_.GetAndRemember(ctx_, 260);
  EXPECT_TRUE(Holds(*s260, 260, kChainA[4]));
  for (uint32_t g = 256; g <= 260; ++g) {
    SCOPED_TRACE(g);
    EXPECT_TRUE(Stored(g));
    const auto seed = bag_.GetAndRemember(ctx_, g);
    EXPECT_TRUE(Holds(*seed, g, kChainA[g - 256]));
    // A held step is handed out as it is, not derived again.
    EXPECT_EQ(seed.get(), bag_.GetAndRemember(ctx_, g).get());
  }
  EXPECT_EQ(bag_.GetAndRemember(ctx_, 260).get(), s260.get());
  EXPECT_FALSE(Stored(261));
  // Steps on from the highest held one.
  EXPECT_TRUE(Holds(*bag_.GetAndRemember(ctx_, 262), 262, kChainA6));
  EXPECT_TRUE(Stored(261));
}

TEST_F(SeedBagTest, TheLastStepIsDerivedOnACopyAndNotKept) {
  bag_.Upsert(ctx_, Seed(kSeedA, 256));
  for (uint32_t asked : {256u, 300u, 511u}) {
    SCOPED_TRACE(asked);
    EXPECT_TRUE(Holds(*bag_.GetLastRatchetGeneration(ctx_, asked), 511, kChainA255));
  }
  EXPECT_TRUE(Stored(256));
  EXPECT_FALSE(Stored(257));
  EXPECT_FALSE(Stored(511));
  EXPECT_EQ(bag_.GetLatest()->Generation(), 256u);
}

TEST_F(SeedBagTest, LookupsThatCannotBeAnsweredNameTheGeneration) {
  // 256 and 260 given; 258 lies below the highest held step of its full
  // generation and is not derived from 256.
  bag_.Upsert(ctx_, Seed(kSeedA, 256));
  bag_.Upsert(ctx_, Seed(kSeedB, 260));
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"below the highest step", [&] { bag_.GetAndRemember(ctx_, 258); },
       "2/8 secret key seed not found: gen=258"},
      {"last step of a full generation not held",
       [&] { bag_.GetLastRatchetGeneration(ctx_, 0x300); },
       "2/8 secret key seed not found: gen=1023"},
      {"full generation not held", [&] { bag_.GetAndRemember(ctx_, 512); },
       "2/8 secret key seed not found: gen=512"},
      {"above every full generation", [&] { bag_.GetLastRatchetGeneration(ctx_, 0xFFFFFF00); },
       "2/8 secret key seed not found: gen=4294967295"},
      {"generation 0", [&] { bag_.GetAndRemember(ctx_, 0); }, "2/8 no secret key seed available"},
      {"held step", [&] { bag_.GetAndRemember(ctx_, 260); }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(c.call), c.outcome);
  }
  // A later step of 260 comes from 260's bytes, not from 256's.
  EXPECT_TRUE(Holds(*bag_.GetAndRemember(ctx_, 262), 262, kChainB2));
  EXPECT_FALSE(Stored(258));
  EXPECT_FALSE(Stored(257));

  SecretKeySeedBag empty(&logger_);
  EXPECT_EQ(Outcome([&] { empty.GetLatest(); }), "2/8 no secret key seed available");
  EXPECT_EQ(Outcome([&] { empty.GetAndRemember(ctx_, 256); }),
            "2/8 secret key seed not found: gen=256");
}

TEST_F(SeedBagTest, OtherBytesForAHeldStepDropItAndEveryLaterStep) {
  bag_.Upsert(ctx_, Seed(kSeedA, 256));
  const std::shared_ptr<SecretKeySeed> old260 = bag_.GetAndRemember(ctx_, 260);
  std::weak_ptr<SecretKeySeed> old259 = bag_.GetAndRemember(ctx_, 259);
  const SecretKeySeed* held257 = bag_.GetAndRemember(ctx_, 257).get();

  bag_.Upsert(ctx_, Seed(kSeedB, 258));

  EXPECT_TRUE(SameBytes(*bag_.GetAndRemember(ctx_, 258), Seed(kSeedB, 258)));
  EXPECT_EQ(bag_.GetAndRemember(ctx_, 257).get(), held257);
  EXPECT_TRUE(Holds(*bag_.GetAndRemember(ctx_, 256), 256, kChainA[0]));
  EXPECT_FALSE(Stored(259));
  EXPECT_FALSE(Stored(260));
  // The bag held the only reference to the dropped 259: it is destroyed,
  // and with it its bytes are wiped. A seed still held outside stays whole.
  EXPECT_TRUE(old259.expired());
  EXPECT_TRUE(Holds(*old260, 260, kChainA[4]));
  // The later steps now follow the new bytes.
  EXPECT_TRUE(Holds(*bag_.GetAndRemember(ctx_, 259), 259, kChainB1));
  EXPECT_TRUE(Holds(*bag_.GetAndRemember(ctx_, 260), 260, kChainB2));
}

TEST_F(SeedBagTest, TheSameBytesAgainChangeNothing) {
  bag_.Upsert(ctx_, Seed(kSeedA, 256));
  const SecretKeySeed* held258 = bag_.GetAndRemember(ctx_, 258).get();
  const SecretKeySeed* held256 = bag_.GetAndRemember(ctx_, 256).get();
  bag_.Upsert(ctx_, Seed(kChainA[2], 258));
  bag_.Upsert(ctx_, Seed(kSeedA, 256));
  EXPECT_EQ(bag_.GetAndRemember(ctx_, 258).get(), held258);
  EXPECT_EQ(bag_.GetAndRemember(ctx_, 256).get(), held256);
  EXPECT_TRUE(Stored(257));
}

TEST_F(SeedBagTest, TheLatestIsTheHighestStepOfTheHighestFullGeneration) {
  bag_.Upsert(ctx_, Seed(kSeedA, 512));
  bag_.Upsert(ctx_, Seed(kSeedB, 256));
  bag_.GetAndRemember(ctx_, 300);
  EXPECT_EQ(bag_.GetLatest()->Generation(), 512u);
  bag_.GetAndRemember(ctx_, 514);
  EXPECT_TRUE(Holds(*bag_.GetLatest(), 514, kChainA[2]));
  EXPECT_TRUE(Stored(513));
}

TEST_F(SeedBagTest, NoSeedReachesAnErrorTextOrALogLine) {
  test::SecretCanary canary;
  canary.Register("seed A", kSeedA);
  canary.Register("seed B", kSeedB);
  for (const std::string& hex : {kChainA[1], kChainA[4], std::string(kChainA255)}) {
    canary.Register("step of A", FromHex(hex));
  }
  bag_.Upsert(ctx_, Seed(kSeedA, 256));
  bag_.Upsert(ctx_, Seed(kSeedB, 512));
  std::vector<std::string> texts;
  bag_.GetAndRemember(ctx_, 260);
  for (uint32_t g : {0u, 258u, 768u, 1023u}) {
    texts.push_back(Outcome([&] { bag_.GetAndRemember(ctx_, g); }));
  }
  std::ostringstream printed;
  printed << *bag_.GetAndRemember(ctx_, 260) << *bag_.GetLastRatchetGeneration(ctx_, 256);
  texts.push_back(printed.str());
  for (const std::string& text : texts) {
    EXPECT_TRUE(canary.ScanText("bag text", text).empty()) << "a seed in an error or its print";
  }
  EXPECT_TRUE(logger_.Lines().empty());
}

// --- the bag across threads ----------------------------------------------------

TEST(SeedBagThreadsTest, AWaiterWakesWhenItsStepIsStoredOrRemembered) {
  // Each round a waiter blocks on a step of a full generation of its own;
  // the step is then stored by Upsert, or by remembering a later step. A
  // lost wake-up would keep the waiter until its long deadline, which the
  // elapsed time shows.
  test::LockingLogger logger;
  SecretKeySeedBag bag(&logger);
  const auto ctx = Ctx();
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const uint32_t base = kFirstGeneration + round * kFullGenerationStep;
    const bool by_upsert = round % 2 == 0;
    if (!by_upsert) bag.Upsert(ctx, Seed(kSeedA, base));
    const uint32_t awaited = by_upsert ? base : base + 3;
    std::atomic<bool> waiting{false};
    bool woke = false;
    std::thread waiter([&] {
      waiting = true;
      woke = bag.WaitForGeneration(awaited, seconds(60));
    });
    while (!waiting) std::this_thread::yield();
    if (by_upsert) {
      bag.Upsert(ctx, Seed(kSeedA, base + kFullGenerationStep * 100));  // another one
      bag.Upsert(ctx, Seed(kSeedA, base));
    } else {
      // Deriving without keeping does not end the wait; remembering does.
      bag.GetLastRatchetGeneration(ctx, base);
      EXPECT_FALSE(bag.WaitForGeneration(awaited, seconds(0)));
      bag.GetAndRemember(ctx, base + 5);
    }
    waiter.join();
    EXPECT_TRUE(woke);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30)) << "a waiter was not woken";
}

TEST(SeedBagThreadsTest, ConcurrentLookupsAndUpsertsAgreeOnEveryStep) {
  test::LockingLogger logger;
  SecretKeySeedBag bag(&logger);
  const auto ctx = Ctx();
  bag.Upsert(ctx, Seed(kSeedA, 256));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const uint32_t g = 256 + static_cast<uint32_t>((round * 7 + t) % 5);
        // A step is upserted only once this thread has it: an upsert ahead of
        // the held steps would leave a gap that no lookup may bridge.
        if (t % 3 == 0) {
          bag.GetAndRemember(ctx, g);
          bag.Upsert(ctx, Seed(kChainA[g - 256], g));  // the same bytes
        }
        const bool remember = (round + t) % 2 == 0;
        const auto seed = remember ? bag.GetAndRemember(ctx, g) : bag.GetLatest();
        if (remember && !Holds(*seed, g, kChainA[g - 256])) ++wrong;
        if (!remember && !Holds(*seed, seed->Generation(), kChainA[seed->Generation() - 256])) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (uint32_t g = 256; g <= 260; ++g) EXPECT_TRUE(bag.WaitForGeneration(g, seconds(0))) << g;
}

// --- the legacy store ----------------------------------------------------------

class LegacySeedsTest : public ::testing::Test {
 protected:
  LegacySeedsTest() {
    gctx_.SetLog(&logger_);
    gctx_.setVa(&adapter_);
    seeds_ = std::make_unique<SecretKeySeeds>(&gctx_, kM);
  }

  // PutMkg stores "mkg" as the host keeps it, behind its version byte.
  void PutMkg(const std::string& bytes) {
    main_.app().PutMeetingValue(kM.mid, "mkg",
                                prependLatestVersion(Bytes(bytes.begin(), bytes.end())));
  }
  void PutMkg(uint32_t generation) { PutMkg(meeting_seed::SerializeSeedMetadata(generation)); }

  SecretKeySeeds& Seeds() { return *seeds_; }
  const std::shared_ptr<Context>& MainCtx() { return main_.ctx(); }

  test::TestMainThread main_;
  VexoAppAdapter adapter_{&main_.app(), &main_.app(), main_.manager()};
  test::LockingLogger logger_;
  GlobalContext gctx_;
  std::unique_ptr<SecretKeySeeds> seeds_;
};

TEST_F(LegacySeedsTest, TheSwitchDelayWaitsFromTheSecondGenerationOnUnlessImmediate) {
  struct Case {
    uint32_t generation;
    bool immediate;
    int64_t delay_s;
  };
  const Case cases[] = {{1, false, 0}, {1, true, 0},  {2, false, 2},
                        {2, true, 0},  {9, false, 2}, {0xFFFFFFFF, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.generation) + (c.immediate ? " immediate" : ""));
    EXPECT_EQ(Seeds().Set(MainCtx(), c.generation, Seed(kSeedA, c.generation), c.immediate).count(),
              c.delay_s);
  }
}

TEST_F(LegacySeedsTest, TheFirstSeedOfAGenerationStays) {
  Seeds().Set(MainCtx(), 3, Seed(kSeedA, 3), false);
  const SecretKeySeed* first = &Seeds().Get(3);
  Seeds().Set(MainCtx(), 3, Seed(kSeedB, 3), true);
  EXPECT_EQ(&Seeds().Get(3), first);
  EXPECT_TRUE(SameBytes(Seeds().Get(3), Seed(kSeedA, 3)));
  // References stay valid however many generations follow.
  for (uint32_t g = 4; g < 200; ++g) Seeds().Set(MainCtx(), g, Seed(kSeedB, g), false);
  EXPECT_EQ(&Seeds().Get(3), first);
  EXPECT_TRUE(SameBytes(*first, Seed(kSeedA, 3)));
}

TEST_F(LegacySeedsTest, LatestAndOldestAreTheExtremesEverSet) {
  Seeds().Set(MainCtx(), 5, Seed(kSeedB, 5), false);
  Seeds().Set(MainCtx(), 3, Seed(kSeedA, 3), false);
  EXPECT_EQ(Seeds().GetOldestGeneration(), 3u);
  EXPECT_EQ(Seeds().GetLatestGeneration(), 5u);
  EXPECT_TRUE(SameBytes(Seeds().GetLatest(), Seed(kSeedB, 5)));
  EXPECT_FALSE(Seeds().Empty());
  // Setting a held generation again still counts it, and moves nothing.
  Seeds().Set(MainCtx(), 3, Seed(kSeedB, 3), false);
  EXPECT_EQ(Seeds().GetOldestGeneration(), 3u);
  EXPECT_EQ(Seeds().GetLatestGeneration(), 5u);
  EXPECT_EQ(Outcome([&] { Seeds().Get(4); }),
            "3005/0 Get: meeting seed is not available. generation=4");
}

TEST_F(LegacySeedsTest, AnEmptyStoreAnswersEachQueryWithItsName) {
  EXPECT_TRUE(Seeds().Empty());
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"3005/0 GetLatest: meeting seed is not available", [&] { Seeds().GetLatest(); }},
      {"3005/0 GetLatestGeneration: meeting seed is not available",
       [&] { Seeds().GetLatestGeneration(); }},
      {"3005/0 GetOldestGeneration: meeting seed is not available",
       [&] { Seeds().GetOldestGeneration(); }},
      {"3005/0 Get: meeting seed is not available. generation=1", [&] { Seeds().Get(1); }},
      {"3005/0 Get: meeting seed is not available. generation=0", [&] { Seeds().Get(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(Outcome(c.second), c.first);
  }
}

TEST_F(LegacySeedsTest, TheNextGenerationFollowsBothThePublishedAndTheHeldOne) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint32_t generation;
    int64_t delay_s;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", [] {}, 1, 0},
      {"published one past held: a rekey whose box never came",
       [&] {
         Seeds().Set(MainCtx(), 5, Seed(kSeedA, 5), false);
         PutMkg(6);
       },
       7, 2},
      // "mkg" is anyone's to write: further ahead it counts as one past
      // the held, so no value can use the generations up.
      {"published further above held",
       [&] {
         Seeds().Set(MainCtx(), 5, Seed(kSeedA, 5), false);
         PutMkg(7);
       },
       7, 2},
      {"published at the end, 5 held",
       [&] {
         Seeds().Set(MainCtx(), 5, Seed(kSeedA, 5), false);
         PutMkg(0xFFFFFFFF);
       },
       7, 2},
      {"held above published",
       [&] {
         Seeds().Set(MainCtx(), 5, Seed(kSeedA, 5), false);
         PutMkg(2);
       },
       6, 2},
      {"unreadable value counts as 0", [&] { PutMkg(std::string("\xff\xff\xff", 3)); }, 1, 0},
      {"empty value", [&] { PutMkg(std::string()); }, 1, 0},
      {"published 0xFFFFFFFE, nothing held", [&] { PutMkg(0xFFFFFFFE); }, 2, 2},
      {"published at the end, nothing held", [&] { PutMkg(0xFFFFFFFF); }, 2, 2},
      {"held 0xFFFFFFFE",
       [&] { Seeds().Set(MainCtx(), 0xFFFFFFFE, Seed(kSeedA, 0xFFFFFFFE), false); }, 0xFFFFFFFF, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main_.app().PutMeetingValue(kM.mid, "mkg", {});
    seeds_ = std::make_unique<SecretKeySeeds>(&gctx_, kM);
    c.arrange();
    const auto next = Seeds().GenerateNext(MainCtx());
    EXPECT_EQ(next.first, c.generation);
    EXPECT_EQ(next.second.count(), c.delay_s);
    EXPECT_EQ(Seeds().GetLatestGeneration(), c.generation);
    EXPECT_EQ(Seeds().Get(c.generation).Generation(), c.generation);
  }
  // Each draw is a fresh seed.
  main_.app().PutMeetingValue(kM.mid, "mkg", {});
  seeds_ = std::make_unique<SecretKeySeeds>(&gctx_, kM);
  const uint32_t a = Seeds().GenerateNext(MainCtx()).first;
  const uint32_t b = Seeds().GenerateNext(MainCtx()).first;
  EXPECT_EQ(b, a + 1);
  EXPECT_FALSE(SameBytes(Seeds().Get(a), Seeds().Get(b)));
}

TEST_F(LegacySeedsTest, ADrawThatFailsStoresNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string outcome;
  };
  const std::string past_end =
      "1/0 GenerateNext: no legacy meeting-key generation after 4294967295";
  const std::vector<Case> cases = {
      {"held at the end",
       [&] { Seeds().Set(MainCtx(), 0xFFFFFFFF, Seed(kSeedA, 0xFFFFFFFF), false); },
       past_end + " (published 0, latest held 4294967295)"},
      {"host read fails",
       [&] {
         main_.app().OnCall([](const std::string& call) {
           if (call.rfind("GetMeetingValues(", 0) == 0) throw std::runtime_error("host refused");
         });
       },
       "thrown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main_.app().PutMeetingValue(kM.mid, "mkg", {});
    seeds_ = std::make_unique<SecretKeySeeds>(&gctx_, kM);
    const bool was_empty = [&] {
      c.arrange();
      return Seeds().Empty();
    }();
    std::string outcome;
    try {
      outcome = Outcome([&] { Seeds().GenerateNext(MainCtx()); });
    } catch (const std::exception&) {
      outcome = "thrown";
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(Seeds().Empty(), was_empty);
    if (!was_empty) {
      EXPECT_EQ(Seeds().GetLatestGeneration(), 0xFFFFFFFFu);
    }
    main_.app().OnCall(nullptr);
  }
}

TEST_F(LegacySeedsTest, NoSeedReachesAnErrorTextOrALogLine) {
  test::SecretCanary canary;
  canary.Register("seed A", kSeedA);
  Seeds().Set(MainCtx(), 0xFFFFFFFF, Seed(kSeedA, 0xFFFFFFFF), false);
  std::vector<std::string> texts = {
      Outcome([&] { Seeds().GenerateNext(MainCtx()); }),
      Outcome([&] { Seeds().Get(4); }),
  };
  std::ostringstream printed;
  printed << Seeds().GetLatest();
  texts.push_back(printed.str());
  for (const std::string& text : texts) {
    EXPECT_TRUE(canary.ScanText("legacy text", text).empty()) << "a seed in an error or its print";
  }
  EXPECT_EQ(canary.Check(main_.app().Journal()), 0u);
  EXPECT_TRUE(logger_.Lines().empty());
}

// --- the legacy store across threads --------------------------------------------

TEST(LegacySeedsThreadsTest, ConcurrentDrawsAllEndHeldAndWakeTheirWaiters) {
  // The drawing threads are workers that wait for the host's main thread,
  // as the rekey thread does; the test thread plays that main thread and
  // pumps the adapter until every draw has returned.
  test::TestMainThread main;
  VexoAppAdapter adapter(&main.app(), &main.app(), main.manager());
  GlobalContext gctx;
  gctx.setVa(&adapter);
  SecretKeySeeds seeds(&gctx, kM);

  constexpr int kThreads = 4;
  constexpr int kDraws = 10;
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> waiters_woken{0};
  std::vector<std::thread> waiters;
  for (uint32_t g = 1; g <= 5; ++g) {
    waiters.emplace_back([&, g] {
      if (seeds.WaitForGeneration(g, seconds(60))) ++waiters_woken;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> drawing{kThreads};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto ctx = Ctx();
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(seeds.GenerateNext(ctx).first);
      --drawing;
    });
  }
  while (drawing > 0) {
    if (adapter.NumQueued() == 0) {
      std::this_thread::yield();
    } else {
      adapter.Pump(main.ctx());
    }
  }
  for (auto& thread : threads) thread.join();
  for (auto& waiter : waiters) waiter.join();

  EXPECT_EQ(waiters_woken.load(), 5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30)) << "a waiter was not woken";
  std::set<uint32_t> all;
  for (const auto& draws : drawn) {
    // One thread's draws climb: each follows the latest held.
    for (size_t i = 1; i < draws.size(); ++i) EXPECT_GT(draws[i], draws[i - 1]);
    all.insert(draws.begin(), draws.end());
  }
  // Two threads may draw the same generation; every drawn one is held.
  for (uint32_t g : all) EXPECT_EQ(seeds.Get(g).Generation(), g);
  EXPECT_EQ(seeds.GetOldestGeneration(), 1u);
  EXPECT_EQ(seeds.GetLatestGeneration(), *all.rbegin());
}

}  // namespace
}  // namespace halcyx
