/*
 * Runs the Ed25519 signing code against published vectors, plain libsodium and tables of damaged
 * input, and checks how tagged keys of six kinds are parsed, printed and compared. Most tests
 * start from PairOfSeed, which turns a fixed seed into a repeatable key pair, then sign and
 * verify. Failures come out as exceptions, which CodeOf turns into a number, with 0 for success: 8
 * is a signature that does not match, 19 a wrong signature length, 22 a failed random source, 23 a
 * wrong version byte, 24 a wrong type byte and 31 a wrong key length. Where two things are wrong
 * at once, the expected code pins which check runs first.
 */
#include "tarnik/cpp/signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/p256.h"
#include "tarnik/cpp/test_hooks.h"
#include "tarnik/tarnik_test_util.h"

namespace halcyx {
namespace tarnik {
namespace {

using testdata::CodeOf;
using testdata::Fixed;
using testdata::FromHex;
using testdata::Sha256;

using encryption::symmetric::SecretKey;
using signing::DetachedSig;
using signing::KeyPair;
using signing::PrivateKey;
using signing::PublicKey;

// RFC 8032 section 7.1, TEST 1 to TEST 3: secret key (the seed), public key,
// message, signature.
struct Rfc8032Case {
  const char* name;
  const char* seed;
  const char* public_key;
  // Hex like the other fields, so "72" is the single byte 0x72 and "" is a message of no bytes.
  const char* message;
  const char* signature;
};
// Each signature is 128 hex digits over two adjacent literals that the language joins. The first
// holds 87 digits, so the break falls inside a byte: in TEST 1 the 7 that ends one line and the 0
// that starts the next form 0x70. Nothing may come between the two.
const Rfc8032Case kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e397"
     "01cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f361"
     "3d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76"
     "0984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Gives the same pair for the same seed, so tests can call it again instead of sharing a pair. A
// seed that is not 32 bytes long is reported as a test failure by Fixed.
KeyPair PairOfSeed(const char* seed_hex) {
  return signing::generate_keypair_from_seed(SecretKey(Fixed<32>(seed_hex)));
}

// Walks the three vectors through the low-level calls. These sign the message itself, with no
// context label mixed in, which is why the result can be compared with the RFC directly.
TEST(Ed25519, SeededPairsAndPlainSignaturesMatchRfc8032) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.name);
    const KeyPair pair = PairOfSeed(c.seed);
    // Tagged forms: 01 02 seed public (66 bytes), 01 01 public (34 bytes).
    EXPECT_EQ(pair.public_key.bytes().to_vector(), FromHex(std::string("0101") + c.public_key));
    EXPECT_EQ(pair.private_key.bytes().to_vector(),
              FromHex(std::string("0102") + c.seed + c.public_key));

    // An empty message gives an empty vector here, so TEST 1 also covers signing nothing.
    const auto message = FromHex(c.message);
    DetachedSig sig{};
    signing::lowlevel::sign_detached(pair.private_key, message, MutableByteSpan(sig));
    EXPECT_EQ(std::vector<uint8_t>(sig.begin(), sig.end()), FromHex(c.signature));
    // verify_detached has no result to test: it returns normally for a good signature and throws
    // for a bad one.
    EXPECT_EQ(CodeOf([&] { signing::lowlevel::verify_detached(pair.public_key, message, sig); }),
              0);
    // One changed bit in the last byte is enough to turn the 0 above into 8.
    sig[63] ^= 0x01;
    EXPECT_EQ(CodeOf([&] { signing::lowlevel::verify_detached(pair.public_key, message, sig); }),
              8);
  }
}

// The same seed must give equal pairs and two seeds different ones, while two unseeded calls must
// not repeat each other.
TEST(Ed25519, SeededGenerationIsDeterministicAndRandomIsFresh) {
  EXPECT_EQ(PairOfSeed(kRfc8032[0].seed), PairOfSeed(kRfc8032[0].seed));
  EXPECT_NE(PairOfSeed(kRfc8032[0].seed), PairOfSeed(kRfc8032[1].seed));

  const KeyPair a = signing::generate_keypair();
  const KeyPair b = signing::generate_keypair();
  EXPECT_NE(a, b);
  // Random pairs must carry the same tags as seeded ones: version 1, then type 2 for the secret
  // key and type 1 for the public key.
  for (const KeyPair* pair : {&a, &b}) {
    EXPECT_EQ(pair->private_key.data()[0], 1);
    EXPECT_EQ(pair->private_key.data()[1], 2);
    EXPECT_EQ(pair->public_key.data()[0], 1);
    EXPECT_EQ(pair->public_key.data()[1], 1);
    // The secret key carries its public key in its last 32 bytes.
    EXPECT_EQ(pair->private_key.raw().subspan(32).to_vector(), pair->public_key.raw().to_vector());
  }
  // The contents of the hash do not matter here; signing and verifying just have to agree on it.
  const Hash32 hash{};
  EXPECT_EQ(CodeOf([&] {
              signing::verify_hash(a.public_key, "ctx", hash, signing::sign_hash(a, "ctx", hash));
            }),
            0);
}

// The one random source of the library feeds Ed25519 keys too: a pair made
// "at random" is the pair of 32 bytes from random_bytes.
TEST(Ed25519, RandomPairsTakeTheirSeedFromRandomBytes) {
  // Puts the default generator back when the test ends, even if an exception leaves it early.
  // Otherwise later tests in the same process would draw their keys from the fake source.
  struct Restore {
    ~Restore() { test_hooks::set_generator(nullptr); }
  } restore;
  // Fills the buffer with a counting pattern: index 0 gives 0x40 and index 31 gives 0x5f, which
  // are the first and last bytes of the seed expected below. Returning 1 reports success.
  test_hooks::set_generator([](unsigned char* buffer, int length) {
    for (int i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(0x40 + i);
    return 1;
  });
  EXPECT_EQ(signing::generate_keypair(),
            PairOfSeed("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"));
  // A generator that returns 0 has failed, and no key may be made from the buffer it left
  // unfilled.
  test_hooks::set_generator([](unsigned char*, int) { return 0; });
  EXPECT_EQ(CodeOf([] { signing::generate_keypair(); }), 22);
}

// A fixture with a fixed key (RFC 8032 TEST 1) and one labelled signature.
class LabelledSignature : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and sig_ is computed from pair_ and
  // hash_, so it has to stay last.
  const KeyPair pair_ = PairOfSeed(kRfc8032[0].seed);
  const Hash32 hash_ =
      Fixed<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const DetachedSig sig_ = signing::sign_hash(pair_, "A", hash_);
};

// Rebuilds the signed message M by hand as 64 bytes: SHA-256 of the label "A" in bytes 0 to 31 and
// the hash in bytes 32 to 63. Changing this layout would make signatures that already exist fail
// to verify.
TEST_F(LabelledSignature, SignsSha256OfTheContextFollowedByTheHash) {
  std::vector<uint8_t> m(32 + 32);
  const Hash32 label = Sha256({'A'});
  std::copy(label.begin(), label.end(), m.begin());
  std::copy(hash_.begin(), hash_.end(), m.begin() + 32);

  // Ed25519 is deterministic, so plain libsodium over M must give the same bytes.
  DetachedSig expected{};
  // libsodium expects the bare 64-byte secret key, seed then public key, so raw() is passed to
  // leave out the two tag bytes. ASSERT stops the test here, since comparing with an unfilled
  // buffer would say nothing.
  ASSERT_EQ(crypto_sign_detached(expected.data(), nullptr, m.data(), m.size(),
                                 pair_.private_key.raw().data()),
            0);
  EXPECT_EQ(sig_, expected);

  // The span form writes the same 64 bytes and nothing after them.
  std::vector<uint8_t> out(65, 0xEE);
  // The span has 65 bytes, one more than a signature needs, so a larger buffer is accepted and the
  // 0xEE in the last place shows any write past the end.
  signing::sign_hash(pair_, "A", hash_, MutableByteSpan(out));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 64),
            std::vector<uint8_t>(sig_.begin(), sig_.end()));
  EXPECT_EQ(out[64], 0xEE);
}

// Starts from one valid combination and changes one input at a time, so each refusal has one
// cause. The exception is the row with a short signature and a bad key, which fixes the order of
// the two checks.
TEST_F(LabelledSignature, VerifiesOnlyTheSameKeyContextHashAndSignature) {
  const KeyPair other = PairOfSeed(kRfc8032[1].seed);
  Hash32 other_hash = hash_;
  other_hash[31] ^= 0x01;
  const std::vector<uint8_t> sig(sig_.begin(), sig_.end());
  // Works on a copy, so the rows do not affect each other. An Ed25519 signature is R in bytes 0 to
  // 31 and S in bytes 32 to 63, so indexes 0, 32 and 63 damage the start of R and both ends of S.
  auto flipped = [&](size_t i) {
    auto s = sig;
    s[i] ^= 0x80;
    return s;
  };
  // Growing pads with a zero byte: sized(65) is the valid signature plus one extra byte, and it
  // must be refused for its length although its first 64 bytes are right.
  auto sized = [&](size_t n) {
    auto s = sig;
    s.resize(n);
    return s;
  };
  // Only the version byte changes; the type and the 32 key bytes stay valid, so code 23 can come
  // from nothing else.
  PublicKey bad_version = pair_.public_key;
  bad_version.mutable_data()[0] = 2;

  struct Case {
    const char* name;
    PublicKey key;
    // A std::string, not a char pointer, so that a row can hold a NUL inside the text. That row
    // passes the length 3 explicitly, because building from the literal alone would stop after
    // "A".
    std::string context;
    Hash32 hash;
    std::vector<uint8_t> signature;
    int32_t code;
  } cases[] = {
      {"as signed", pair_.public_key, "A", hash_, sig, 0},
      // The context is text: it ends at the first NUL.
      {"context with a NUL after A", pair_.public_key, std::string("A\0B", 3), hash_, sig, 0},
      {"other context", pair_.public_key, "B", hash_, sig, 8},
      {"context differing in case", pair_.public_key, "a", hash_, sig, 8},
      {"empty context", pair_.public_key, "", hash_, sig, 8},
      {"other hash", pair_.public_key, "A", other_hash, sig, 8},
      {"other key", other.public_key, "A", hash_, sig, 8},
      {"first byte flipped", pair_.public_key, "A", hash_, flipped(0), 8},
      {"byte 32 flipped", pair_.public_key, "A", hash_, flipped(32), 8},
      {"last byte flipped", pair_.public_key, "A", hash_, flipped(63), 8},
      {"63 bytes", pair_.public_key, "A", hash_, sized(63), 19},
      {"65 bytes", pair_.public_key, "A", hash_, sized(65), 19},
      {"empty signature", pair_.public_key, "A", hash_, {}, 19},
      // The length is checked before the key is looked at.
      {"63 bytes and a bad key", bad_version, "A", hash_, sized(63), 19},
      {"key version 2", bad_version, "A", hash_, sig, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { signing::verify_hash(c.key, c.context, c.hash, c.signature); }), c.code);
  }
  // The DetachedSig overload agrees with the span overload.
  EXPECT_EQ(CodeOf([&] { signing::verify_hash(pair_.public_key, "A", hash_, sig_); }), 0);
  // A refusal has to come through this overload as well, not just a success.
  EXPECT_EQ(CodeOf([&] { signing::verify_hash(pair_.public_key, "B", hash_, sig_); }), 8);
}

// The tag is checked when a key is used, for verifying and for signing alike. A wrong version
// gives 23 and a wrong type gives 24.
TEST_F(LabelledSignature, KeysWithTheWrongTagAreRefused) {
  // A public key tagged as a secret key: right version, wrong type.
  PublicKey typed_as_secret = pair_.public_key;
  typed_as_secret.mutable_data()[1] = 2;
  EXPECT_EQ(CodeOf([&] { signing::verify_hash(typed_as_secret, "A", hash_, sig_); }), 24);
  // A default-made key has no valid version byte, so using one by mistake is refused before any
  // signature arithmetic.
  EXPECT_EQ(CodeOf([&] { signing::verify_hash(PublicKey(), "A", hash_, sig_); }), 23);

  struct Case {
    const char* name;
    uint8_t version;
    uint8_t type;
    int32_t code;
  } cases[] = {
      {"as generated", 1, 2, 0},
      {"version 0", 0, 2, 23},
      {"version 2", 2, 2, 23},
      {"typed as a public key", 1, 1, 24},
      {"typed as an X25519 secret key", 1, 4, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, as the next two lines overwrite its tag. The public half stays
    // valid, so the code comes from the private key.
    KeyPair pair = pair_;
    pair.private_key.mutable_data()[0] = c.version;
    pair.private_key.mutable_data()[1] = c.type;
    EXPECT_EQ(CodeOf([&] { signing::sign_hash(pair, "A", hash_); }), c.code);
  }
}

// The output span needs room for the whole signature, and a refusal must leave the caller's buffer
// as it was.
TEST_F(LabelledSignature, SignatureSpanMustHoldSixtyFourBytes) {
  std::vector<uint8_t> short_out(63, 0xEE);
  EXPECT_EQ(CodeOf([&] { signing::sign_hash(pair_, "A", hash_, MutableByteSpan(short_out)); }), 19);
  // Still 0xEE throughout, so the length was checked before anything was written.
  EXPECT_EQ(short_out, std::vector<uint8_t>(63, 0xEE));
  // The span is checked before the key: a bad key with a short span is 19.
  KeyPair bad = pair_;
  // With a span of full length, version 0 would give 23, as the table in the previous test shows.
  // Getting 19 here proves the order.
  bad.private_key.mutable_data()[0] = 0;
  EXPECT_EQ(CodeOf([&] { signing::sign_hash(bad, "A", hash_, MutableByteSpan(short_out)); }), 19);
}

// The header check of every tagged kind, over values that are short, long,
// empty or mistagged.
TEST(TaggedKeyForms, HeaderCheckRefusesEveryBadForm) {
  struct Kind {
    const char* name;
    uint8_t type;
    // The whole tagged size, two header bytes included, so the raw key has size - 2 bytes.
    size_t size;
  } kinds[] = {
      {"Ed25519 public", 1, PublicKey::kSize},
      {"Ed25519 secret", 2, PrivateKey::kSize},
      {"X25519 public", 3, encryption::asymmetric::PublicKey::kSize},
      {"X25519 secret", 4, encryption::asymmetric::PrivateKey::kSize},
      {"P-256 public", 5, signing::p256::PublicKey::kSize},
      {"P-256 secret", 6, signing::p256::PrivateKey::kSize},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Builds a value of any size with the given header. The two guards let it make values too
    // short to hold a type or even a version. The 0xAB filler is no real key, which is fine
    // because only the header and the length are under test.
    auto form = [&](size_t size, uint8_t version, uint8_t type) {
      std::vector<uint8_t> v(size, 0xAB);
      if (size > 0) v[0] = version;
      if (size > 1) v[1] = type;
      return v;
    };
    // Differs from kind.type for each kind: type 1 gets 2, and the rest get 1.
    const uint8_t other_type = kind.type == 1 ? 2 : 1;
    // The rows fix the order of the checks: version, then type, then length. A single byte 0 gives
    // 23 although it is also too short, while a single byte 1 passes the version check and gives
    // 31. For an Ed25519 public key of 34 bytes, the last row is 66 bytes of type 2, the shape of
    // an Ed25519 secret key, and gives 24, not 31.
    struct Case {
      const char* name;
      std::vector<uint8_t> value;
      int32_t code;
    } cases[] = {
        {"whole", form(kind.size, 1, kind.type), 0},
        {"empty", {}, 31},
        {"version byte only", form(1, 1, 0), 31},
        {"header only", form(2, 1, kind.type), 31},
        {"one byte short", form(kind.size - 1, 1, kind.type), 31},
        {"one byte long", form(kind.size + 1, 1, kind.type), 31},
        {"twice as long", form(2 * kind.size, 1, kind.type), 31},
        {"version 0", form(kind.size, 0, kind.type), 23},
        {"version 0, one byte", form(1, 0, 0), 23},
        {"other type", form(kind.size, 1, other_type), 24},
        // Kind before length: a key of another kind and size is named as such.
        {"other type and size", form(kind.size + 32, 1, other_type), 24},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Assigned only if check_header returns, so it is looked at only in the rows that expect 0.
      ByteSpan raw;
      EXPECT_EQ(CodeOf([&] { raw = keyform::check_header(c.value, kind.type, kind.size, "k"); }),
                c.code);
      if (c.code == 0) {
        // The result is a view into the caller's bytes just past the header, not a copy, so it is
        // valid only as long as they are.
        EXPECT_EQ(raw.data(), c.value.data() + 2);
        EXPECT_EQ(raw.size(), kind.size - 2);
      }
    }
  }
}

// 33 and 35 lie on either side of the right size 34, and 66 is the size of a secret key.
TEST(TaggedKeyForms, FromBytesTakesExactlyTheWholeSizeAsItStands) {
  for (size_t size : {size_t{0}, size_t{33}, size_t{35}, size_t{66}}) {
    SCOPED_TRACE(size);
    // Filled with 1, so where there is a header it is a valid one, version 1 and type 1, and only
    // the length can be the reason for refusal.
    const std::vector<uint8_t> value(size, 1);
    // A try block instead of CodeOf, because the message is checked as well as the code. It starts
    // with the caller's label, which tells the user which value was wrong.
    try {
      PublicKey::from_bytes(value, "from_string: PublicKey k");
      ADD_FAILURE() << "accepted";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.code(), 31);
      EXPECT_EQ(std::string(e.what()), "from_string: PublicKey k size is " + std::to_string(size) +
                                           ", should be equal to 34");
    }
  }
  // The tag is not examined here; it is when the key is used.
  std::vector<uint8_t> value(34, 0x55);
  const PublicKey key = PublicKey::from_bytes(value);
  EXPECT_EQ(key.bytes().to_vector(), value);
  // 0x55 is not a known version, so the key that from_bytes accepted is refused at its first
  // checked use.
  EXPECT_EQ(CodeOf([&] { (void)key.checked_raw(); }), 23);

  // from_raw is the counterpart for bare keys: it takes 32 bytes and puts the tag 01 01 in front.
  const auto raw = FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(PublicKey::from_raw(raw).bytes().to_vector(),
            FromHex("0101d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // The 34 bytes that from_bytes takes are too long here, so an already tagged key cannot be
  // tagged twice.
  EXPECT_EQ(CodeOf([&] { PublicKey::from_raw(value); }), 31);
}

// Secret bytes must not reach logs or test output, whether the key is printed alone or inside a
// pair.
TEST(TaggedKeyForms, SecretKindsPrintRedactedAndPublicOnesAsHex) {
  const KeyPair pair = PairOfSeed(kRfc8032[0].seed);
  std::ostringstream secret;
  secret << pair.private_key << ' ' << pair;
  // 9d61b1 is how the seed starts. The stream holds both the key and the pair, so one search
  // covers both.
  EXPECT_EQ(secret.str().find("9d61b1"), std::string::npos);
  EXPECT_NE(secret.str().find("signing::PrivateKey(redacted)"), std::string::npos);

  std::ostringstream pub;
  pub << pair.public_key;
  EXPECT_EQ(pub.str(),
            "signing::PublicKey(0101d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f70751"
            "1a)");
  // GoogleTest prints through operator<< too.
  EXPECT_EQ(::testing::PrintToString(pair.private_key), "signing::PrivateKey(redacted)");
}

// Pairs of every kind of key: raw halves of repeated bytes, so each printed
// form is written out in full.
template <typename Pair>
Pair PairOfBytes(uint8_t private_byte, uint8_t public_byte) {
  // The halves are unrelated filler, not a matching pair, so the result is good for printing but
  // not for signing. decltype picks the key types of whichever pair is asked for, and kRawSize
  // leaves out the tag.
  Pair pair;
  pair.private_key = decltype(pair.private_key)::from_raw(
      std::vector<uint8_t>(decltype(pair.private_key)::kRawSize, private_byte));
  pair.public_key = decltype(pair.public_key)::from_raw(
      std::vector<uint8_t>(decltype(pair.public_key)::kRawSize, public_byte));
  return pair;
}

// Repeats a piece of text: Rep("22", 3) is "222222".
std::string Rep(const char* hex_byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex_byte;
  return out;
}

// The number after the type name is the tag of the public half: 0101, 0103 and 0105 for the three
// kinds. The P-256 key is the long one, with 65 raw bytes against 32.
TEST(TaggedKeyForms, PairsOfEveryKindPrintTheirNameAndOnlyThePublicHalf) {
  namespace asymmetric = encryption::asymmetric;
  EXPECT_EQ(::testing::PrintToString(PairOfBytes<KeyPair>(0x11, 0x22)),
            "signing::KeyPair(signing::PrivateKey(redacted), signing::PublicKey(0101" +
                Rep("22", 32) + "))");
  EXPECT_EQ(::testing::PrintToString(PairOfBytes<asymmetric::KeyPair>(0x11, 0x22)),
            "asymmetric::KeyPair(asymmetric::PrivateKey(redacted), asymmetric::PublicKey(0103" +
                Rep("22", 32) + "))");
  EXPECT_EQ(
      ::testing::PrintToString(PairOfBytes<signing::p256::KeyPair>(0x11, 0x22)),
      "p256::KeyPair(p256::PrivateKey(redacted), p256::PublicKey(0105" + Rep("22", 65) + "))");
}

TEST(TaggedKeyForms, EqualityCoversEveryByteIncludingTheTag) {
  const PublicKey key = PairOfSeed(kRfc8032[0].seed).public_key;
  // Index 0 is the version, 1 the type, 2 the first key byte and 33 the last, so both ends of the
  // tag and of the key are covered.
  for (size_t i : {size_t{0}, size_t{1}, size_t{2}, size_t{33}}) {
    SCOPED_TRACE(i);
    PublicKey changed = key;
    changed.mutable_data()[i] ^= 0x01;
    EXPECT_NE(key, changed);
  }
  EXPECT_EQ(key, PublicKey(key));
}

// How long a pair comparison takes must not tell which half differs, so both
// halves are always read.
TEST(KeyPairEquality, ComparesBothHalvesWhateverTheFirstGives) {
  const KeyPair signing_pair = PairOfSeed(kRfc8032[0].seed);
  KeyPair other_private = signing_pair;
  // Index 10 lies past the tag, inside the seed. The public halves stay equal, so the private half
  // alone decides the result, and a comparison that stopped there would never read the public one.
  other_private.private_key.mutable_data()[10] ^= 0x01;
  const encryption::asymmetric::KeyPair x25519 =
      encryption::asymmetric::generate_keypair_from_seed(SecretKey(Fixed<32>(kRfc8032[0].seed)));
  encryption::asymmetric::KeyPair x25519_other = x25519;
  x25519_other.private_key.mutable_data()[10] ^= 0x01;

  // The counter keeps running across comparisons, so only the difference around a single
  // comparison means anything.
  uint64_t before = test_hooks::compared_bytes();
  EXPECT_NE(signing_pair, other_private);
  // 66 bytes of private key and 34 of public key make 100. Stopping after the first half would
  // count 66.
  EXPECT_EQ(test_hooks::compared_bytes() - before, PrivateKey::kSize + PublicKey::kSize);
  before = test_hooks::compared_bytes();
  EXPECT_NE(x25519, x25519_other);
  EXPECT_EQ(test_hooks::compared_bytes() - before,
            encryption::asymmetric::PrivateKey::kSize + encryption::asymmetric::PublicKey::kSize);
}

// Signing keeps no state between calls: threads that sign and verify with one
// key at the same time need no coordination.
TEST(SigningThreads, ConcurrentSignAndVerifyWithOneKey) {
  const KeyPair pair = PairOfSeed(kRfc8032[0].seed);
  // Atomic because four threads may add to it at once.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value since the loop goes on changing it. The rest is captured by reference
    // and stays alive until the threads are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Hash32 hash{};
        // Thread and round number go into the hash, so the 200 signatures are over 200 different
        // messages and a mix-up between threads would fail to verify.
        hash[0] = static_cast<uint8_t>(t);
        hash[1] = static_cast<uint8_t>(i);
        const DetachedSig sig = signing::sign_hash(pair, "threads", hash);
        if (CodeOf([&] { signing::verify_hash(pair.public_key, "threads", hash, sig); }) != 0) {
          ++failures;
        }
      }
    });
  }
  // Joining comes before reading the count, so all results are in, and before the locals that the
  // threads use are destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tarnik
}  // namespace halcyx
