/*
 * Tests the life of a SecretKey and the functions that produce one: HKDF, derive_key, the ratchet
 * and the random generator. A key starts unset, becomes set when it is filled or built from 32
 * bytes, prints redacted and is wiped on destruction. Derivation is checked at two levels, with
 * hkdf_hmac_sha256 against RFC 5869 vectors and separate HMAC steps, then the labelled functions
 * against fixed answers and against that low-level call. Tests of the random source swap a
 * process-wide generator and restore it through GeneratorGuard.
 */
#include "tarnik/cpp/symmetric.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/media_package.h"
#include "tarnik/cpp/random.h"
#include "tarnik/cpp/sealing.h"
#include "tarnik/cpp/sha256.h"
#include "tarnik/cpp/test_hooks.h"
#include "tarnik/tarnik_test_util.h"
#include "tarnik/vector_file.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {
namespace {

using testdata::FromHex;
using testdata::Sequence;
using testdata::ToHex;

// The caller must pass at most 32 bytes; a shorter input leaves zeros at the end.
Salt32 SaltOf(const std::vector<uint8_t>& bytes) {
  Salt32 salt{};
  std::copy(bytes.begin(), bytes.end(), salt.begin());
  return salt;
}

// Throws unless there are exactly 32 bytes, so a wrong length in a test shows up at once.
SecretKey KeyOf(const std::vector<uint8_t>& bytes) { return SecretKey::from_bytes(bytes); }

// Passes only if the statement throws a CryptoException with the given code. Returning normally
// adds a failure that quotes the statement, and an exception of another type is not caught here,
// so it fails the whole test. The do-while makes the macro a single statement that takes a
// semicolon.
#define EXPECT_CRYPTO_CODE(stmt, expected_code)                             \
  do {                                                                      \
    try {                                                                   \
      stmt;                                                                 \
      ADD_FAILURE() << "no CryptoException from " #stmt;                    \
    } catch (const CryptoException& e) {                                    \
      EXPECT_EQ(e.code(), static_cast<int32_t>(expected_code)) << e.what(); \
    }                                                                       \
  } while (0)

// --- SecretKey ---------------------------------------------------------------

TEST(SecretKey, PrintsRedacted) {
  const SecretKey key = KeyOf(std::vector<uint8_t>(32, 0xAB));
  std::ostringstream os;
  os << key;
  EXPECT_EQ(os.str(), "SecretKey(redacted)");
  // GoogleTest's own printer (used in failure messages) must not show bytes.
  EXPECT_EQ(::testing::PrintToString(key), "SecretKey(redacted)");
}

// Changes one bit at the start, in the middle and at the end. Both operators are called, since !=
// could go wrong separately from ==.
TEST(SecretKey, EqualityLooksAtEveryByte) {
  const std::vector<uint8_t> base(32, 7);
  const SecretKey a = KeyOf(base);
  EXPECT_TRUE(a == KeyOf(base));
  EXPECT_FALSE(a != KeyOf(base));
  for (size_t pos : {size_t{0}, size_t{15}, size_t{31}}) {
    SCOPED_TRACE(pos);
    std::vector<uint8_t> other = base;
    other[pos] ^= 0x01;
    EXPECT_FALSE(a == KeyOf(other));
    EXPECT_TRUE(a != KeyOf(other));
  }
}

// An unset key would otherwise be 32 zero bytes that anyone can guess.
TEST(SecretKey, ADefaultMadeKeyFailsEveryUse) {
  const SecretKey unset;
  EXPECT_FALSE(unset.is_set());
  // Copying an unset key is allowed and carries the unset state along; the copy fails on use just
  // as the original does.
  const SecretKey copy = unset;
  const AssociatedValue associated{};
  const std::vector<uint8_t> bytes(48, 0x11);
  std::vector<uint8_t> out(128);
  size_t out_len = 0;
  const aesgcm::InitializationVector iv{};
  // Each row is one way to use a key. A new function that takes a SecretKey belongs here too, so
  // that an unset key cannot slip through it.
  const struct {
    const char* name;
    std::function<void()> use;
  } kUses[] = {
      {"data", [&] { (void)unset.data(); }},
      {"span", [&] { (void)unset.span(); }},
      {"a copy", [&] { (void)copy.data(); }},
      {"derive_key", [&] { derive_key(unset, "label", Salt32{}); }},
      {"ratchet_key_once", [&] { ratchet_key_once(unset); }},
      {"encrypt", [&] { encrypt(unset, "c", associated, bytes); }},
      {"decrypt", [&] { decrypt(unset, "c", associated, bytes); }},
      {"encrypt_with_bound_key", [&] { encrypt_with_bound_key(unset, "c", associated, bytes); }},
      {"aesgcm encrypt",
       [&] { aesgcm::lowlevel::encrypt(out.data(), &out_len, bytes, ByteSpan(), unset, iv); }},
      {"media package",
       [&] {
         aesgcm::encrypt_and_package_e2ee(2, out.data(), &out_len, bytes.data(), 16, unset, iv, 1);
       }},
      {"Ed25519 seed", [&] { signing::generate_keypair_from_seed(unset); }},
      {"X25519 seed", [&] { asymmetric::generate_keypair_from_seed(unset); }},
  };
  for (const auto& use : kUses) {
    SCOPED_TRACE(use.name);
    EXPECT_CRYPTO_CODE(use.use(), TarnikError::INVALID_ARGUMENT);
  }
  // The two calls that report an output length were refused before they set it.
  EXPECT_EQ(out_len, 0u);
}

TEST(SecretKey, FilledInPlaceOrFromBytesItIsSet) {
  SecretKey filled;
  // The key now holds 32 zero bytes and still counts as set, so being set is tracked apart from
  // the contents and cannot be worked out by looking for zeros.
  std::memset(filled.mutable_data(), 0, SecretKey::kSize);
  EXPECT_TRUE(filled.is_set());
  EXPECT_NO_THROW(derive_key(filled, "label", Salt32{}));
  EXPECT_TRUE(KeyOf(std::vector<uint8_t>(32, 0)).is_set());
  EXPECT_TRUE(SecretKey(std::array<uint8_t, 32>{}).is_set());
  // An unset key equals only another unset key, not the all-zero key.
  EXPECT_EQ(SecretKey(), SecretKey());
  // The other side of that rule: equality takes the set state into account as well as the bytes.
  EXPECT_NE(SecretKey(), filled);
}

// Neither padding nor cutting is allowed: 31 and 33 fail, and so does 64, although it contains a
// whole key.
TEST(SecretKey, FromBytesRequiresExactly32) {
  struct Case {
    size_t size;
    bool ok;
  } const kCases[] = {{0, false}, {31, false}, {32, true}, {33, false}, {64, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> bytes = Sequence(1, c.size);
    if (c.ok) {
      const SecretKey key = SecretKey::from_bytes(bytes);
      EXPECT_EQ(std::vector<uint8_t>(key.data(), key.data() + key.size()), bytes);
    } else {
      EXPECT_CRYPTO_CODE(SecretKey::from_bytes(bytes), TarnikError::INCORRECT_LENGTH);
    }
  }
  // The optional second argument goes in front of the message, so the reader can tell which value
  // had the wrong size.
  try {
    SecretKey::from_bytes(Sequence(1, 31), "from_vector: SecretKey k");
    ADD_FAILURE() << "31 bytes accepted";
  } catch (const CryptoException& e) {
    EXPECT_STREQ(e.what(), "from_vector: SecretKey k size is 31, should be equal to 32");
  }
}

TEST(SecretKey, DestructorWipesTheBytes) {
  // The key is built in storage that the test owns, so the bytes can still be looked at after the
  // destructor has run. alignas is needed because a plain char array may not be aligned for a
  // SecretKey.
  alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
  auto* key = new (storage) SecretKey(SaltOf(std::vector<uint8_t>(32, 0x5A)));
  // Shows that the bytes were really there. Without this, finding zeros afterwards would prove
  // nothing.
  ASSERT_EQ(key->data()[0], 0x5A);
  key->~SecretKey();
  // Covers the whole object, not just the 32 key bytes, so the set state has to be cleared too.
  for (size_t i = 0; i < sizeof(storage); ++i) {
    EXPECT_EQ(storage[i], 0) << "byte " << i << " survived destruction";
  }
}

// --- HKDF ----------------------------------------------------------------------

TEST(Hkdf, Rfc5869Vectors) {
  const auto vectors = testdata::LoadVectors("hkdf_sha256_rfc5869.txt");
  // Guards against a cut-down data file, with which the loop would pass after checking less.
  EXPECT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const SecretKey okm =
        lowlevel::hkdf_hmac_sha256(v.bytes("ikm"), v.bytes("salt"), v.bytes("info"));
    // Compared as text, so okm in the file must be lowercase hex, as ToHex writes it, and 32 bytes
    // long, the size of a SecretKey.
    EXPECT_EQ(ToHex(okm.data(), okm.size()), v.fields.at("okm"));
  }
}

TEST(Hkdf, EmptySaltIsTheZeroSaltAndFollowsTheTwoHmacSteps) {
  const std::vector<uint8_t> ikm = Sequence(0x10, 40);
  const SecretKey empty_salt = lowlevel::hkdf_hmac_sha256(ikm, ByteSpan(), ByteSpan());
  // HMAC pads a short key with zeros to its block size of 64 bytes, so an empty salt and 32 zero
  // bytes end up as the same key.
  EXPECT_EQ(empty_salt, lowlevel::hkdf_hmac_sha256(ikm, std::vector<uint8_t>(32, 0), ByteSpan()));

  // Extract is HMAC keyed by the (empty) salt; expand is HMAC keyed by the
  // result over info || 0x01.
  const Hash32 prk = sha256::hmac_sha256(ByteSpan(), ByteSpan(ikm));
  // One expand step is enough because HMAC-SHA256 gives 32 bytes, exactly one key. The info is
  // empty here, which leaves just the counter byte 0x01.
  const Hash32 expected = sha256::hmac_sha256(ByteSpan(prk), ByteSpan(std::vector<uint8_t>{0x01}));
  EXPECT_EQ(ToHex(empty_salt.data(), empty_salt.size()), ToHex(expected));
}

TEST(Hkdf, SaltLongerThanInt32IsANarrowingError) {
  const uint8_t byte = 0;
  // The span claims 2147483648 bytes, one more than a signed 32-bit length can hold, but has a
  // single byte behind it. The length must therefore be refused before the salt is read. The error
  // is std::length_error, not a CryptoException.
  const ByteSpan huge(&byte, static_cast<size_t>(INT32_MAX) + 1);
  EXPECT_THROW(lowlevel::hkdf_hmac_sha256(Sequence(0, 32), huge, ByteSpan()), std::length_error);
}

// --- tarnik_derive_key and derive_key -----------------------------------------

constexpr char kSessionLabel[] = "Halcyx-1-ClientOnly-KDF-KeySessionKey";

TEST(DeriveKey, KnownAnswer) {
  // Computed with an independent HKDF-SHA256 (two HMAC steps in Python):
  // key 00..1f, salt a0..bf, info = the label's bytes.
  const SecretKey key =
      tarnik_derive_key(Sequence(0x00, 32), SaltOf(Sequence(0xa0, 32)), kSessionLabel);
  EXPECT_EQ(ToHex(key.data(), key.size()),
            "737a9921289d31cfe71ffe6266089f5dcf86f927a4985fc19909a27ab25a3de1");
}

// 32 bytes is the minimum and there is no upper limit in these cases, unlike
// SecretKey::from_bytes, which takes exactly 32.
TEST(DeriveKey, InputKeySizeRule) {
  const Salt32 salt{};
  struct Case {
    size_t size;
    bool ok;
  } const kCases[] = {{0, false}, {1, false}, {31, false}, {32, true}, {33, true}, {64, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> key = Sequence(0x40, c.size);
    if (c.ok) {
      // A longer key enters whole: the result is HKDF over all its bytes.
      EXPECT_EQ(tarnik_derive_key(key, salt, kSessionLabel),
                lowlevel::hkdf_hmac_sha256(key, salt, std::string(kSessionLabel)));
    } else {
      EXPECT_CRYPTO_CODE(tarnik_derive_key(key, salt, kSessionLabel),
                         TarnikError::INCORRECT_LENGTH);
      // derive_key applies the same minimum when it is given raw bytes.
      EXPECT_CRYPTO_CODE(derive_key(ByteSpan(key), kSessionLabel, salt),
                         TarnikError::INCORRECT_LENGTH);
    }
  }
  try {
    tarnik_derive_key(Sequence(0, 31), salt, kSessionLabel);
    ADD_FAILURE() << "31-byte key accepted";
  } catch (const CryptoException& e) {
    EXPECT_STREQ(e.what(),
                 "tarnik_derive_key: input key size size is 31, should be greater than or equal "
                 "to 32");
  }
}

TEST(DeriveKey, SixtyFourByteKeyIsUsedWhole) {
  // Computed independently: HKDF over key 40..7f, 32 zero bytes of salt and
  // the label's bytes. A derivation that kept only the first 32 bytes differs.
  const std::vector<uint8_t> key = Sequence(0x40, 64);
  const SecretKey derived =
      tarnik_derive_key(key, Salt32{}, "Halcyx-1-ClientOnly-Sig-BackupKey-v0");
  EXPECT_EQ(ToHex(derived.data(), derived.size()),
            "02e70674af5d60689a302d25c483bbd59c7e752362b567d250062c3bad5fbc60");
  // The first half alone, bytes 40 to 5f, is long enough to be accepted, so only the differing
  // result shows that the second half counts.
  EXPECT_NE(derived, tarnik_derive_key(ByteSpan(key).subspan(0, 32), Salt32{},
                                       "Halcyx-1-ClientOnly-Sig-BackupKey-v0"));
}

// The key may come as a span, a string, a SecretKey or a vector, and each form must lead to the
// same derived key.
TEST(DeriveKey, EveryOverloadPassesContextAsInfoAndSaltAsSalt) {
  const std::vector<uint8_t> bytes = Sequence(0x00, 32);
  // Built from iterators, so it keeps all 32 bytes although the first is NUL. Handled as a C
  // string it would be empty and refused as too short.
  const std::string as_string(bytes.begin(), bytes.end());
  const Salt32 salt = SaltOf(Sequence(0xa0, 32));
  const SecretKey expected = tarnik_derive_key(bytes, salt, kSessionLabel);

  EXPECT_EQ(derive_key(ByteSpan(bytes), kSessionLabel, salt), expected);
  EXPECT_EQ(derive_key(as_string, kSessionLabel, salt), expected);
  EXPECT_EQ(derive_key(KeyOf(bytes), kSessionLabel, salt), expected);
  EXPECT_EQ(derive_key(bytes, std::string(kSessionLabel), salt), expected);

  // The salt is the extract step's key and the context the expand step's
  // info: exchanging their roles gives another key.
  const std::string salt_as_text(salt.begin(), salt.end());
  // The bytes are the same as before and only the salt and info arguments are exchanged, so a swap
  // inside an overload could not go unnoticed.
  EXPECT_NE(lowlevel::hkdf_hmac_sha256(bytes, std::string(kSessionLabel), salt_as_text), expected);
}

TEST(DeriveKey, ContextIsComparedByteForByte) {
  const std::vector<uint8_t> key = Sequence(0x00, 32);
  const Salt32 salt{};
  const std::string base = "Halcyx-1-ClientOnly-KDF-KeyMeetingSeed";
  const SecretKey reference = derive_key(ByteSpan(key), base, salt);
  // Each label differs from the base in one way: a suffix, the case of the first letter, a
  // trailing NUL, or no text at all. A label is part of the key's identity, so even a small edit
  // to one gives a different key.
  const std::string kOthers[] = {
      base + "-Lite",
      "halcyx-1-ClientOnly-KDF-KeyMeetingSeed",
      base + std::string(1, '\0'),  // a terminator is not part of the label
      "",
  };
  for (const auto& other : kOthers) {
    // Traces the length instead of the text, because one label ends in a NUL and another is empty.
    SCOPED_TRACE(other.size());
    EXPECT_NE(derive_key(ByteSpan(key), other, salt), reference);
  }
}

// --- ratchet and generation ----------------------------------------------------

TEST(Ratchet, IsSha256OfTheKeyBytes) {
  const SecretKey zero(std::array<uint8_t, 32>{});
  const SecretKey once = ratchet_key_once(zero);
  // SHA-256 of 32 zero bytes.
  EXPECT_EQ(ToHex(once.data(), once.size()),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  // Feeds the first result back in, so n steps are n nested hashes. An old key leads to the later
  // ones, but a later key does not lead back.
  const SecretKey twice = ratchet_key_once(once);
  EXPECT_EQ(ToHex(twice.data(), twice.size()),
            ToHex(sha256::sha256(sha256::sha256(std::vector<uint8_t>(32, 0)))));
  EXPECT_NE(twice, once);
}

// Installs a generator for one scope and then puts back whatever was there before, so guards can
// be nested and a test that ends early leaves nothing behind.
class GeneratorGuard {
 public:
  explicit GeneratorGuard(test_hooks::Generator g) : previous_(test_hooks::set_generator(g)) {}
  ~GeneratorGuard() { test_hooks::set_generator(previous_); }

 private:
  test_hooks::Generator previous_;
};

// Global because the generator is a plain function and cannot carry state of its own. It adds up
// over calls, so a test sets it to 0 first.
int g_requested = 0;
int RecordingGenerator(unsigned char* buffer, int length) {
  g_requested += length;
  std::memset(buffer, 0xC3, static_cast<size_t>(length));
  return 1;
}
// Returns 0, the sign of failure, and leaves the buffer untouched.
int FailingGenerator(unsigned char*, int) { return 0; }

TEST(GenerateKey, DrawsThirtyTwoRandomBytes) {
  const SecretKey a = generate_key();
  const SecretKey b = generate_key();
  EXPECT_NE(a, b);
  EXPECT_NE(a, SecretKey());

  g_requested = 0;
  // Installed after a and b are made, so those two come from the normal source and can be expected
  // to differ.
  GeneratorGuard guard(&RecordingGenerator);
  const SecretKey fixed = generate_key();
  // Counts the total, so 32 bytes are drawn for one key, no matter how many calls it takes.
  EXPECT_EQ(g_requested, 32);
  EXPECT_EQ(fixed, KeyOf(std::vector<uint8_t>(32, 0xC3)));
}

TEST(GenerateKey, GeneratorFailureIsCode22) {
  // The failure has to surface as an exception; a key made from the unfilled buffer would be
  // predictable.
  GeneratorGuard guard(&FailingGenerator);
  EXPECT_CRYPTO_CODE(generate_key(), TarnikError::RANDOM_FAILED);
}

}  // namespace
}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
