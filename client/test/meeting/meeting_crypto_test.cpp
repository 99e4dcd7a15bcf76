#include "meeting/meeting_crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/read_sections.h"
#include "support/foundation/manual_clock.h"
#include "support/tarnik/independent_crypto.h"
#include "tarnik/cpp/media_package.h"

namespace halcyx {
namespace aesgcm {
namespace {

namespace media = tarnik::encryption::symmetric::aesgcm;
namespace symmetric = tarnik::encryption::symmetric;

using Bytes = std::vector<uint8_t>;

Bytes Key(uint8_t first) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

const Bytes kSender = {0x00, 'A', 0x7F};
const std::string kInfo1 = "123456";
const std::string kInfo2 = "mid==";

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The frame key of kSender under `key` as the exported derivation gives it.
symmetric::SecretKey FrameKeyOf(const Bytes& key, uint32_t key_domain) {
  return CachedDeriveEncryptionKey::deriveEncryptionKey(key, kInfo1, kInfo2, MeetingUserID(kSender),
                                                        key_domain);
}

uint32_t Counter(const Bytes& package, size_t h) {
  return static_cast<uint32_t>(package[h + 1]) << 24 | static_cast<uint32_t>(package[h + 2]) << 16 |
         static_cast<uint32_t>(package[h + 3]) << 8 | package[h + 4];
}

// A crypto on a manual clock with the meeting strings set.
class MediaCryptoTest : public ::testing::Test {
 protected:
  MediaCryptoTest() { SetInfo(&crypto_); }

  static void SetInfo(StandaloneE2EEMeetingCrypto* crypto) {
    crypto->SetMeetingInfo(U(kInfo1), kInfo1.size(), U(kInfo2), kInfo2.size());
  }
  bool Schedule(uint32_t generation, const Bytes& key, uint64_t delay_ms = 0) {
    return crypto_.Schedule(key.data(), key.size(), generation, delay_ms);
  }
  // Seal returns the package of `frame`, or an empty vector when Encrypt
  // answers false (after checking that it left out_len alone).
  Bytes Seal(const Bytes& frame, size_t h = 2, uint32_t key_domain = 0,
             StandaloneE2EEMeetingCrypto* crypto = nullptr) {
    if (crypto == nullptr) crypto = &crypto_;
    Bytes out(frame.size() + 64, 0xEE);
    size_t out_len = 7777;
    if (!crypto->Encrypt(out.data(), &out_len, frame.data(), frame.size(), kSender.data(),
                         kSender.size(), key_domain, h)) {
      EXPECT_EQ(out_len, 7777u);
      return Bytes();
    }
    out.resize(out_len);
    return out;
  }
  // Open decrypts into a buffer filled with 0x5A; false leaves `*frame`
  // with that buffer, so that callers can check it holds no plaintext.
  bool Open(const Bytes& package, Bytes* frame, size_t h = 2, uint32_t key_domain = 0) {
    frame->assign(package.size() + 16, 0x5A);
    size_t out_len = 7777;
    const bool ok = crypto_.Decrypt(frame->data(), &out_len, package.data(), package.size(),
                                    kSender.data(), kSender.size(), key_domain, h);
    if (ok) {
      frame->resize(out_len);
    } else {
      EXPECT_EQ(out_len, 7777u);
    }
    return ok;
  }

  test::ManualClock clock_;
  StandaloneE2EEMeetingCrypto crypto_{encryptKeySchedulerFactory(&clock_)};
};

TEST(StandaloneE2EEMeetingCryptoTest, ANewObjectHasNoKeyAndSealsNothing) {
  StandaloneE2EEMeetingCrypto crypto;
  EXPECT_EQ(crypto.GetEncryptGeneration(), 0u);
  EXPECT_EQ(crypto.GetLatestGeneration(), 0u);

  const unsigned char frame[3] = {1, 2, 3};
  const unsigned char sender[2] = {0, 'A'};
  unsigned char out[64] = {0x5A};
  size_t out_len = 77;
  EXPECT_FALSE(crypto.Encrypt(out, &out_len, frame, sizeof(frame), sender, sizeof(sender), 0, 2));
  EXPECT_FALSE(crypto.Decrypt(out, &out_len, frame, sizeof(frame), sender, sizeof(sender), 0, 2));
  EXPECT_EQ(out_len, 77u);
  EXPECT_EQ(out[0], 0x5A);
}

TEST(StandaloneE2EEMeetingCryptoTest, SetMeetingInfoReplacesBothStrings) {
  StandaloneE2EEMeetingCrypto crypto;
  const unsigned char a[] = {'1', '2', '3'};
  const unsigned char b[] = {'u', 0, 'v'};
  crypto.SetMeetingInfo(a, sizeof(a), b, sizeof(b));
  EXPECT_EQ(crypto.MeetingInfo1(), "123");
  EXPECT_EQ(crypto.MeetingInfo2(), std::string("u\0v", 3));
  crypto.SetMeetingInfo(nullptr, 0, a, 1);
  EXPECT_EQ(crypto.MeetingInfo1(), "");
  EXPECT_EQ(crypto.MeetingInfo2(), "1");
}

TEST_F(MediaCryptoTest, PackagesHaveTheFixedLayoutUnderTheDerivedFrameKey) {
  ASSERT_TRUE(Schedule(256, Key(0x10)));
  const Bytes frame = {'h', 'e', 'l', 'l', 'o'};
  uint32_t expected_counter = 1;
  for (size_t h : {1u, 2u, 4u}) {
    SCOPED_TRACE(h);
    const Bytes package = Seal(frame, h);
    ASSERT_EQ(package.size(), h + 34 + frame.size());
    EXPECT_EQ(Bytes(package.begin(), package.begin() + h), (h == 1   ? Bytes{5}
                                                            : h == 2 ? Bytes{0, 5}
                                                                     : Bytes{0, 0, 0, 5}));
    EXPECT_EQ(package[h], 12);
    // One frame key, one counter, whatever the length field.
    EXPECT_EQ(Counter(package, h), expected_counter++);
    EXPECT_EQ(package[h + 13], 4);
    EXPECT_EQ(Bytes(package.begin() + h + 14, package.begin() + h + 18), (Bytes{0, 0, 1, 0}));

    // The bare package reader opens it under the exported derivation's key.
    Bytes opened;
    media::decrypt_package(h, opened, package, FrameKeyOf(Key(0x10), 0));
    EXPECT_EQ(opened, frame);
    Bytes through_object;
    ASSERT_TRUE(Open(package, &through_object, h));
    EXPECT_EQ(through_object, frame);
  }
}

TEST_F(MediaCryptoTest, KeyDomainsHaveTheirOwnFrameKeyAndCounter) {
  ASSERT_TRUE(Schedule(256, Key(0x10)));
  const Bytes frame = {1, 2, 3};
  const Bytes d0 = Seal(frame, 2, 0);
  const Bytes d1 = Seal(frame, 2, 1);
  EXPECT_EQ(Counter(d0, 2), 1u);
  EXPECT_EQ(Counter(d1, 2), 1u);
  Bytes opened;
  EXPECT_FALSE(Open(d1, &opened, 2, 0));
  ASSERT_TRUE(Open(d1, &opened, 2, 1));
  EXPECT_EQ(opened, frame);
}

TEST_F(MediaCryptoTest, SizesAndLengthLimits) {
  ASSERT_TRUE(Schedule(256, Key(0x10)));
  // A 0-byte frame: 35 bytes with H = 1, length field 0, and it opens to 0
  // bytes.
  const Bytes empty = Seal(Bytes(), 1);
  ASSERT_EQ(empty.size(), 35u);
  EXPECT_EQ(empty[0], 0);
  Bytes opened;
  ASSERT_TRUE(Open(empty, &opened, 1));
  EXPECT_TRUE(opened.empty());

  struct Case {
    size_t h;
    size_t n;
    bool fits;
  } cases[] = {{1, 255, true}, {1, 256, false}, {2, 65535, true}, {2, 65536, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "H=" << c.h << " n=" << c.n);
    const Bytes package = Seal(Bytes(c.n, 0x42), c.h);
    EXPECT_EQ(!package.empty(), c.fits);
    if (c.fits) {
      EXPECT_EQ(package.size(), c.h + 34 + c.n);
    }
  }

  EXPECT_EQ(media::ciphertext_size_estimate_e2ee(4, 1000), 1054u);
  EXPECT_EQ(Seal(Bytes(1000, 1), 4).size(), 1038u);
}

TEST_F(MediaCryptoTest, RefusedPackagesLeaveNoPlaintextBehind) {
  ASSERT_TRUE(Schedule(256, Key(0x10)));
  ASSERT_TRUE(Schedule(257, Key(0x20), 2000));  // pending, key stored
  const Bytes frame(40, 0xC3);
  const size_t h = 2;
  const Bytes good = Seal(frame, h);
  ASSERT_FALSE(good.empty());
  const size_t tag = good.size() - 16;

  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> change;
    size_t h;
  } cases[] = {
      {"trailing byte",
       [](Bytes p) {
         p.push_back(0);
         return p;
       },
       h},
      {"missing byte",
       [](Bytes p) {
         p.pop_back();
         return p;
       },
       h},
      {"additional-data length 3",
       [](Bytes p) {
         p[h + 13] = 3;
         return p;
       },
       h},
      {"length field 3", [](Bytes p) { return p; }, 3},
      {"flipped tag byte",
       [tag](Bytes p) {
         p[tag] ^= 1;
         return p;
       },
       h},
      {"flipped IV byte",
       [](Bytes p) {
         p[h + 12] ^= 0x80;
         return p;
       },
       h},
      // 256 becomes 257: accepted and keyed, but under another frame key
      // and failing the tag.
      {"generation 257",
       [](Bytes p) {
         p[h + 17] ^= 1;
         return p;
       },
       h},
      {"generation 0x01000100",
       [](Bytes p) {
         p[h + 14] ^= 1;
         return p;
       },
       h},
      {"ciphertext byte",
       [](Bytes p) {
         p[h + 20] ^= 1;
         return p;
       },
       h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer;
    EXPECT_FALSE(Open(c.change(good), &buffer, c.h));
    for (uint8_t b : buffer) ASSERT_TRUE(b == 0x5A || b == 0x00) << static_cast<int>(b);
  }
  // H = 3 fails the writer too.
  EXPECT_TRUE(Seal(frame, 3).empty());
  Bytes opened;
  EXPECT_TRUE(Open(good, &opened, h));
}

TEST_F(MediaCryptoTest, TheDecryptWindow) {
  ASSERT_TRUE(Schedule(256, Key(0x10)));
  const Bytes p256 = Seal({1});
  ASSERT_TRUE(Schedule(512, Key(0x30), 2000));
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 256u);
  EXPECT_EQ(crypto_.GetLatestGeneration(), 512u);
  // The pending generation already opens.
  StandaloneE2EEMeetingCrypto peer(encryptKeySchedulerFactory(&clock_));
  SetInfo(&peer);
  ASSERT_TRUE(peer.Schedule(Key(0x30).data(), 32, 512, 0));
  const Bytes p512 = Seal({2}, 2, 0, &peer);
  Bytes opened;
  EXPECT_TRUE(Open(p512, &opened));

  clock_.AdvanceMs(2000);
  EXPECT_EQ(Seal({3}).at(2 + 17), 0x00);  // generation 512: low byte 0
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 512u);
  clock_.AdvanceMs(10000);
  EXPECT_TRUE(Open(p256, &opened));
  clock_.Advance(1);
  // Replaced more than 10 s ago: refused although its key is still stored.
  EXPECT_TRUE(crypto_.HasMeetingKey(256));
  EXPECT_FALSE(Open(p256, &opened));
  EXPECT_TRUE(Open(p512, &opened));
}

TEST_F(MediaCryptoTest, ScheduleRefusalsChangeNoKey) {
  ASSERT_TRUE(Schedule(256, Key(0x10)));
  const Bytes p256 = Seal({1, 1});
  ASSERT_TRUE(Schedule(512, Key(0x30)));

  // Older than the one in use: false, nothing stored, nothing replaced.
  EXPECT_FALSE(Schedule(100, Key(0x40)));
  EXPECT_FALSE(crypto_.HasMeetingKey(100));
  EXPECT_FALSE(Schedule(256, Key(0x50)));
  EXPECT_EQ(crypto_.GetLatestGeneration(), 512u);
  Bytes opened;
  EXPECT_TRUE(Open(p256, &opened));  // still under the first key of 256

  // The same generation again overwrites its key.
  const Bytes old512 = Seal({2});
  ASSERT_TRUE(Schedule(512, Key(0x60)));
  EXPECT_FALSE(Open(old512, &opened));
  const Bytes new512 = Seal({3});
  ASSERT_TRUE(Open(new512, &opened));
  EXPECT_EQ(opened, Bytes{3});
  EXPECT_EQ(Counter(new512, 2), 1u);  // a new frame key, a new counter

  // A null key with a length is refused; a key of another size is stored
  // but seals nothing.
  EXPECT_FALSE(crypto_.Schedule(nullptr, 32, 600, 0));
  ASSERT_TRUE(Schedule(768, Bytes(31, 1)));
  EXPECT_TRUE(Seal({4}).empty());
}

TEST_F(MediaCryptoTest, NewMeetingInformationDropsTheOldFrameKeys) {
  ASSERT_TRUE(Schedule(256, Key(0x10)));
  const Bytes before = Seal({9});
  const std::string other = "654321";
  crypto_.SetMeetingInfo(U(other), other.size(), U(kInfo2), kInfo2.size());
  Bytes opened;
  EXPECT_FALSE(Open(before, &opened));
  SetInfo(&crypto_);
  EXPECT_TRUE(Open(before, &opened));
}

TEST_F(MediaCryptoTest, BadArgumentsAnswerFalse) {
  ASSERT_TRUE(Schedule(256, Key(0x10)));
  unsigned char out[128];
  size_t out_len = 5;
  const unsigned char in[4] = {1, 2, 3, 4};
  EXPECT_FALSE(crypto_.Encrypt(out, &out_len, nullptr, 4, kSender.data(), kSender.size(), 0, 2));
  EXPECT_FALSE(crypto_.Encrypt(out, nullptr, in, 4, kSender.data(), kSender.size(), 0, 2));
  EXPECT_FALSE(crypto_.Encrypt(nullptr, &out_len, in, 4, kSender.data(), kSender.size(), 0, 2));
  EXPECT_FALSE(crypto_.Encrypt(out, &out_len, in, 4, nullptr, 3, 0, 2));
  EXPECT_FALSE(crypto_.Decrypt(out, &out_len, nullptr, 40, kSender.data(), kSender.size(), 0, 2));
  EXPECT_EQ(out_len, 5u);
  // An empty sender is a sender like any other.
  EXPECT_TRUE(crypto_.Encrypt(out, &out_len, in, 4, nullptr, 0, 0, 2));
}

TEST_F(MediaCryptoTest, TwoObjectsSealingUnderOneFrameKeyNeverRepeatAnIV) {
  StandaloneE2EEMeetingCrypto other(encryptKeySchedulerFactory(&clock_));
  SetInfo(&other);
  ASSERT_TRUE(Schedule(256, Key(0x70)));
  ASSERT_TRUE(other.Schedule(Key(0x70).data(), 32, 256, 0));
  std::set<Bytes> ivs;
  std::set<uint32_t> counters;
  for (int i = 0; i < 50; ++i) {
    for (StandaloneE2EEMeetingCrypto* c : {&crypto_, &other}) {
      const Bytes package = Seal({1}, 1, 5, c);
      ivs.insert(Bytes(package.begin() + 2, package.begin() + 14));
      counters.insert(Counter(package, 1));
    }
  }
  EXPECT_EQ(ivs.size(), 100u);
  // One counter for both: 1 to 100.
  EXPECT_EQ(counters.size(), 100u);
  EXPECT_EQ(*counters.rbegin(), 100u);
}

TEST_F(MediaCryptoTest, AnObjectGivesItsFrameKeysBackWhenItGoes) {
  CachedDeriveEncryptionKey& cache = CachedDeriveEncryptionKey::Get();
  const size_t before = cache.Size();
  {
    StandaloneE2EEMeetingCrypto doomed(encryptKeySchedulerFactory(&clock_));
    SetInfo(&doomed);
    ASSERT_TRUE(doomed.Schedule(Key(0x90).data(), 32, 256, 0));
    for (uint32_t domain = 0; domain < 3; ++domain) Seal({1}, 2, domain, &doomed);
    EXPECT_EQ(cache.Size(), before + 3);
  }
  EXPECT_EQ(cache.Size(), before);
}

TEST_F(MediaCryptoTest, ManySendersKeepTheirRowsWhenAnotherGenerationIsRekeyed) {
  // Enough senders to grow the frame-key table several times and give
  // removal long probe runs to close up.
  constexpr int kSenders = 70;
  auto sender = [](int i) {
    return Bytes{static_cast<uint8_t>(i), 'S', static_cast<uint8_t>(i * 7)};
  };
  auto seal = [&](StandaloneE2EEMeetingCrypto* c, int i) {
    const Bytes who = sender(i);
    Bytes out(64);
    size_t len = 0;
    EXPECT_TRUE(c->Encrypt(out.data(), &len, who.data(), who.size(), who.data(), who.size(), 0, 1));
    out.resize(len);
    return out;
  };
  auto open = [&](const Bytes& package, int i) {
    const Bytes who = sender(i);
    Bytes out(64);
    size_t len = 0;
    return crypto_.Decrypt(out.data(), &len, package.data(), package.size(), who.data(), who.size(),
                           0, 1) &&
           Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)) == who;
  };
  ASSERT_TRUE(Schedule(256, Key(0x10)));
  ASSERT_TRUE(Schedule(512, Key(0x30), 2000));
  StandaloneE2EEMeetingCrypto peer(encryptKeySchedulerFactory(&clock_));
  SetInfo(&peer);
  ASSERT_TRUE(peer.Schedule(Key(0x30).data(), 32, 512, 0));
  std::vector<Bytes> from_peer;
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_EQ(Counter(seal(&crypto_, i), 1), 1u);  // a row of 256
    from_peer.push_back(seal(&peer, i));
    EXPECT_TRUE(open(from_peer.back(), i));  // a row of 512
  }
  // 512 gets another key: its rows go, the rows of 256 stay with their
  // counters.
  ASSERT_TRUE(Schedule(512, Key(0x31), 2000));
  for (int i = 0; i < kSenders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Counter(seal(&crypto_, i), 1), 2u);
    EXPECT_FALSE(open(from_peer[static_cast<size_t>(i)], i));
  }
}

TEST(MediaCryptoThreadsTest, DelayedSwitchesNeverTakeAThreadBackAGeneration) {
  // Generations are scheduled with a delay and the clock is moved past it,
  // so the sealing threads make the switches themselves; each thread's
  // frames carry generations that only grow, and each one opens.
  test::ManualClock clock;
  StandaloneE2EEMeetingCrypto crypto(encryptKeySchedulerFactory(&clock));
  crypto.SetMeetingInfo(U(kInfo1), kInfo1.size(), U(kInfo2), kInfo2.size());
  ASSERT_TRUE(crypto.Schedule(Key(1).data(), 32, 256, 0));
  constexpr int kThreads = 4;
  constexpr int kFrames = 2000;
  std::atomic<int> failures{0};
  std::atomic<int> running{kThreads};
  std::thread scheduler([&] {
    uint32_t generation = 257;
    while (running.load() > 0 && generation < 256 + 500) {
      const Bytes key = Key(static_cast<uint8_t>(generation));
      if (!crypto.Schedule(key.data(), key.size(), generation, 1)) ++failures;
      clock.AdvanceMs(1);
      ++generation;
    }
  });
  std::vector<std::thread> sealers;
  for (int t = 0; t < kThreads; ++t) {
    sealers.emplace_back([&, t] {
      const Bytes sender = {static_cast<uint8_t>(t)};
      const Bytes frame(50, static_cast<uint8_t>(t));
      Bytes out(100);
      Bytes back(100);
      uint32_t last = 0;
      for (int i = 0; i < kFrames; ++i) {
        size_t out_len = 0;
        size_t back_len = 0;
        if (!crypto.Encrypt(out.data(), &out_len, frame.data(), frame.size(), sender.data(),
                            sender.size(), 0, 1) ||
            !crypto.Decrypt(back.data(), &back_len, out.data(), out_len, sender.data(),
                            sender.size(), 0, 1)) {
          ++failures;
          continue;
        }
        const uint32_t generation = static_cast<uint32_t>(out[15]) << 24 |
                                    static_cast<uint32_t>(out[16]) << 16 |
                                    static_cast<uint32_t>(out[17]) << 8 | out[18];
        if (generation < last) ++failures;
        last = generation;
      }
      --running;
    });
  }
  for (auto& s : sealers) s.join();
  scheduler.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(MediaCryptoThreadsTest, EveryFrameSealsWhileGenerationsAreScheduled) {
  // The key is stored before the schedule switches, so a sealing thread
  // never meets a generation in use without its key.
  StandaloneE2EEMeetingCrypto crypto;
  crypto.SetMeetingInfo(U(kInfo1), kInfo1.size(), U(kInfo2), kInfo2.size());
  ASSERT_TRUE(crypto.Schedule(Key(1).data(), 32, 256, 0));
  constexpr int kThreads = 4;
  constexpr int kFrames = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread scheduler([&] {
    uint32_t generation = 257;
    while (!stop.load() && generation < 256 + 1000) {
      const Bytes key = Key(static_cast<uint8_t>(generation));
      if (!crypto.Schedule(key.data(), key.size(), generation, 0)) ++failures;
      ++generation;
    }
  });
  std::vector<std::thread> sealers;
  for (int t = 0; t < kThreads; ++t) {
    sealers.emplace_back([&, t] {
      const Bytes sender = {static_cast<uint8_t>(t)};
      const Bytes frame(100, static_cast<uint8_t>(t));
      Bytes out(200);
      Bytes back(200);
      for (int i = 0; i < kFrames; ++i) {
        size_t out_len = 0;
        if (!crypto.Encrypt(out.data(), &out_len, frame.data(), frame.size(), sender.data(),
                            sender.size(), 0, 2)) {
          ++failures;
          continue;
        }
        size_t back_len = 0;
        if (!crypto.Decrypt(back.data(), &back_len, out.data(), out_len, sender.data(),
                            sender.size(), 0, 2) ||
            !std::equal(frame.begin(), frame.end(), back.begin())) {
          ++failures;
        }
      }
    });
  }
  for (auto& s : sealers) s.join();
  stop = true;
  scheduler.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(crypto.GetLatestGeneration(), 256u);
}

TEST(MediaCryptoThreadsTest, FramesRacingRowDropsNeverRepeatAnIVNorReadAFreedTable) {
  // A writer drops the frame-key rows over and over, by storing the same
  // generation's key again and by setting the same meeting strings again,
  // while threads seal and open: some with one sender, whose rows are
  // refilled at once, some with many senders, so that tables are copied and
  // retired all the time; half of them inside a read section of their own,
  // as the engine runs a frame. A second object holds the frame key, so the
  // cache hands the racing object one key and one IV counter throughout:
  // no IV may repeat. A table freed while a frame reads it shows under the
  // sanitizers; a writer waiting for the section it is in would hang.
  const Bytes key = Key(1);
  StandaloneE2EEMeetingCrypto holder;
  holder.SetMeetingInfo(U(kInfo1), kInfo1.size(), U(kInfo2), kInfo2.size());
  ASSERT_TRUE(holder.Schedule(key.data(), key.size(), 256, 0));
  const Bytes frame(40, 0x33);
  Bytes out(100);
  size_t out_len = 0;
  ASSERT_TRUE(holder.Encrypt(out.data(), &out_len, frame.data(), frame.size(), kSender.data(),
                             kSender.size(), 0, 2));

  StandaloneE2EEMeetingCrypto crypto;
  crypto.SetMeetingInfo(U(kInfo1), kInfo1.size(), U(kInfo2), kInfo2.size());
  ASSERT_TRUE(crypto.Schedule(key.data(), key.size(), 256, 0));

  struct Crew {
    bool many_senders;
    bool in_section;
  };
  const std::vector<Crew> crews = {{false, false}, {false, true}, {false, false},
                                   {false, true},  {true, false}, {true, true}};
  constexpr int kFrames = 4000;
  constexpr int kSenders = 48;
  std::atomic<int> failures{0};
  std::atomic<int> running{static_cast<int>(crews.size())};
  std::vector<std::vector<Bytes>> ivs(crews.size());
  std::thread writer([&] {
    for (int round = 0; running.load() > 0; ++round) {
      if (round % 2 == 0) {
        if (!crypto.Schedule(key.data(), key.size(), 256, 0)) ++failures;
      } else {
        crypto.SetMeetingInfo(U(kInfo1), kInfo1.size(), U(kInfo2), kInfo2.size());
      }
    }
  });
  std::vector<std::thread> threads;
  for (size_t c = 0; c < crews.size(); ++c) {
    threads.emplace_back([&, c] {
      const Crew crew = crews[c];
      Bytes sealed(100);
      Bytes back(100);
      for (int i = 0; i < kFrames; ++i) {
        Bytes sender = kSender;
        if (crew.many_senders) sender.push_back(static_cast<uint8_t>(i % kSenders));
        std::optional<ReadSections::Scope> section;
        if (crew.in_section) section.emplace();
        size_t sealed_len = 0;
        size_t back_len = 0;
        if (!crypto.Encrypt(sealed.data(), &sealed_len, frame.data(), frame.size(), sender.data(),
                            sender.size(), 0, 2) ||
            !crypto.Decrypt(back.data(), &back_len, sealed.data(), sealed_len, sender.data(),
                            sender.size(), 0, 2) ||
            back_len != frame.size() || !std::equal(frame.begin(), frame.end(), back.begin())) {
          ++failures;
          continue;
        }
        if (!crew.many_senders) ivs[c].emplace_back(sealed.begin() + 3, sealed.begin() + 15);
      }
      --running;
    });
  }
  for (auto& t : threads) t.join();
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<Bytes> distinct;
  size_t sealed = 0;
  for (const auto& list : ivs) {
    sealed += list.size();
    distinct.insert(list.begin(), list.end());
  }
  EXPECT_EQ(distinct.size(), sealed);
  EXPECT_GT(sealed, 0u);
}

}  // namespace
}  // namespace aesgcm
}  // namespace halcyx
