/*
 * Tests a store that keeps one Curve25519 shared secret per meeting participant, by comparing what
 * it returns with a Diffie-Hellman exchange done directly on the key pairs. The tests pass a
 * participant, an own key pair and a peer public key to Shared, then read the growth of Exchanges
 * to tell a kept answer (0) from a fresh computation (1). Size bounds the number of entries, while
 * Forget and ForgetAll remove them between lookups. The last test runs lookups and removals on
 * several threads and checks the counters only after joining them.
 */
#include "meeting/seed_box_exchanges.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hex.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

namespace asymmetric = tarnik::encryption::asymmetric;
namespace symmetric = tarnik::encryption::symmetric;

// Builds equal participants from equal arguments, so separate calls can name the same entry; the
// device id follows from the name, as in "bob-device".
MeetingParticipant Peer(const std::string& name, uint64_t uqid) {
  MeetingParticipant p;
  p.u = MeetingUserID(std::vector<uint8_t>(name.begin(), name.end()));
  p.uqid = uqid;
  p.hwid = name + "-device";
  return p;
}

// GoogleTest constructs a new fixture for each test, so every test starts with its own key pairs
// and store, and counts do not carry over.
class SeedBoxExchangesTest : public ::testing::Test {
 protected:
  const Curve25519KeyPair own_ = Curve25519KeyPair::KeyGen();
  const Curve25519KeyPair bob_ = Curve25519KeyPair::KeyGen();
  const Curve25519KeyPair carol_ = Curve25519KeyPair::KeyGen();
  const MeetingParticipant bob_p_ = Peer("bob", 1);
  const MeetingParticipant carol_p_ = Peer("carol", 2);
  SeedBoxExchanges exchanges_;
};

// The kept secret is the plain exchange's, from either end, and a second
// call answers from the entry.
TEST_F(SeedBoxExchangesTest, TheKeptSecretIsThePlainExchange) {
  const symmetric::SecretKey plain = own_.DiffieHellmanExchange(bob_.PublicKey());
  EXPECT_TRUE(exchanges_.Shared(bob_p_, own_, bob_.PublicKey()) == plain);
  EXPECT_TRUE(exchanges_.Shared(bob_p_, own_, bob_.PublicKey()) == plain);
  EXPECT_EQ(exchanges_.Exchanges(), 1u);

  // A second store plays bob's side: his pair with the own public key must give the same secret,
  // whatever name and uqid the peer is filed under.
  SeedBoxExchanges at_bob;
  EXPECT_TRUE(at_bob.Shared(Peer("leader", 9), bob_, own_.PublicKey()) == plain);
}

// What each event does to bob's entry, seen through the exchanges the next
// lookup makes; carol's entry stays throughout, and no peer ever holds more
// than one entry.
TEST_F(SeedBoxExchangesTest, AnEntryGoesWithItsPeerItsKeysOrTheMeeting) {
  const Curve25519KeyPair bob_again = Curve25519KeyPair::KeyGen();
  const Curve25519KeyPair own_again = Curve25519KeyPair::KeyGen();
  struct Case {
    const char* name;
    // Runs between the priming lookups and the measured one. It is empty where the change of keys
    // in the measured lookup is itself the event.
    std::function<void()> event;
    // The keys of bob's lookup after the event; the one before is made
    // with the own pair and bob's first key.
    const Curve25519KeyPair* own;
    const Curve25519KeyPair* peer;
    uint64_t exchanges;
  };
  const std::vector<Case> cases = {
      {"nothing happens", [] {}, &own_, &bob_, 0},
      {"another peer leaves", [&] { exchanges_.Forget(Peer("dave", 4)); }, &own_, &bob_, 0},
      {"bob leaves", [&] { exchanges_.Forget(bob_p_); }, &own_, &bob_, 1},
      {"bob brings a new pack", [] {}, &own_, &bob_again, 1},
      {"the own pair changes", [] {}, &own_again, &bob_, 1},
      {"the meeting is left", [&] { exchanges_.ForgetAll(); }, &own_, &bob_, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts bob's entry back under the first keys, since the previous case may have left it under
    // others. Any exchange this costs falls before the counter is read, so cases do not affect
    // each other.
    exchanges_.Shared(bob_p_, own_, bob_.PublicKey());
    exchanges_.Shared(carol_p_, own_, carol_.PublicKey());
    c.event();
    const uint64_t before = exchanges_.Exchanges();
    EXPECT_TRUE(exchanges_.Shared(bob_p_, *c.own, c.peer->PublicKey()) ==
                c.own->DiffieHellmanExchange(c.peer->PublicKey()));
    EXPECT_EQ(exchanges_.Exchanges() - before, c.exchanges);
    // Bob and carol make two; a lookup with new keys must replace bob's entry, as adding one would
    // give three.
    EXPECT_LE(exchanges_.Size(), 2u);
  }
  exchanges_.ForgetAll();
  EXPECT_EQ(exchanges_.Size(), 0u);
}

// A low-order peer key fails as the plain exchange fails, every time, and
// leaves nothing behind; the peer's earlier entry stays.
TEST_F(SeedBoxExchangesTest, ALowOrderKeyFailsAndIsNotKept) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"zero", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"one", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"order eight", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"},
  };
  exchanges_.Shared(bob_p_, own_, bob_.PublicKey());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = types_test::Unhex(c.hex);
    const asymmetric::PublicKey bad = asymmetric::PublicKey::from_raw(
        tarnik::ByteSpan(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    int plain_code = 0;
    try {
      own_.DiffieHellmanExchange(bad);
    } catch (const tarnik::CryptoException& e) {
      plain_code = e.code();
    }
    // The direct exchange sets the reference code first, so the store is held to the same error
    // and not merely to some exception.
    ASSERT_EQ(plain_code, static_cast<int>(tarnik::TarnikError::X25519_FAILED));
    // The second attempt shows that a failure is not remembered: it must raise the counter by 1
    // again, as a failed exchange counts too.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const uint64_t before = exchanges_.Exchanges();
      try {
        exchanges_.Shared(bob_p_, own_, bad);
        ADD_FAILURE() << "a low-order key was exchanged";
      } catch (const tarnik::CryptoException& e) {
        EXPECT_EQ(e.code(), plain_code);
      }
      EXPECT_EQ(exchanges_.Exchanges() - before, 1u);
    }
  }
  // Six failed lookups under bob's name, three keys twice each, must neither remove nor overwrite
  // his entry; the lookup below confirms it still answers for the good key.
  EXPECT_EQ(exchanges_.Size(), 1u);
  const uint64_t before = exchanges_.Exchanges();
  exchanges_.Shared(bob_p_, own_, bob_.PublicKey());
  EXPECT_EQ(exchanges_.Exchanges(), before);
}

TEST_F(SeedBoxExchangesTest, PrintsNoSecret) {
  const symmetric::SecretKey shared = exchanges_.Shared(bob_p_, own_, bob_.PublicKey());
  std::ostringstream out;
  out << exchanges_;
  EXPECT_EQ(out.str(), "SeedBoxExchanges(entries=1, secrets=redacted)");
  const std::string raw(reinterpret_cast<const char*>(shared.data()), shared.size());
  // EXPECT_EQ does not stop the test, so if the text ever changes this still reports whether the
  // secret's hex form is in it.
  EXPECT_EQ(out.str().find(hexEncode(raw)), std::string::npos);
}

// Lookups of several peers from several threads, racing removals, always
// get the plain exchange's secret, and the entries stay one per peer.
TEST(SeedBoxExchangesThreadsTest, RacingLookupsAndRemovalsAgreeWithThePlainExchange) {
  const Curve25519KeyPair own = Curve25519KeyPair::KeyGen();
  constexpr size_t kPeers = 4;
  std::vector<Curve25519KeyPair> peers;
  std::vector<symmetric::SecretKey> plain;
  for (size_t i = 0; i < kPeers; ++i) {
    peers.push_back(Curve25519KeyPair::KeyGen());
    plain.push_back(own.DiffieHellmanExchange(peers.back().PublicKey()));
  }
  SeedBoxExchanges exchanges;
  std::vector<std::thread> threads;
  // Each lookup thread writes only its own element, so no lock is needed; the joins make the
  // counts visible to the main thread.
  std::vector<int> wrong(kPeers + 1, 0);
  for (size_t t = 0; t < kPeers; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Threads start on different peers and step together: round 0 gives 0, 1, 2, 3 and round 1
        // gives 1, 2, 3, 0. Over 200 rounds each thread looks up each peer 50 times.
        const size_t i = (t + static_cast<size_t>(round)) % kPeers;
        if (!(exchanges.Shared(Peer("p" + std::to_string(i), i), own, peers[i].PublicKey()) ==
              plain[i])) {
          ++wrong[t];
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 200; ++round) {
      const size_t i = static_cast<size_t>(round) % kPeers;
      exchanges.Forget(Peer("p" + std::to_string(i), i));
      // Clears the whole store in rounds 0, 50, 100 and 150, on top of the single removals.
      if (round % 50 == 0) exchanges.ForgetAll();
    }
  });
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < kPeers; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_LE(exchanges.Size(), kPeers);
  // Refills whatever the removals took last, so that the counter read next covers all four peers
  // and the second pass must add nothing.
  for (size_t i = 0; i < kPeers; ++i) {
    EXPECT_TRUE(exchanges.Shared(Peer("p" + std::to_string(i), i), own, peers[i].PublicKey()) ==
                plain[i]);
  }
  const uint64_t settled = exchanges.Exchanges();
  for (size_t i = 0; i < kPeers; ++i) {
    exchanges.Shared(Peer("p" + std::to_string(i), i), own, peers[i].PublicKey());
  }
  EXPECT_EQ(exchanges.Exchanges(), settled);
}

}  // namespace
}  // namespace halcyx
