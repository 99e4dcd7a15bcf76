/*
 * Tests AES-256-GCM sealing and opening, the media package format around it, and the per-thread
 * cache of keyed cipher contexts. A package is a length field of H bytes, an IV length byte, the
 * IV, a length byte A, A bytes of additional data, the ciphertext and a 16-byte tag; in the
 * end-to-end form the additional data is a 4-byte big-endian generation. Tests seal a frame,
 * compare it with fixed bytes or libsodium's output, then open it or read single fields, whole and
 * damaged. Buffers are primed with marker bytes, so that stray writes and skipped wipes show. The
 * cache tests compare counters taken before and after a run of calls, and clear the cache first
 * where earlier calls on the thread would disturb them.
 */
#include "tarnik/cpp/media_package.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnik/cpp/aesgcm.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/test_hooks.h"
#include "tarnik/tarnik_test_util.h"
#include "tarnik/vector_file.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {
namespace aesgcm {
namespace {

using testdata::CodeOf;
using testdata::FromHex;
using testdata::Sequence;
using testdata::ToHex;

// Numeric codes as CodeOf returns them; 0 means that the call did not throw. Broken preconditions
// such as null pointers are not in this list, since they surface as std::logic_error and are
// tested with EXPECT_THROW.
constexpr int32_t kMalformed = 40;
constexpr int32_t kBadWidth = 41;
constexpr int32_t kInvalidArgument = 43;
constexpr int32_t kEncryptionFailed = 5;
constexpr int32_t kDecryptionFailed = 6;

// Plaintexts are compared without printing them, so that a failing run
// shows lengths and codes but no frame contents.

SecretKey KeyFrom(const std::vector<uint8_t>& bytes) { return SecretKey::from_bytes(bytes); }

SecretKey SequenceKey(uint8_t first) { return KeyFrom(Sequence(first, 32)); }

// The array starts zeroed, so fewer than 12 bytes leave a zero tail. The copy is bounded by the
// input and not by the array, so callers must not pass more than 12.
InitializationVector IvFrom(const std::vector<uint8_t>& bytes) {
  InitializationVector iv{};
  std::copy(bytes.begin(), bytes.end(), iv.begin());
  return iv;
}

// Returns a bare bool so that a failing expectation does not print the buffer. A length of 0 gives
// true.
bool AllEqual(const uint8_t* p, size_t n, uint8_t value) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

// The fixtures of the layout vectors: key 00..1f, IV a0..ab.
const SecretKey& TestKey() {
  // Built on first use, which C++ guarantees to happen once even if several threads arrive
  // together. The concurrent cache tests rely on this for the IV, which they read from their own
  // threads.
  static const SecretKey key = SequenceKey(0x00);
  return key;
}
const InitializationVector& TestIv() {
  static const InitializationVector iv = IvFrom(Sequence(0xA0, 12));
  return iv;
}

// The 41-byte package of "hello" with H = 2 and generation 257.
std::vector<uint8_t> HelloPackage() {
  // Offsets that later tests index by: n at 0 and 1, IV length at 2, IV at 3 to 14, A at 15,
  // generation at 16 to 19, ciphertext at 20 to 24, tag at 25 to 40. The generation is big-endian:
  // 00000101 is 256 + 1 = 257.
  return FromHex(
      "0005"                              // n = 5
      "0c"                                // IV length
      "a0a1a2a3a4a5a6a7a8a9aaab"          // IV
      "04"                                // A
      "00000101"                          // generation 257
      "8e7d10412a"                        // ciphertext of "hello"
      "36e1eb4492dec7382ed6e13886c27f06"  // tag
  );
}

// ---------------------------------------------------------------------------
// The cipher itself

TEST(AesGcmLowLevel, MatchesGcmSpecificationVectors) {
  // Each vector is sealed into a separate buffer, sealed again in place and then opened, so one
  // set of known bytes checks both directions and the overlapping case.
  for (const auto& v : testdata::LoadVectors("aes256gcm_vectors.txt")) {
    SCOPED_TRACE(v.name);
    const SecretKey key = KeyFrom(v.bytes("key"));
    const std::vector<uint8_t> iv_bytes = v.bytes("iv");
    const InitializationVector iv = IvFrom(iv_bytes);
    const std::vector<uint8_t> aad = v.bytes("aad");
    const std::vector<uint8_t> plaintext = v.bytes("plaintext");
    const std::vector<uint8_t> ciphertext = v.bytes("ciphertext");
    const std::vector<uint8_t> tag = v.bytes("tag");

    // The extra byte is a guard: it must still hold 0xA5 after the call. It also keeps data()
    // usable when a vector has an empty plaintext.
    std::vector<uint8_t> out(plaintext.size() + 1, 0xA5);
    size_t out_len = 0;
    const Tag got_tag = lowlevel::encrypt(out.data(), &out_len, plaintext, aad, key, iv);
    ASSERT_EQ(out_len, plaintext.size());
    EXPECT_EQ(ToHex(out.data(), out_len), ToHex(ciphertext));
    EXPECT_EQ(ToHex(got_tag), ToHex(tag));
    EXPECT_EQ(out[out_len], 0xA5) << "wrote past the ciphertext";

    // In place, as a media layer that seals a frame where it lies would.
    std::vector<uint8_t> in_place = plaintext;
    const Tag in_place_tag = lowlevel::encrypt(in_place.data(), &out_len, in_place, aad, key, iv);
    EXPECT_EQ(ToHex(in_place), ToHex(ciphertext));
    EXPECT_EQ(ToHex(in_place_tag), ToHex(tag));

    std::vector<uint8_t> opened(ciphertext.size());
    // Primed with a value that is not expected, so that a successful decrypt which forgot to
    // report its length would fail the comparison below.
    size_t opened_len = 99;
    // Unlike encrypt, decrypt takes the IV as a byte view whose length is known only at run time,
    // which is why it is handed the raw vector here.
    lowlevel::decrypt(opened.data(), &opened_len, ciphertext, iv_bytes, aad, key, tag.data());
    EXPECT_EQ(opened_len, plaintext.size());
    EXPECT_TRUE(opened == plaintext) << "opened plaintext differs";
  }
}

TEST(AesGcmLowLevel, DecryptRefusesTamperingAndWipesWhatItWrote) {
  const SecretKey key = SequenceKey(0x40);
  const InitializationVector iv = IvFrom(Sequence(0x10, 12));
  const std::vector<uint8_t> aad = {0, 0, 0, 7};
  const std::vector<uint8_t> plaintext = Sequence(0x61, 40);
  std::vector<uint8_t> ciphertext(plaintext.size());
  size_t len = 0;
  // One good encryption serves all the cases. Each case copies its inputs and changes at most one
  // of them, so a refusal can be put down to that change.
  const Tag tag = lowlevel::encrypt(ciphertext.data(), &len, plaintext, aad, key, iv);

  struct Case {
    const char* name;
    size_t ciphertext_flip;  // index to flip, or npos
    size_t tag_flip;
    size_t aad_flip;
    size_t iv_flip;
    bool wrong_key;
  };
  // Index 0 is a real position to flip, so the mark for "leave alone" is the largest size_t, which
  // no buffer here reaches.
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  // The indices are the first and last bytes of each field where both are tried: 39 ends the
  // 40-byte ciphertext and 15 the 16-byte tag. Index 3 ends the additional data and 11 the IV. A
  // check that skipped the end of a field would let one of these through.
  const Case cases[] = {
      {"untouched, as a control", kNone, kNone, kNone, kNone, false},
      {"first ciphertext byte", 0, kNone, kNone, kNone, false},
      {"last ciphertext byte", 39, kNone, kNone, kNone, false},
      {"first tag byte", kNone, 0, kNone, kNone, false},
      {"last tag byte", kNone, 15, kNone, kNone, false},
      {"additional data", kNone, kNone, 3, kNone, false},
      {"iv", kNone, kNone, kNone, 11, false},
      {"wrong key", kNone, kNone, kNone, kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> ct = ciphertext;
    Tag t = tag;
    std::vector<uint8_t> a = aad;
    InitializationVector v = iv;
    if (c.ciphertext_flip != kNone) ct[c.ciphertext_flip] ^= 0x01;
    if (c.tag_flip != kNone) t[c.tag_flip] ^= 0x80;
    if (c.aad_flip != kNone) a[c.aad_flip] ^= 0x01;
    if (c.iv_flip != kNone) v[c.iv_flip] ^= 0x01;
    const SecretKey k = c.wrong_key ? SequenceKey(0x41) : key;

    // Four guard bytes follow the room for the plaintext. Priming with 0xA5 makes the wipe
    // visible: after a refusal the first 40 bytes must read 0, which they can do only if written,
    // while the last four must still read 0xA5.
    std::vector<uint8_t> out(ct.size() + 4, 0xA5);
    size_t out_len = 12345;
    const int32_t code =
        CodeOf([&] { lowlevel::decrypt(out.data(), &out_len, ct, v, a, k, t.data()); });
    const bool control = c.ciphertext_flip == kNone && c.tag_flip == kNone && c.aad_flip == kNone &&
                         c.iv_flip == kNone && !c.wrong_key;
    if (control) {
      EXPECT_EQ(code, 0);
      // The length is compared first, so std::equal runs only once the plaintext is known to fit.
      // Joining both in one bool keeps the contents out of the failure message.
      EXPECT_TRUE(out_len == plaintext.size() &&
                  std::equal(plaintext.begin(), plaintext.end(), out.begin()))
          << "opened plaintext differs";
      continue;
    }
    // A refusal has three effects to check: the code, a length left at its old value, and zeros
    // over the whole ciphertext length. A caller that ignored the exception would thus find
    // neither a length nor plaintext.
    EXPECT_EQ(code, kDecryptionFailed);
    EXPECT_EQ(out_len, 12345u) << "a failed decryption reported a length";
    EXPECT_TRUE(AllEqual(out.data(), ct.size(), 0)) << "unauthenticated plaintext left behind";
    EXPECT_TRUE(AllEqual(out.data() + ct.size(), 4, 0xA5)) << "wiped past the output";
  }
}

TEST(AesGcmLowLevel, RefusesOversizedInputsBeforeReadingThem) {
  // The views claim 2^31 bytes over a one-byte buffer: the size checks must
  // come before any byte is read.
  const uint8_t byte = 0;
  // 2^31 = 2147483648 is one more than the largest 32-bit signed int, the type in which
  // libcrypto's EVP update calls take lengths. Passed on unchecked, it would not survive the
  // conversion.
  const ByteSpan huge(&byte, size_t{1} << 31);
  const ByteSpan one(&byte, 1);
  uint8_t out[1];
  size_t len = 0;
  const SecretKey key = SequenceKey(1);
  EXPECT_EQ(CodeOf([&] { lowlevel::encrypt(out, &len, huge, one, key, TestIv()); }),
            kEncryptionFailed);
  EXPECT_EQ(CodeOf([&] { lowlevel::encrypt(out, &len, one, huge, key, TestIv()); }),
            kEncryptionFailed);
  const Tag tag{};
  // The two directions differ: encrypt reports an oversized input by its failure code, decrypt by
  // std::length_error. The tag is a dummy, as the size check comes before it would matter.
  EXPECT_THROW(lowlevel::decrypt(out, &len, huge, TestIv(), one, key, tag.data()),
               std::length_error);
  EXPECT_THROW(lowlevel::decrypt(out, &len, one, TestIv(), huge, key, tag.data()),
               std::length_error);
}

// Broken preconditions are told apart from bad data by type: std::logic_error instead of a numeric
// code. std::length_error derives from std::logic_error, which is why the oversized inputs above
// are tested for the narrower type.
TEST(AesGcmLowLevel, ContractViolationsFailFast) {
  const SecretKey key = SequenceKey(1);
  const std::vector<uint8_t> data(8, 1);
  const Tag tag{};
  uint8_t out[8];
  size_t len = 0;
  EXPECT_THROW(lowlevel::encrypt(out, nullptr, data, {}, key, TestIv()), std::logic_error);
  EXPECT_THROW(lowlevel::encrypt(nullptr, &len, data, {}, key, TestIv()), std::logic_error);
  // One byte short of the 12 that the cipher takes. Only decrypt can be given such an IV, since
  // encrypt's parameter has a fixed size.
  const std::vector<uint8_t> short_iv(11, 0);
  EXPECT_THROW(lowlevel::decrypt(out, &len, data, short_iv, {}, key, tag.data()), std::logic_error);
  EXPECT_THROW(lowlevel::decrypt(out, &len, data, TestIv(), {}, key, nullptr), std::logic_error);
  EXPECT_THROW(lowlevel::decrypt(nullptr, &len, data, TestIv(), {}, key, tag.data()),
               std::logic_error);
}

// ---------------------------------------------------------------------------
// Byte layouts

// Builds a package around caller-made additional data; the readers under test
// never look past it.
std::vector<uint8_t> PackageWithAad(const std::vector<uint8_t>& aad) {
  // The buffer is sized for H = 2, 3 bytes of plaintext and the largest A, 255, giving 2 + 46 + 3
  // + 255 = 306 bytes. It therefore fits additional data of any allowed length, and the resize
  // cuts it down to the real package.
  const std::vector<uint8_t> plaintext = {7, 7, 7};
  std::vector<uint8_t> out(ciphertext_size_estimate_for_non_e2ee(2, 3, 255));
  size_t len = 0;
  encrypt_and_package_with_aad(2, out, &len, plaintext, TestKey(), TestIv(), aad);
  out.resize(len);
  return out;
}

TEST(MediaPackage, WritersProduceTheKnownLayouts) {
  struct Case {
    const char* name;
    size_t h;
    std::string plaintext;
    bool e2ee;
    uint32_t generation;       // e2ee form
    std::vector<uint8_t> aad;  // other form
    std::vector<uint8_t> expected;
  };
  // The length is 1 + (1 + 32) = 34, the 0x22 seen in the A byte of the expected package. Type 0
  // has no body, so the next type byte follows it at once.
  std::vector<uint8_t> typed_aad = {0x00, 0x02};  // an empty entry, then a 32-byte one
  const std::vector<uint8_t> body32 = Sequence(0x40, 32);
  typed_aad.insert(typed_aad.end(), body32.begin(), body32.end());
  const Case cases[] = {
      {"41-byte package: H 2, generation 257, 5 bytes", 2, "hello", true, 257, {}, HelloPackage()},
      {"empty plaintext: H 1, generation 0, H + 34 bytes",
       1,
       "",
       true,
       0,
       {},
       FromHex("00"                                   // n = 0
               "0c"                                   // IV length
               "a0a1a2a3a4a5a6a7a8a9aaab"             // IV
               "04"                                   // A
               "00000000"                             // generation 0
               "013c2a51fd68c05c5c2227a0f37e31fa")},  // tag
      {"typed additional data: H 4, A 34", 4, "hi", false, 0, typed_aad,
       FromHex("00000002"                                                              // n = 2
               "0c"                                                                    // IV length
               "a0a1a2a3a4a5a6a7a8a9aaab"                                              // IV
               "22"                                                                    // A = 34
               "0002404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"  // entries
               "8e71"                                                                  // ciphertext
               "3fd14e50d06fa3e71558421debdfa2a5")},                                   // tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> plaintext(c.plaintext.begin(), c.plaintext.end());
    const size_t estimate = c.e2ee ? ciphertext_size_estimate_e2ee(c.h, plaintext.size())
                                   : ciphertext_size_estimate_for_non_e2ee(
                                         c.h, plaintext.size(), static_cast<uint8_t>(c.aad.size()));
    // The estimate is 16 bytes above the real size in both forms. For "hello" it is 2 + 50 + 5 =
    // 57 against a package of 41 bytes.
    EXPECT_EQ(estimate, c.expected.size() + 16);

    // Pointer form into an estimate-sized buffer.
    std::vector<uint8_t> out(estimate, 0xA5);
    size_t out_len = 0;
    if (c.e2ee) {
      encrypt_and_package_e2ee(c.h, out.data(), &out_len, plaintext.data(), plaintext.size(),
                               TestKey(), TestIv(), c.generation);
    } else {
      encrypt_and_package_with_aad(c.h, out.data(), &out_len, plaintext.data(), plaintext.size(),
                                   TestKey(), TestIv(), c.aad);
    }
    ASSERT_EQ(out_len, c.expected.size());
    EXPECT_EQ(ToHex(out.data(), out_len), ToHex(c.expected));
    // The pointer form cannot know the buffer's size. The 16 bytes by which the estimate exceeds
    // the package therefore serve as a guard area.
    EXPECT_TRUE(AllEqual(out.data() + out_len, 16, 0xA5)) << "wrote past the package";

    // Span form with exactly the package's room.
    std::vector<uint8_t> exact(c.expected.size());
    size_t exact_len = 0;
    if (c.e2ee) {
      encrypt_and_package_e2ee(c.h, exact, &exact_len, plaintext, TestKey(), TestIv(),
                               c.generation);
    } else {
      encrypt_and_package_with_aad(c.h, exact, &exact_len, plaintext, TestKey(), TestIv(), c.aad);
    }
    EXPECT_EQ(exact_len, c.expected.size());
    EXPECT_EQ(ToHex(exact), ToHex(c.expected));

    if (c.e2ee) {
      // The vector form sizes its output itself. Starting with three 0xEE bytes shows that it
      // replaces the contents instead of appending to them.
      std::vector<uint8_t> vec(3, 0xEE);  // stale content must not survive
      encrypt_and_package_e2ee(c.h, vec, plaintext, TestKey(), TestIv(), c.generation);
      EXPECT_EQ(ToHex(vec), ToHex(c.expected));
      EXPECT_EQ(get_generation(c.h, c.expected), c.generation);
    }

    // And every reader takes the package apart again.
    EXPECT_EQ(plaintext_size_estimate(c.h, c.expected.data(), c.expected.size()), plaintext.size());
    EXPECT_EQ(ToHex(get_iv(c.h, c.expected.data(), c.expected.size())), ToHex(TestIv()));
    std::vector<uint8_t> opened;
    decrypt_package(c.h, opened, c.expected, TestKey());
    EXPECT_TRUE(opened == plaintext) << "opened plaintext differs";
  }
}

TEST(MediaPackage, SizeEstimates) {
  for (size_t h : {1u, 2u, 4u}) {
    SCOPED_TRACE(h);
    // The overhead is H + 1 + 12 + 1 + 4 + 16 = H + 34, plus the spare 16, which makes H + 50. In
    // the other form the 4 bytes of generation give way to A, hence H + 46 + A: with n = 100 that
    // is H + 146 for A = 0 and H + 401 for A = 255.
    EXPECT_EQ(ciphertext_size_estimate_e2ee(h, 0), h + 50);
    EXPECT_EQ(ciphertext_size_estimate_e2ee(h, 1200), h + 1250);
    EXPECT_EQ(ciphertext_size_estimate_for_non_e2ee(h, 100, 0), h + 146);
    EXPECT_EQ(ciphertext_size_estimate_for_non_e2ee(h, 100, 255), h + 401);
  }
  EXPECT_EQ(ciphertext_size_estimate_e2ee(2, 100), 152u);
  // A length near the top of size_t must not wrap into a small buffer size.
  const size_t top = std::numeric_limits<size_t>::max();
  // With H = 4 the sum is 54 + n. For n = top - 54 it is exactly top, the last value that fits;
  // one byte more would wrap to 0, so it is refused instead.
  EXPECT_EQ(CodeOf([&] { ciphertext_size_estimate_e2ee(4, top - 53); }), kInvalidArgument);
  EXPECT_EQ(ciphertext_size_estimate_e2ee(4, top - 54), top);
  EXPECT_EQ(CodeOf([&] { ciphertext_size_estimate_for_non_e2ee(1, top, 0); }), kInvalidArgument);
}

TEST(MediaPackage, LengthFieldWidthOtherThanOneTwoOrFourIsRefusedEverywhere) {
  const std::vector<uint8_t> package = HelloPackage();
  // Holds a single entry of type 0, so that looking up AADHeader::NoBody in the H = 2 control
  // finds a well-formed field.
  const std::vector<uint8_t> typed = PackageWithAad({0x00});
  const std::vector<uint8_t> plaintext = {1, 2, 3};
  std::vector<uint8_t> out(256);
  size_t len = 0;
  // One entry per public function and overload that takes H. A new one should be added here, as
  // the loop below is what holds them to the same code for a bad width.
  const std::vector<std::pair<const char*, std::function<void(size_t)>>> operations = {
      {"ciphertext_size_estimate_e2ee", [&](size_t h) { ciphertext_size_estimate_e2ee(h, 5); }},
      {"ciphertext_size_estimate_for_non_e2ee",
       [&](size_t h) { ciphertext_size_estimate_for_non_e2ee(h, 5, 4); }},
      {"plaintext_size_estimate",
       [&](size_t h) { plaintext_size_estimate(h, package.data(), package.size()); }},
      {"encrypt_and_package_e2ee pointer",
       [&](size_t h) {
         encrypt_and_package_e2ee(h, out.data(), &len, plaintext.data(), plaintext.size(),
                                  TestKey(), TestIv(), 1);
       }},
      {"encrypt_and_package_e2ee span",
       [&](size_t h) {
         encrypt_and_package_e2ee(h, out, &len, plaintext, TestKey(), TestIv(), 1);
       }},
      {"encrypt_and_package_e2ee vector",
       [&](size_t h) {
         std::vector<uint8_t> v;
         encrypt_and_package_e2ee(h, v, plaintext, TestKey(), TestIv(), 1);
       }},
      {"encrypt_and_package_with_aad pointer",
       [&](size_t h) {
         encrypt_and_package_with_aad(h, out.data(), &len, plaintext.data(), plaintext.size(),
                                      TestKey(), TestIv(), plaintext);
       }},
      {"encrypt_and_package_with_aad span",
       [&](size_t h) {
         encrypt_and_package_with_aad(h, out, &len, plaintext, TestKey(), TestIv(), plaintext);
       }},
      {"get_generation pointer",
       [&](size_t h) { get_generation(h, package.data(), package.size()); }},
      {"get_generation vector", [&](size_t h) { get_generation(h, package); }},
      {"get_iv", [&](size_t h) { get_iv(h, package.data(), package.size()); }},
      {"get_aad_non_e2ee",
       [&](size_t h) { get_aad_non_e2ee(h, typed.data(), typed.size(), AADHeader::NoBody); }},
      {"decrypt_package pointer",
       [&](size_t h) {
         decrypt_package(h, out.data(), &len, package.data(), package.size(), TestKey());
       }},
      {"decrypt_package span",
       [&](size_t h) { decrypt_package(h, out, &len, package, TestKey()); }},
      {"decrypt_package vector",
       [&](size_t h) {
         std::vector<uint8_t> v;
         decrypt_package(h, v, package, TestKey());
       }},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.first);
    // 3 lies between two valid widths, 5 and 8 just past the largest and at the next power of two.
    // The largest size_t would wrap a sum that starts from H, so the width must be refused before
    // any size is worked out from it.
    for (size_t h :
         {size_t{0}, size_t{3}, size_t{5}, size_t{8}, std::numeric_limits<size_t>::max()}) {
      SCOPED_TRACE(h);
      EXPECT_EQ(CodeOf([&] { op.second(h); }), kBadWidth);
    }
    // Without this control an operation that failed with code 41 for some other reason, or whose
    // lambda was set up wrongly, would look correct.
    EXPECT_EQ(CodeOf([&] { op.second(2); }), 0) << "the control with H = 2 must pass";
  }
}

TEST(MediaPackage, CiphertextLengthMustFitTheLengthField) {
  struct Case {
    size_t h;
    size_t n;
    int32_t code;
  };
  // H bytes hold lengths up to 2^(8H) - 1: 255 for one byte and 65535 for two. The pairs sit on
  // both sides of each limit. 300 with H = 1 would be stored as 300 - 256 = 44 if it were cut down
  // instead of refused.
  const Case cases[] = {
      {1, 255, 0},   {1, 256, kMalformed},   {1, 300, kMalformed}, {2, 300, 0},
      {2, 65535, 0}, {2, 65536, kMalformed}, {4, 65536, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("H " + std::to_string(c.h) + ", n " + std::to_string(c.n));
    const std::vector<uint8_t> plaintext(c.n, 0x33);
    // The estimate is called outside CodeOf and accepts 256 with H = 1. Whether n fits the length
    // field is thus decided by the writer and not by the estimate.
    std::vector<uint8_t> out(ciphertext_size_estimate_e2ee(c.h, c.n));
    size_t len = 777;
    EXPECT_EQ(CodeOf([&] {
                encrypt_and_package_e2ee(c.h, out.data(), &len, plaintext.data(), c.n, TestKey(),
                                         TestIv(), 9);
              }),
              c.code);
    if (c.code != 0) {
      EXPECT_EQ(len, 777u) << "a failed write reported a length";
      continue;
    }
    ASSERT_EQ(len, c.h + 34 + c.n);
    std::vector<uint8_t> opened(c.n);
    size_t opened_len = 0;
    decrypt_package(c.h, opened.data(), &opened_len, out.data(), len, TestKey());
    EXPECT_TRUE(opened == plaintext) << "opened plaintext differs";
  }
}

TEST(MediaPackage, AgreesWithAnIndependentAesGcm) {
  // libsodium's AES-256-GCM shares no code with libcrypto's; where the CPU
  // offers it, a package's ciphertext and tag must be exactly its output.
  ASSERT_GE(sodium_init(), 0);
  const bool independent = crypto_aead_aes256gcm_is_available() != 0;
  const SecretKey key = SequenceKey(0x77);
  // Four different bytes, so that a swapped byte order cannot go unseen. The counter is raised
  // before use, so the first package carries 0x01020305.
  uint32_t generation = 0x01020304;
  // The sizes surround the 16-byte AES block (15, 16, 17), include the empty frame and the longest
  // one for H = 1, and go on to lengths of many blocks.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u, 255u, 1200u, 16384u}) {
    for (size_t h : {1u, 2u, 4u}) {
      if (h == 1 && n > 255) continue;
      SCOPED_TRACE("n " + std::to_string(n) + ", H " + std::to_string(h));
      const std::vector<uint8_t> plaintext = Sequence(static_cast<uint8_t>(n), n);
      InitializationVector iv = TestIv();
      iv[11] = static_cast<uint8_t>(n + h);
      ++generation;
      std::vector<uint8_t> package;
      encrypt_and_package_e2ee(h, package, plaintext, key, iv, generation);
      ASSERT_EQ(package.size(), h + 34 + n);
      EXPECT_EQ(get_generation(h, package), generation);
      EXPECT_EQ(plaintext_size_estimate(h, package.data(), package.size()), n);
      std::vector<uint8_t> opened;
      decrypt_package(h, opened, package, key);
      EXPECT_TRUE(opened == plaintext) << "opened plaintext differs";

      if (!independent) continue;
      // The additional data is rebuilt by hand, highest byte first, instead of being copied from
      // the package. For the first generation it is 01 02 03 05.
      const uint8_t aad[4] = {
          static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
          static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
      // One spare byte each, because libsodium wants real pointers even for
      // an empty frame.
      std::vector<uint8_t> ciphertext(n + 1);
      std::vector<uint8_t> input = plaintext;
      input.push_back(0);
      uint8_t mac[16];
      unsigned long long mac_len = 0;
      ASSERT_EQ(
          crypto_aead_aes256gcm_encrypt_detached(ciphertext.data(), mac, &mac_len, input.data(), n,
                                                 aad, sizeof aad, nullptr, iv.data(), key.data()),
          0);
      // The ciphertext starts after H length bytes, 1 for the IV length, 12 of IV, 1 for A and 4
      // of generation, so at H + 18. The tag follows n bytes later.
      EXPECT_EQ(ToHex(package.data() + h + 18, n), ToHex(ciphertext.data(), n));
      EXPECT_EQ(ToHex(package.data() + h + 18 + n, 16), ToHex(mac, sizeof mac));
    }
  }
  // Placed after the loops so that the round trips have run in any case; the skip only tells that
  // the comparison with libsodium did not take place.
  if (!independent) GTEST_SKIP() << "no AES-GCM in libsodium on this CPU; round trips only";
}

// ---------------------------------------------------------------------------
// Readers

enum class Form { Pointer, Span, Vector };

// Vector is handled by default, so each path returns a name and the function needs no return after
// the switch.
const char* FormName(Form f) {
  switch (f) {
    case Form::Pointer:
      return "pointer form";
    case Form::Span:
      return "span form";
    default:
      return "vector form";
  }
}

// Decrypts `package` in `form` into an output primed with non-zero bytes.
// Returns the error code (0 on success) and checks that a failure leaves no
// unauthenticated plaintext: the pointer form zeroes what it wrote, the span
// form zeroes all of its room, the vector form is emptied.
int32_t DecryptIn(Form form, size_t h, const std::vector<uint8_t>& package, const SecretKey& key,
                  std::vector<uint8_t>* plaintext) {
  constexpr uint8_t kPrimed = 0xA5;
  // Eight bytes more than the package, so the plaintext fits in the pointer and span forms and a
  // refusal comes from the package, not from the room.
  std::vector<uint8_t> out(package.size() + 8, kPrimed);
  size_t len = 4242;
  int32_t code = 0;
  switch (form) {
    case Form::Pointer:
      code = CodeOf(
          [&] { decrypt_package(h, out.data(), &len, package.data(), package.size(), key); });
      if (code != 0) {
        size_t left_behind = 0;
        // The pointer form does not know the buffer's size, so it may leave a byte as it was or
        // zero it. Anything else counts as plaintext left behind. The test cannot ask for all
        // zeros here, as it does of the span form.
        for (uint8_t b : out) left_behind += (b != kPrimed && b != 0) ? 1 : 0;
        EXPECT_EQ(left_behind, 0u) << "output bytes neither wiped nor untouched";
      }
      break;
    case Form::Span:
      code = CodeOf([&] { decrypt_package(h, out, &len, package, key); });
      if (code != 0) {
        EXPECT_TRUE(AllEqual(out.data(), out.size(), 0)) << "output not wiped";
      }
      break;
    case Form::Vector:
      code = CodeOf([&] { decrypt_package(h, out, package, key); });
      if (code != 0) {
        EXPECT_TRUE(out.empty()) << "output not emptied";
      }
      // The vector form has no length argument, so the length is read off the vector. This is also
      // why the 4242 check below leaves this form out.
      len = out.size();
      break;
  }
  if (code != 0) {
    if (form != Form::Vector) {
      EXPECT_EQ(len, 4242u) << "a failed read reported a length";
    }
    return code;
  }
  // Reached only on success; after a refusal the caller's vector keeps what it held before.
  plaintext->assign(out.begin(), out.begin() + len);
  return 0;
}

TEST(MediaPackage, DecryptRefusesEveryMalformedOrTamperedPackage) {
  const std::vector<uint8_t> good = HelloPackage();
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    std::string name;
    std::vector<uint8_t> package;
    int32_t code;
    bool wrong_key = false;
  };
  std::vector<Case> cases;
  cases.push_back({"intact (control)", good, 0});
  cases.push_back({"wrong key", good, kDecryptionFailed, true});
  cases.push_back({"empty", {}, kMalformed});
  // Two bytes are the length field alone, so the IV length byte that should follow is already out
  // of reach.
  cases.push_back({"length field only", {good.begin(), good.begin() + 2}, kMalformed});
  cases.push_back({"one byte short", {good.begin(), good.end() - 1}, kMalformed});
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  cases.push_back({"one byte long", longer, kMalformed});
  for (int delta : {-1, +1}) {
    std::vector<uint8_t> p = good;
    // Changes the low byte of n from 5 to 4 or 6 while the package stays 41 bytes long. Both must
    // be refused: the declared length has to match what is really there, neither more nor less.
    p[1] = static_cast<uint8_t>(p[1] + delta);
    cases.push_back({"length field " + std::to_string(delta), p, kMalformed});
  }
  std::vector<uint8_t> iv_outside = good;
  iv_outside[2] = 0xFF;
  cases.push_back({"IV length pointing outside", iv_outside, kMalformed});
  std::vector<uint8_t> aad_outside = good;
  aad_outside[15] = 0xFF;
  cases.push_back({"A pointing outside", aad_outside, kMalformed});
  // Every single flipped byte: the header bytes that place fields make the
  // package malformed; IV, generation, ciphertext and tag fail the tag check.
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::vector<uint8_t> p = good;
      p[i] ^= mask;
      // Bytes 0, 1, 2 and 15 decide where other fields lie. Take byte 2, 0x0c ^ 0x01 = 0x0d: A is
      // then read at offset 16 and is 0, so the fields add up to 2 + 1 + 13 + 1 + 0 + 5 + 16 = 38,
      // not 41. The package is malformed before the cipher is asked.
      const bool locator = i < 2 || i == 2 || i == 15;
      cases.push_back({"byte " + std::to_string(i) + " ^ " + std::to_string(mask), p,
                       locator ? kMalformed : kDecryptionFailed});
    }
  }

  const SecretKey wrong = SequenceKey(0x01);
  // The same list runs through each form, so the three must agree on the code and differ only in
  // how they clear their output, which DecryptIn checks.
  for (Form form : {Form::Pointer, Form::Span, Form::Vector}) {
    SCOPED_TRACE(FormName(form));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> plaintext;
      EXPECT_EQ(DecryptIn(form, 2, c.package, c.wrong_key ? wrong : TestKey(), &plaintext), c.code);
      if (c.code == 0) {
        EXPECT_TRUE(plaintext == hello) << "opened plaintext differs";
      }
    }
  }
}

TEST(MediaPackage, DecryptAcceptsAnyIvLengthByteForLocating) {
  // A writer of another build may put an IV length other than 12; the cipher
  // still takes the 12 bytes that start the IV field.
  const std::vector<uint8_t> plaintext = Sequence(0x20, 9);
  std::vector<uint8_t> standard;
  encrypt_and_package_e2ee(2, standard, plaintext, TestKey(), TestIv(), 3);
  // Same cipher input, but the IV field declared 14 bytes long: two spare
  // bytes follow the 12 the cipher reads.
  std::vector<uint8_t> wider(standard.begin(), standard.begin() + 2);
  // The rebuilt package is 2 bytes of n, the value 14, the 12 IV bytes from offsets 3 to 14, two
  // fillers, then A and the rest unchanged from offset 15. n still says 9, since it counts
  // ciphertext only, and the whole grows from 45 to 47 bytes.
  wider.push_back(14);
  wider.insert(wider.end(), standard.begin() + 3, standard.begin() + 15);
  wider.push_back(0xEE);
  wider.push_back(0xEE);
  wider.insert(wider.end(), standard.begin() + 15, standard.end());

  // get_iv returns the field as declared, 14 bytes with the fillers, while decrypt_package uses
  // the first 12. The tag still verifies because the additional data is the generation alone and
  // does not cover the IV length byte.
  EXPECT_EQ(ToHex(get_iv(2, wider.data(), wider.size())), ToHex(TestIv()) + "eeee");
  EXPECT_EQ(get_generation(2, wider), 3u);
  EXPECT_EQ(plaintext_size_estimate(2, wider.data(), wider.size()), plaintext.size());
  std::vector<uint8_t> opened;
  decrypt_package(2, opened, wider, TestKey());
  EXPECT_TRUE(opened == plaintext) << "opened plaintext differs";
}

TEST(MediaPackage, ReadersThatRunBeforeDecryption) {
  const std::vector<uint8_t> good = HelloPackage();  // 41 bytes, header 20, n 5
  auto prefix = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  std::vector<uint8_t> longer = good;
  longer.push_back(0x00);
  std::vector<uint8_t> flipped = good;
  flipped[19] ^= 0x01;  // last generation byte
  // A package whose additional data holds 3 bytes: too few for a generation.
  std::vector<uint8_t> short_aad = prefix(15);
  short_aad.insert(short_aad.end(), {0x03, 0x00, 0x01, 0x01});
  short_aad.insert(short_aad.end(), good.begin() + 20, good.end());

  struct Case {
    const char* name;
    std::vector<uint8_t> package;
    // Signed 64-bit, so that -1 cannot collide with a generation, which may take any 32-bit value.
    int64_t generation;  // -1: code 40
    int64_t plaintext_size;
    int64_t iv_size;
  };
  // The readers need different amounts of the package. get_iv is content with 15 bytes.
  // get_generation wants one byte beyond the additional data, so 20 bytes fail and 21 pass.
  // plaintext_size_estimate needs the tag's room as well, 20 + 16 = 36. It works from the total
  // size and not from the length field: 42 bytes give 42 - 36 = 6 although the field says 5.
  const Case cases[] = {
      {"intact", good, 257, 5, 12},
      {"empty", {}, -1, -1, -1},
      {"length field only", prefix(2), -1, -1, -1},
      {"IV field one byte short", prefix(14), -1, -1, -1},
      {"up to the IV field's end", prefix(15), -1, -1, 12},
      {"ends with the additional data", prefix(20), -1, -1, 12},
      {"one byte after the additional data", prefix(21), 257, -1, 12},
      {"one byte short of the tag's room", prefix(35), 257, -1, 12},
      {"room for the tag only", prefix(36), 257, 0, 12},
      {"one byte short", prefix(40), 257, 4, 12},
      {"one byte long", longer, 257, 6, 12},
      // The generation is not authenticated before decryption: a flipped byte
      // reads as another generation and decryption then refuses it.
      {"flipped generation byte", flipped, 256, 5, 12},
      {"additional data of 3 bytes", short_aad, -1, 5, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* p = c.package.data();
    const size_t n = c.package.size();
    // Both overloads of get_generation are asked in each case, so the pointer and the vector form
    // cannot drift apart.
    if (c.generation < 0) {
      EXPECT_EQ(CodeOf([&] { get_generation(2, p, n); }), kMalformed);
      EXPECT_EQ(CodeOf([&] { get_generation(2, c.package); }), kMalformed);
    } else {
      EXPECT_EQ(get_generation(2, p, n), static_cast<uint32_t>(c.generation));
      EXPECT_EQ(get_generation(2, c.package), static_cast<uint32_t>(c.generation));
    }
    if (c.plaintext_size < 0) {
      EXPECT_EQ(CodeOf([&] { plaintext_size_estimate(2, p, n); }), kMalformed);
    } else {
      EXPECT_EQ(plaintext_size_estimate(2, p, n), static_cast<size_t>(c.plaintext_size));
    }
    if (c.iv_size < 0) {
      EXPECT_EQ(CodeOf([&] { get_iv(2, p, n); }), kMalformed);
    } else {
      EXPECT_EQ(get_iv(2, p, n).size(), static_cast<size_t>(c.iv_size));
    }
  }
  std::vector<uint8_t> opened;
  EXPECT_EQ(CodeOf([&] { decrypt_package(2, opened, flipped, TestKey()); }), kDecryptionFailed);
}

TEST(MediaPackage, TypedAdditionalDataEntries) {
  const std::vector<uint8_t> body64 = Sequence(0x80, 64);
  const std::vector<uint8_t> body32 = Sequence(0x10, 32);
  // A 64-byte entry comes first and a 32-byte one second: 65 + 33 = 98 bytes. To reach the second,
  // the reader has to step over the first by the size that its type implies, as entries carry no
  // length of their own.
  std::vector<uint8_t> aad = {0x01};
  aad.insert(aad.end(), body64.begin(), body64.end());
  aad.push_back(0x02);
  aad.insert(aad.end(), body32.begin(), body32.end());
  const std::vector<uint8_t> package = PackageWithAad(aad);
  // Copies the result out, because the returned view points into p, and one caller below passes a
  // temporary package.
  auto find = [&](const std::vector<uint8_t>& p, AADHeader type) {
    return get_aad_non_e2ee(2, p.data(), p.size(), type).to_vector();
  };
  EXPECT_EQ(find(package, AADHeader::Body32), body32);
  EXPECT_EQ(find(package, AADHeader::Body64), body64);
  // A type that does not occur gives an empty view and no error. A type 0 entry has no body, so
  // emptiness alone does not tell the caller whether one was present.
  EXPECT_TRUE(find(package, AADHeader::NoBody).empty());
  // The view points into the package itself.
  const ByteSpan view = get_aad_non_e2ee(2, package.data(), package.size(), AADHeader::Body32);
  // 2 bytes of n and 14 for IV length, IV and A put the additional data at offset 16. The 65 bytes
  // of the first entry and the type byte of the second add 66, so the body starts at 82.
  EXPECT_EQ(view.data(), package.data() + 2 + 14 + 66);

  // The first of two entries of a type wins.
  std::vector<uint8_t> twice = {0x02};
  twice.insert(twice.end(), body32.begin(), body32.end());
  twice.push_back(0x02);
  twice.insert(twice.end(), body64.begin(), body64.begin() + 32);
  EXPECT_EQ(find(PackageWithAad(twice), AADHeader::Body32), body32);

  struct Bad {
    const char* name;
    std::vector<uint8_t> aad;
  };
  std::vector<uint8_t> body_past_field = {0x02};
  body_past_field.insert(body_past_field.end(), body32.begin(), body32.begin() + 31);
  // None of these holds the type asked for below, so the search cannot stop early and must reach
  // the faulty entry. An unknown type is an error because its body size, and so the next entry's
  // place, cannot be known.
  const Bad bad[] = {
      {"type byte 3", {0x00, 0x03}},
      {"type byte 255", {0xFF}},
      {"32-byte body one byte short", body_past_field},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    const std::vector<uint8_t> p = PackageWithAad(b.aad);
    EXPECT_EQ(CodeOf([&] { get_aad_non_e2ee(2, p.data(), p.size(), AADHeader::Body64); }),
              kMalformed);
  }
  // Locating the field needs one byte past it, as for the generation.
  const std::vector<uint8_t> cut(package.begin(), package.begin() + 2 + 14 + aad.size());
  EXPECT_EQ(CodeOf([&] { get_aad_non_e2ee(2, cut.data(), cut.size(), AADHeader::Body32); }),
            kMalformed);
  EXPECT_EQ(CodeOf([&] { get_aad_non_e2ee(2, nullptr, 0, AADHeader::Body32); }), kMalformed);
}

TEST(MediaPackage, AdditionalDataUpTo255Bytes) {
  std::vector<uint8_t> out(1024);
  size_t len = 0;
  const std::vector<uint8_t> plaintext = {1};
  const std::vector<uint8_t> aad255(255, 0x00);
  encrypt_and_package_with_aad(1, out, &len, plaintext, TestKey(), TestIv(), aad255);
  // 30 is the fixed part without H: 1 for the IV length, 12 of IV, 1 for A and 16 of tag. With 255
  // bytes of additional data and 1 of plaintext the package has 287 bytes.
  EXPECT_EQ(len, 1 + 30 + 255 + 1u);
  out.resize(len);
  std::vector<uint8_t> opened;
  decrypt_package(1, opened, out, TestKey());
  EXPECT_TRUE(opened == plaintext) << "opened plaintext differs";

  std::vector<uint8_t> untouched(1024, 0xA5);
  size_t untouched_len = 5;
  // A is stored in one byte, in which 256 would become 0 and make readers place the ciphertext
  // wrongly. The refusal comes before anything is written: buffer and length keep their values.
  const std::vector<uint8_t> aad256(256, 0x00);
  EXPECT_EQ(CodeOf([&] {
              encrypt_and_package_with_aad(1, untouched.data(), &untouched_len, plaintext.data(),
                                           plaintext.size(), TestKey(), TestIv(), aad256);
            }),
            kInvalidArgument);
  EXPECT_EQ(untouched_len, 5u);
  EXPECT_TRUE(AllEqual(untouched.data(), untouched.size(), 0xA5));
}

TEST(MediaPackage, KnownCapacityIsCheckedBeforeWriting) {
  const std::vector<uint8_t> plaintext = Sequence(0x30, 100);
  const size_t exact = 2 + 34 + plaintext.size();

  // The package needs 2 + 34 + 100 = 136 bytes and the span offers 135. This refusal must leave
  // the output untouched, unlike a refused decryption, which zeroes it.
  std::vector<uint8_t> small(exact - 1, 0xA5);
  size_t len = 1;
  EXPECT_EQ(
      CodeOf([&] { encrypt_and_package_e2ee(2, small, &len, plaintext, TestKey(), TestIv(), 1); }),
      kInvalidArgument);
  EXPECT_TRUE(AllEqual(small.data(), small.size(), 0xA5)) << "wrote into a buffer too small";
  EXPECT_EQ(len, 1u);
  std::vector<uint8_t> fits(exact);
  encrypt_and_package_e2ee(2, fits, &len, plaintext, TestKey(), TestIv(), 1);
  ASSERT_EQ(len, exact);

  // One byte less than the plaintext. The span form clears all 99 bytes even though the package
  // itself is intact, so callers must not expect old output to survive a refused call.
  std::vector<uint8_t> room(plaintext.size() - 1, 0xA5);
  size_t opened_len = 1;
  EXPECT_EQ(CodeOf([&] { decrypt_package(2, room, &opened_len, fits, TestKey()); }),
            kInvalidArgument);
  EXPECT_TRUE(AllEqual(room.data(), room.size(), 0)) << "span form not wiped";
  EXPECT_EQ(opened_len, 1u);
  std::vector<uint8_t> more(plaintext.size() + 3, 0xA5);
  decrypt_package(2, more, &opened_len, fits, TestKey());
  ASSERT_EQ(opened_len, plaintext.size());
  EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), more.begin()));
  // On success only the plaintext's room is written; bytes of a larger span beyond it keep their
  // values.
  EXPECT_TRUE(AllEqual(more.data() + plaintext.size(), 3, 0xA5));
}

TEST(MediaPackage, NullPointersAreContractViolations) {
  std::vector<uint8_t> out(64);
  size_t len = 0;
  // The length is 1, so the null plaintext would really be read. With length 0 the same null
  // pointer is allowed, as the end of this test shows.
  EXPECT_THROW(encrypt_and_package_e2ee(2, out.data(), &len, nullptr, 1, TestKey(), TestIv(), 1),
               std::logic_error);
  EXPECT_THROW(encrypt_and_package_e2ee(2, nullptr, &len, out.data(), 1, TestKey(), TestIv(), 1),
               std::logic_error);
  EXPECT_THROW(
      encrypt_and_package_e2ee(2, out.data(), nullptr, out.data(), 1, TestKey(), TestIv(), 1),
      std::logic_error);
  EXPECT_THROW(decrypt_package(2, out.data(), &len, nullptr, 41, TestKey()), std::logic_error);
  const std::vector<uint8_t> package = HelloPackage();
  EXPECT_THROW(decrypt_package(2, out.data(), nullptr, package.data(), package.size(), TestKey()),
               std::logic_error);

  // An empty frame may come as a null pointer.
  encrypt_and_package_e2ee(2, out.data(), &len, nullptr, 0, TestKey(), TestIv(), 1);
  EXPECT_EQ(len, 36u);
  size_t opened_len = 9;
  // A package with an empty frame opens to nothing, so a null output is accepted here. The length
  // must still be set, from 9 to 0.
  decrypt_package(2, nullptr, &opened_len, out.data(), len, TestKey());
  EXPECT_EQ(opened_len, 0u);
}

// ---------------------------------------------------------------------------
// The per-thread cipher contexts

TEST(AesGcmCipherCache, AStreamUnderOneKeyIsKeyedOnce) {
  // Earlier tests may have left contexts on this thread, so the cache is cleared first. The
  // counters run on across tests, which is why the checks use differences from before.
  forget_cached_keys();
  const test_hooks::CipherCacheStats before = test_hooks::cipher_cache_stats();
  const SecretKey key = SequenceKey(0x90);
  const std::vector<uint8_t> frame = Sequence(0, 1200);
  std::vector<uint8_t> package(ciphertext_size_estimate_e2ee(2, frame.size()));
  std::vector<uint8_t> opened(frame.size());
  for (int i = 0; i < 10; ++i) {
    InitializationVector iv = TestIv();
    // Each frame gets its own IV, which shows that a cached context takes a new IV without being
    // keyed again.
    iv[11] = static_cast<uint8_t>(i);
    size_t len = 0;
    encrypt_and_package_e2ee(2, package.data(), &len, frame.data(), frame.size(), key, iv, 1);
    size_t opened_len = 0;
    decrypt_package(2, opened.data(), &opened_len, package.data(), len, key);
    ASSERT_TRUE(opened == frame) << "opened plaintext differs";
  }
  const test_hooks::CipherCacheStats after = test_hooks::cipher_cache_stats();
  // Ten frames sealed and opened make 20 cipher calls. The first in each direction sets up the
  // key, 2 in all, and the other 18 reuse it.
  EXPECT_EQ(after.keyings - before.keyings, 2u) << "one keying per direction";
  EXPECT_EQ(after.reuses - before.reuses, 18u);

  forget_cached_keys();
  std::vector<uint8_t> again;
  encrypt_and_package_e2ee(2, again, frame, key, TestIv(), 1);
  // Only a seal follows the clearing, so one direction is keyed again and the count rises by 1,
  // not 2.
  EXPECT_EQ(test_hooks::cipher_cache_stats().keyings - after.keyings, 1u) << "cleared cache reused";
}

TEST(AesGcmCipherCache, NeverServesAContextKeyedWithAnotherKey) {
  // Keys that differ only in their first or last byte catch a comparison of
  // part of the key; more keys than a thread caches force evictions.
  std::vector<SecretKey> keys;
  // Makes six keys. Those with a changed first byte share the other 31 bytes, and likewise those
  // with a changed last byte, so the cache must compare all 32 to tell them apart.
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> first_differs(32, 0x5C);
    first_differs[0] = static_cast<uint8_t>(i);
    keys.push_back(KeyFrom(first_differs));
    std::vector<uint8_t> last_differs(32, 0x5C);
    last_differs[31] = static_cast<uint8_t>(i);
    keys.push_back(KeyFrom(last_differs));
  }
  const std::vector<uint8_t> frame = Sequence(0x42, 100);

  // Each key's package made from a cleared cache is the reference.
  std::vector<std::vector<uint8_t>> reference;
  for (const SecretKey& key : keys) {
    // Clearing before each key forces a fresh setup, so the reference cannot itself come from a
    // context left by the key before.
    forget_cached_keys();
    std::vector<uint8_t> package;
    encrypt_and_package_e2ee(2, package, frame, key, TestIv(), 5);
    reference.push_back(package);
  }
  // Later rounds return to keys that were used, and perhaps evicted, in the round before. IV and
  // generation are fixed, so a correct package is equal to its reference byte for byte.
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < keys.size(); ++k) {
      SCOPED_TRACE("round " + std::to_string(round) + ", key " + std::to_string(k));
      std::vector<uint8_t> package;
      encrypt_and_package_e2ee(2, package, frame, keys[k], TestIv(), 5);
      EXPECT_EQ(ToHex(package), ToHex(reference[k]));
      std::vector<uint8_t> opened;
      decrypt_package(2, opened, reference[k], keys[k]);
      EXPECT_TRUE(opened == frame) << "opened plaintext differs";
      // Tries the next key in the list, wrapping at the end, right after a successful open with
      // the right one. Success here would mean that the cache had served the context of keys[k].
      const SecretKey& neighbour = keys[(k + 1) % keys.size()];
      EXPECT_EQ(CodeOf([&] { decrypt_package(2, opened, reference[k], neighbour); }),
                kDecryptionFailed);
    }
  }
}

// One frame each way under `key`, through the calling thread's cache.
void RoundTrip(const SecretKey& key) {
  // Makes two cipher calls, one per direction, so it adds two keyings with a new key or two reuses
  // with a cached one. The tests below count on this.
  const std::vector<uint8_t> frame = Sequence(0x21, 64);
  std::vector<uint8_t> package;
  encrypt_and_package_e2ee(2, package, frame, key, TestIv(), 3);
  std::vector<uint8_t> opened;
  decrypt_package(2, opened, package, key);
  ASSERT_TRUE(opened == frame) << "opened plaintext differs";
}

TEST(AesGcmCipherCache, ForgettingEmptiesTheCallersCacheAtOnce) {
  forget_cached_keys();
  const SecretKey key = SequenceKey(0x70);
  RoundTrip(key);
  const test_hooks::CipherCacheStats kept = test_hooks::cipher_cache_stats();
  EXPECT_EQ(kept.cached, 2u) << "one context per direction";

  forget_cached_keys();
  // The count is read straight after forgetting, with no cipher call between, so on the calling
  // thread the clearing cannot be put off to the next use.
  EXPECT_EQ(test_hooks::cipher_cache_stats().cached, 0u) << "before any further call";
  RoundTrip(key);
  const test_hooks::CipherCacheStats again = test_hooks::cipher_cache_stats();
  EXPECT_EQ(again.keyings - kept.keyings, 2u) << "a forgotten key is keyed afresh";
  // Neither direction may find its old context, so the second round trip adds two keyings and no
  // reuse.
  EXPECT_EQ(again.reuses, kept.reuses);
}

TEST(AesGcmCipherCacheThreads, ForgettingReachesAnotherThreadAtItsNextCall) {
  const SecretKey retired = SequenceKey(0x80);
  const SecretKey current = SequenceKey(0x81);
  // Two signals fix the order: the media thread fills its cache and fires keyed, the main thread
  // forgets the keys and fires forgotten, and only then does the media thread go on. Without them
  // the two could overlap and the counts would vary.
  std::promise<void> keyed;
  std::promise<void> forgotten;
  std::future<void> forgotten_seen = forgotten.get_future();
  test_hooks::CipherCacheStats before{};
  test_hooks::CipherCacheStats unseen{};
  test_hooks::CipherCacheStats after_next_call{};
  test_hooks::CipherCacheStats after_retired_again{};

  // The media thread keeps a stream under `retired`, then, once the key is
  // retired elsewhere, makes one call under another key.
  std::thread media([&] {
    RoundTrip(retired);
    before = test_hooks::cipher_cache_stats();
    keyed.set_value();
    forgotten_seen.wait();
    // Reading the statistics does not itself drop contexts: the two under the retired key are
    // still counted until the thread makes its next cipher call.
    unseen = test_hooks::cipher_cache_stats();
    std::vector<uint8_t> package;
    // A single seal under another key. It must drop both retired contexts and add its own, so the
    // count goes from 2 to 1.
    encrypt_and_package_e2ee(2, package, Sequence(0, 16), current, TestIv(), 4);
    after_next_call = test_hooks::cipher_cache_stats();
    RoundTrip(retired);
    after_retired_again = test_hooks::cipher_cache_stats();
  });
  keyed.get_future().wait();
  forget_cached_keys();
  forgotten.set_value();
  // The counters were written by the media thread. Joining it first makes them complete and
  // visible here.
  media.join();

  EXPECT_EQ(before.cached, 2u);
  EXPECT_EQ(unseen.cached, 2u) << "the media thread has made no call since";
  EXPECT_EQ(after_next_call.cached, 1u) << "only the context of the call's own key is left";
  EXPECT_EQ(after_retired_again.keyings - after_next_call.keyings, 2u)
      << "the retired key's schedules were gone, so both directions were keyed again";
}

TEST(AesGcmCipherCacheThreads, ConcurrentStreamsKeepTheirOwnKeys) {
  constexpr int kThreads = 4;
  constexpr int kFrames = 50;
  const std::vector<uint8_t> frame = Sequence(0x07, 300);
  std::vector<SecretKey> keys;
  std::vector<std::vector<uint8_t>> reference;
  for (int t = 0; t < kThreads; ++t) {
    keys.push_back(SequenceKey(static_cast<uint8_t>(0x10 * (t + 1))));
    std::vector<uint8_t> package;
    // The references are made on the main thread, so the workers are compared with packages that
    // came from another thread's cache.
    encrypt_and_package_e2ee(4, package, frame, keys.back(), TestIv(), 11);
    reference.push_back(package);
  }

  struct Result {
    int mismatches = 0;
    int unexpected = 0;
    uint64_t keyings = 0;
  };
  // Sized before the threads start, so the references they take stay valid. Each worker writes
  // only its own element, and the main thread reads them after joining, so no lock is needed.
  std::vector<Result> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the rest
    // is captured by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      Result& r = results[t];
      try {
        const SecretKey& own = keys[t];
        // Each worker seals with its own key and opens its neighbour's reference, the last worker
        // taking the first one's. Every key is thus in use on two threads at the same time, in
        // opposite directions.
        const int other = (t + 1) % kThreads;
        std::vector<uint8_t> package(ciphertext_size_estimate_e2ee(4, frame.size()));
        std::vector<uint8_t> opened(frame.size());
        for (int i = 0; i < kFrames; ++i) {
          size_t len = 0;
          encrypt_and_package_e2ee(4, package.data(), &len, frame.data(), frame.size(), own,
                                   TestIv(), 11);
          // The sizes are compared first. The buffer has the estimate's 354 bytes and the
          // reference 338, so std::equal stays inside the buffer.
          if (len != reference[t].size() ||
              !std::equal(reference[t].begin(), reference[t].end(), package.begin())) {
            ++r.mismatches;
          }
          size_t opened_len = 0;
          decrypt_package(4, opened.data(), &opened_len, reference[other].data(),
                          reference[other].size(), keys[other]);
          if (opened != frame) ++r.mismatches;
        }
        // Taken as it stands and not as a difference, since the statistics belong to the thread
        // and this one has just started. 50 seals under one key and 50 opens under another must
        // give 2.
        r.keyings = test_hooks::cipher_cache_stats().keyings;
      } catch (...) {
        // An exception that left the thread function would end the whole process through
        // std::terminate. It is counted instead and reported after the join.
        ++r.unexpected;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(results[t].mismatches, 0);
    EXPECT_EQ(results[t].unexpected, 0);
    EXPECT_EQ(results[t].keyings, 2u) << "each thread keys its own contexts once per direction";
  }
}

}  // namespace
}  // namespace aesgcm
}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
