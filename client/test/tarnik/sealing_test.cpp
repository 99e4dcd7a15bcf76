/*
 * Seals data with the code under test and opens it with plain libsodium, which pins the byte
 * layout of the plain and the bound form independently of the matching open functions. Further
 * tests damage the sealed bytes or change the key, context or associated value and compare the
 * resulting error code. Others replace the random source through test_hooks, either to count draws
 * or to make them fail, and a small guard object puts libcrypto back when the test ends. The last
 * test seals and opens from several threads under one key.
 */
#include "tarnik/cpp/sealing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/random.h"
#include "tarnik/cpp/test_hooks.h"
#include "tarnik/tarnik_test_util.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {
namespace {

using testdata::CodeOf;
using testdata::FromHex;

using Bytes = std::vector<uint8_t>;

// A failed digest is recorded as a test failure but does not stop the caller, which then gets the
// 32 bytes as they stand.
Bytes Sha256(ByteSpan data) {
  Bytes out(32);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr), 1);
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// There is no bounds check: offset + count must not exceed v.size(). The layout tests therefore
// assert the sealed size before they slice.
Bytes Slice(const Bytes& v, size_t offset, size_t count) {
  return Bytes(v.begin() + offset, v.begin() + offset + count);
}

// Opens XChaCha20-Poly1305 with plain libsodium, so the layout is checked by
// something other than the code under test. Returns false when the tag fails.
bool OpenDirectly(const Bytes& key, const Bytes& nonce, const Bytes& tag, const Bytes& ad,
                  Bytes& data) {
  uint8_t empty = 0;  // libsodium wants a pointer even for no bytes
  uint8_t* p = data.empty() ? &empty : data.data();
  // The same pointer is output and ciphertext, so data turns into the plaintext in place. The null
  // argument is libsodium's secret nonce, which this construction does not use. A return of 0
  // means that the tag matched.
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(p, nullptr, p, data.size(), tag.data(),
                                                             ad.data(), ad.size(), nonce.data(),
                                                             key.data()) == 0;
}

// Counts up from start and wraps modulo 256: Pattern(3, 0x30) is 30 31 32, and 1000 bytes run
// through the whole range more than three times.
Bytes Pattern(size_t n, uint8_t start) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

class Sealing : public ::testing::Test {
 protected:
  // Must stay above key_, which is built from it, because members are initialised in the order of
  // declaration. The raw bytes are kept for OpenDirectly, which takes no SecretKey.
  const Bytes key_bytes_ = Pattern(32, 0x00);
  const SecretKey key_ = SecretKey::from_bytes(key_bytes_);
  const SecretKey other_key_ = SecretKey::from_bytes(Pattern(32, 0x01));
  const std::string context_ = "ctx-seal";
  const AssociatedValue associated_ = [] {
    AssociatedValue a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0xA0 + i);
    return a;
  }();
  AssociatedValue OtherAssociated() const {
    AssociatedValue a = associated_;
    // One bit is enough to make a different value: byte 5 goes from A5 to A4.
    a[5] ^= 0x01;
    return a;
  }
  // Builds the associated data that the cipher authenticates. The context enters as a 32-byte
  // digest, so its length cannot move the border between context and value. For the plain form the
  // value is the caller's associated value, for the bound form it is the commitment B.
  Bytes AdFor(const Bytes& value) const { return Cat(Sha256(ByteSpan(context_)), value); }
  // Reads associated_ during construction, so it has to be declared after it.
  const Bytes associated_bytes_ = Bytes(associated_.begin(), associated_.end());
};

// draft-irtf-cfrg-xchacha-03 appendix A.3.1: AEAD_XChaCha20_Poly1305.
TEST(XChaCha20Poly1305, LowLevelMatchesKnownAnswer) {
  const Bytes key = Pattern(32, 0x80);
  const Bytes nonce = Pattern(24, 0x40);
  const Bytes ad = FromHex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const Bytes plaintext(text.begin(), text.end());
  const Bytes ciphertext = FromHex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
      "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
      "383565d3fff921f9664c97637da9768812f615c68b13b52e");
  const Bytes tag = FromHex("c0875924c1c7987947deafd8780acf49");

  Bytes data = plaintext;
  // Encryption overwrites data with ciphertext of the same length and hands the tag back
  // separately. The decryption below starts from this same buffer, so it undoes exactly the bytes
  // just compared.
  const auto got_tag = lowlevel::xchacha20poly1305_encrypt_in_place(data, ad, key, nonce);
  EXPECT_EQ(data, ciphertext);
  EXPECT_EQ(Bytes(got_tag.begin(), got_tag.end()), tag);

  lowlevel::xchacha20poly1305_decrypt_in_place(data, ad, key, nonce, tag);
  EXPECT_EQ(data, plaintext);

  // A wrong tag fails and leaves no plaintext behind.
  data = ciphertext;
  Bytes bad_tag = tag;
  bad_tag[0] ^= 0x01;
  EXPECT_EQ(
      CodeOf([&] { lowlevel::xchacha20poly1305_decrypt_in_place(data, ad, key, nonce, bad_tag); }),
      6);
  EXPECT_EQ(data, Bytes(data.size(), 0));
}

// Each case gets one length wrong and keeps the others right, so code 31 can be traced to that one
// argument.
TEST(XChaCha20Poly1305, LowLevelRefusesKeysNoncesAndTagsOfOtherLengths) {
  Bytes data(10);
  const Bytes key = Pattern(32, 0), nonce = Pattern(24, 0), tag(16);
  struct Case {
    const char* name;
    Bytes key, nonce, tag;
  } cases[] = {
      {"31-byte key", Pattern(31, 0), nonce, tag},
      {"33-byte key", Pattern(33, 0), nonce, tag},
      {"12-byte nonce", key, Pattern(12, 0), tag},
      {"15-byte tag", key, nonce, Bytes(15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] {
                lowlevel::xchacha20poly1305_decrypt_in_place(data, {}, c.key, c.nonce, c.tag);
              }),
              31);
    // Encryption takes no tag. The 15-byte tag case has a valid key and nonce, so encryption would
    // have nothing to refuse there.
    if (c.tag.size() == 16) {
      EXPECT_EQ(
          CodeOf([&] { lowlevel::xchacha20poly1305_encrypt_in_place(data, {}, c.key, c.nonce); }),
          31);
    }
  }
}

// Opening with libsodium first matters because a mistake shared by encrypt and decrypt would
// cancel out in a round trip. The fixed cost is 16 bytes of tag and 24 of nonce, so an empty
// plaintext seals to 40 bytes.
TEST_F(Sealing, PlainFormIsTagNonceCiphertext) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{32}, size_t{1000}}) {
    SCOPED_TRACE(n);
    const Bytes plaintext = Pattern(n, 0x30);
    const Bytes sealed = encrypt(key_, context_, associated_, plaintext);
    ASSERT_EQ(sealed.size(), n + 40);

    // Tag at 0, nonce at 16, ciphertext at 40; associated data is
    // SHA-256(context) followed by the associated value.
    Bytes data = Slice(sealed, 40, n);
    ASSERT_TRUE(OpenDirectly(key_bytes_, Slice(sealed, 16, 24), Slice(sealed, 0, 16),
                             AdFor(associated_bytes_), data));
    EXPECT_EQ(data, plaintext);
    EXPECT_EQ(decrypt(key_, context_, associated_, sealed), plaintext);
  }
}

// The fixed cost is 32 (R) + 16 (tag) + 24 (nonce) + 32 (B) = 104 bytes. For n = 1 the ciphertext
// takes bytes 0 to 32, the tag starts at 33, the nonce at 49 and B at 73, which gives 105 bytes in
// all.
TEST_F(Sealing, BoundFormIsCiphertextTagNonceCommitment) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{32}, size_t{1000}}) {
    SCOPED_TRACE(n);
    const Bytes plaintext = Pattern(n, 0x30);
    const Bytes sealed = encrypt_with_bound_key(key_, context_, associated_, plaintext);
    ASSERT_EQ(sealed.size(), n + 104);

    // Ciphertext of plaintext || R (n + 32), tag, nonce, then B, which is
    // also the associated value of the seal.
    const Bytes b = Slice(sealed, n + 72, 32);
    Bytes data = Slice(sealed, 0, n + 32);
    ASSERT_TRUE(OpenDirectly(key_bytes_, Slice(sealed, n + 48, 24), Slice(sealed, n + 32, 16),
                             AdFor(b), data));
    EXPECT_EQ(Slice(data, 0, n), plaintext);

    // B = HMAC-SHA256(key R, associated value || SHA-256(plaintext)).
    const Bytes r = Slice(data, n, 32);
    // The caller's associated value enters the seal through this message, while the cipher itself
    // authenticates B. R and the plaintext are both needed to recompute B, so the commitment can
    // be checked only after decryption.
    const Bytes message = Cat(associated_bytes_, Sha256(plaintext));
    Bytes expected_b(32);
    unsigned int size = 0;
    ASSERT_NE(HMAC(EVP_sha256(), r.data(), static_cast<int>(r.size()), message.data(),
                   message.size(), expected_b.data(), &size),
              nullptr);
    EXPECT_EQ(b, expected_b);
    EXPECT_EQ(decrypt_with_bound_key(key_, context_, associated_, sealed), plaintext);
  }
}

TEST_F(Sealing, EverySealIsFreshAndOpens) {
  const Bytes plaintext = Pattern(20, 0x30);
  const Bytes a = encrypt(key_, context_, associated_, plaintext);
  const Bytes b = encrypt(key_, context_, associated_, plaintext);
  EXPECT_NE(Slice(a, 16, 24), Slice(b, 16, 24));  // nonces
  EXPECT_EQ(decrypt(key_, context_, associated_, a), plaintext);
  EXPECT_EQ(decrypt(key_, context_, associated_, b), plaintext);

  // B depends on R, the associated value and the plaintext. The last two are equal in both seals,
  // so different commitments at offset 20 + 72 = 92 can come only from different R.
  const Bytes c = encrypt_with_bound_key(key_, context_, associated_, plaintext);
  const Bytes d = encrypt_with_bound_key(key_, context_, associated_, plaintext);
  EXPECT_NE(Slice(c, 20 + 72, 32), Slice(d, 20 + 72, 32));  // commitments, from fresh R
  EXPECT_EQ(decrypt_with_bound_key(key_, context_, associated_, c), plaintext);
  EXPECT_EQ(decrypt_with_bound_key(key_, context_, associated_, d), plaintext);
}

// Counts the random source's calls while it fills from libcrypto.
std::atomic<int> g_draws{0};
// Passes on the result of RAND_bytes, so the nonces stay random and a failure keeps its meaning
// for the caller.
int CountingGenerator(unsigned char* buffer, int n) {
  g_draws.fetch_add(1);
  return RAND_bytes(buffer, n);
}

TEST_F(Sealing, ASealRunSealsAsEncryptDoesAndDrawsNoncesInBatches) {
  // The destructor also runs when an ASSERT returns from the test early. A reset on the last line
  // would be skipped then, and later tests would draw from the replaced generator.
  struct Restore {
    ~Restore() { test_hooks::set_generator(nullptr); }
  } restore;
  test_hooks::set_generator(CountingGenerator);
  // 150 seals: after the first draw of `expected` nonces, 64 at a time.
  const struct {
    size_t expected;
    int draws;
  } cases[] = {{0, 4}, {3, 4}, {64, 3}, {1000, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Reset before the run is built, so that a draw made by the constructor would be counted as
    // well.
    g_draws = 0;
    SealRun run(context_, c.expected);
    std::set<Bytes> nonces;
    for (size_t i = 0; i < 150; ++i) {
      // Lengths go from 0 to 40 and start over, so one run seals empty and non-empty plaintexts in
      // turn.
      const Bytes plaintext = Pattern(i % 41, static_cast<uint8_t>(i));
      const Bytes sealed = run.encrypt(key_, associated_, plaintext);
      ASSERT_EQ(sealed.size(), plaintext.size() + 40);
      Bytes data = Slice(sealed, 40, plaintext.size());
      ASSERT_TRUE(OpenDirectly(key_bytes_, Slice(sealed, 16, 24), Slice(sealed, 0, 16),
                               AdFor(associated_bytes_), data));
      EXPECT_EQ(data, plaintext);
      EXPECT_EQ(decrypt(key_, context_, associated_, sealed), plaintext);
      nonces.insert(Slice(sealed, 16, 24));
    }
    // A set drops duplicates, so 150 entries prove that no nonce was used twice, neither within a
    // batch nor across the change to the next one.
    EXPECT_EQ(nonces.size(), 150u);
    EXPECT_EQ(g_draws.load(), c.draws);
  }
}

TEST_F(Sealing, ASealRunReportsAFailingRandomSourceAndGoesOnAfterIt) {
  struct Restore {
    ~Restore() { test_hooks::set_generator(nullptr); }
  } restore;
  SealRun run(context_, 2);
  // The failing source goes in after the run is built, and the first seal still reports 22. This
  // shows that the nonces are drawn on the first encrypt and not in the constructor.
  test_hooks::set_generator([](unsigned char*, int) { return 0; });
  EXPECT_EQ(CodeOf([&] { run.encrypt(key_, associated_, Pattern(4, 0)); }), 22);
  test_hooks::set_generator(nullptr);
  const Bytes a = run.encrypt(key_, associated_, Pattern(4, 0));
  const Bytes b = run.encrypt(key_, associated_, Pattern(4, 0));
  // The failed draw must not count as a filled batch. If the run went on with nonces that were
  // never drawn, these two could be equal.
  EXPECT_NE(Slice(a, 16, 24), Slice(b, 16, 24));
  EXPECT_EQ(decrypt(key_, context_, associated_, b), Pattern(4, 0));
}

// One opening attempt: the sealed bytes and what is handed to the opener.
struct OpenCase {
  std::string name;
  Bytes sealed;
  bool other_key;
  std::string context;
  bool other_associated;
  // What CodeOf should give: 0 when opening succeeds, 6 when the tag does not match, 19 when the
  // input is too short for the form's fixed parts, and 20 when the tag matches but the commitment
  // does not.
  int32_t code;
};

TEST_F(Sealing, PlainOpenRefusesDamageAndWrongInputs) {
  const Bytes sealed = encrypt(key_, context_, associated_, Pattern(20, 0x30));
  auto flipped = [&](size_t i) {
    Bytes s = sealed;
    s[i] ^= 0x01;
    return s;
  };
  // The 20-byte plaintext seals to 60 bytes, with the tag at 0, the nonce at 16 and the ciphertext
  // at 40. Inputs of 59 and 61 bytes still have room for tag and nonce, so they pass the length
  // check and fail on the tag with 6. At 39 bytes the fixed parts no longer fit, which gives 19
  // before any decryption.
  const OpenCase cases[] = {
      {"as sealed", sealed, false, context_, false, 0},
      {"tag byte flipped", flipped(0), false, context_, false, 6},
      {"nonce byte flipped", flipped(16), false, context_, false, 6},
      {"ciphertext byte flipped", flipped(40), false, context_, false, 6},
      {"last byte flipped", flipped(sealed.size() - 1), false, context_, false, 6},
      {"wrong key", sealed, true, context_, false, 6},
      {"other context", sealed, false, "ctx-sea", false, 6},
      {"other associated value", sealed, false, context_, true, 6},
      {"one byte short", Slice(sealed, 0, sealed.size() - 1), false, context_, false, 6},
      {"one byte long", Cat(sealed, {0}), false, context_, false, 6},
      {"39 bytes", Slice(sealed, 0, 39), false, context_, false, 19},
      {"empty", {}, false, context_, false, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AssociatedValue associated = c.other_associated ? OtherAssociated() : associated_;
    EXPECT_EQ(
        CodeOf([&] { decrypt(c.other_key ? other_key_ : key_, c.context, associated, c.sealed); }),
        c.code);
  }
}

TEST_F(Sealing, BoundOpenRefusesDamageAndWrongInputs) {
  const size_t n = 20;
  const Bytes sealed = encrypt_with_bound_key(key_, context_, associated_, Pattern(n, 0x30));
  auto flipped = [&](size_t i) {
    Bytes s = sealed;
    s[i] ^= 0x01;
    return s;
  };
  // The commitment of another seal of the same plaintext, put in place of B.
  Bytes swapped = sealed;
  const Bytes other = encrypt_with_bound_key(key_, context_, associated_, Pattern(n, 0x30));
  std::copy(other.end() - 32, other.end(), swapped.end() - 32);

  // A changed or swapped B gives 6 and not 20, because B is also the associated data of the cipher
  // and the tag fails first. Code 20 needs an intact seal with another associated value: the tag
  // matches, then the recomputed commitment differs. The shortest input with room for all fixed
  // parts is 104 bytes, so 103 gives 19.
  const OpenCase cases[] = {
      {"as sealed", sealed, false, context_, false, 0},
      {"ciphertext byte flipped", flipped(0), false, context_, false, 6},
      {"sealed R byte flipped", flipped(n), false, context_, false, 6},
      {"tag byte flipped", flipped(n + 32), false, context_, false, 6},
      {"nonce byte flipped", flipped(n + 48), false, context_, false, 6},
      {"commitment byte flipped", flipped(n + 72), false, context_, false, 6},
      {"commitment swapped", swapped, false, context_, false, 6},
      {"wrong key", sealed, true, context_, false, 6},
      {"other context", sealed, false, "ctx-seal ", false, 6},
      // The associated value enters only through the commitment.
      {"other associated value", sealed, false, context_, true, 20},
      {"one byte short", Slice(sealed, 0, sealed.size() - 1), false, context_, false, 6},
      {"one byte long", Cat(sealed, {0}), false, context_, false, 6},
      {"103 bytes", Slice(sealed, 0, 103), false, context_, false, 19},
      {"empty", {}, false, context_, false, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AssociatedValue associated = c.other_associated ? OtherAssociated() : associated_;
    EXPECT_EQ(CodeOf([&] {
                decrypt_with_bound_key(c.other_key ? other_key_ : key_, c.context, associated,
                                       c.sealed);
              }),
              c.code);
  }
}

TEST_F(Sealing, PlainAndBoundFormsDoNotOpenAsEachOther) {
  struct Case {
    size_t n;
    int32_t plain_as_bound;
  } cases[] = {
      {10, 19},  // 50 bytes: too short for the bound form
      {100, 6},  // long enough, but the layout differs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const Bytes plaintext = Pattern(c.n, 0x30);
    const Bytes plain = encrypt(key_, context_, associated_, plaintext);
    const Bytes bound = encrypt_with_bound_key(key_, context_, associated_, plaintext);
    EXPECT_EQ(CodeOf([&] { decrypt_with_bound_key(key_, context_, associated_, plain); }),
              c.plain_as_bound);
    // The bound forms here are 114 and 204 bytes, well over the 40 that the plain form needs, so
    // the length check lets both through and the tag has to refuse them.
    EXPECT_EQ(CodeOf([&] { decrypt(key_, context_, associated_, bound); }), 6);
  }
}

TEST_F(Sealing, InPlaceFormsRefuseArgumentsOfOtherLengths) {
  Bytes data = Pattern(8, 0);
  // All zeros will do, since a wrong length is refused whatever the bytes are.
  const Bytes header(40), key(32), value(32);
  struct Case {
    const char* name;
    Bytes associated, key, header;
  } cases[] = {
      {"31-byte associated value", Bytes(31), key, header},
      {"33-byte associated value", Bytes(33), key, header},
      {"31-byte key", value, Bytes(31), header},
      {"39-byte header", value, key, Bytes(39)},
      {"41-byte header", value, key, Bytes(41)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        CodeOf([&] { tarnik_decrypt_in_place(data, c.associated, context_, c.key, c.header); }),
        31);
  }
  EXPECT_EQ(CodeOf([&] { tarnik_encrypt_in_place(data, associated_, context_, Bytes(31)); }), 31);
  // The length checks come before any work on the buffer, so a refused call leaves it as it was.
  // The low-level decryption differs on a wrong tag, where it zeroes the buffer.
  EXPECT_EQ(data, Pattern(8, 0));
}

TEST_F(Sealing, RandomSourceFailureIsReported) {
  struct Restore {
    ~Restore() { test_hooks::set_generator(nullptr); }
  } restore;
  // Reports failure and leaves the buffer alone, so a seal that ignored the result would go on
  // with bytes that were never drawn.
  test_hooks::set_generator([](unsigned char*, int) { return 0; });
  EXPECT_EQ(CodeOf([&] { encrypt(key_, context_, associated_, Pattern(4, 0)); }), 22);
  EXPECT_EQ(CodeOf([&] { encrypt_with_bound_key(key_, context_, associated_, Pattern(4, 0)); }),
            22);
}

// Sealing keeps no state between calls: threads that seal and open under one
// key at the same time need no coordination.
TEST(SealingThreads, ConcurrentSealAndOpenWithOneKey) {
  const SecretKey key = SecretKey::from_bytes(Pattern(32, 0x10));
  const AssociatedValue associated{};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running. The
    // other locals can be captured by reference, since the threads are joined before those go out
    // of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const Bytes plaintext = Pattern(static_cast<size_t>(i), static_cast<uint8_t>(t));
        try {
          const Bytes plain = encrypt(key, "threads", associated, plaintext);
          const Bytes bound = encrypt_with_bound_key(key, "threads", associated, plaintext);
          if (decrypt(key, "threads", associated, plain) != plaintext ||
              decrypt_with_bound_key(key, "threads", associated, bound) != plaintext) {
            ++failures;
          }
        } catch (const CryptoException&) {
          // An exception that leaves a thread's function ends the whole program through
          // std::terminate, so it is counted here and reported after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
