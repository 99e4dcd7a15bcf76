/*
 * Checks loading, signature verification and PEM output of RSA and elliptic-curve public keys
 * against stored vectors. A test takes keys and signatures from one shared table, often alters a
 * copy of an input, and compares the code that CodeOf gives for the call: 0 where it must succeed,
 * otherwise the number of the expected refusal. The table is built on first use and only read
 * afterwards, which lets the threaded test use it without a lock. Other tests cover what copies of
 * a key share and what one verification may leave behind for the next.
 */
#include "tarnik/cpp/jwk.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/tarnik_test_util.h"
#include "tarnik/vector_file.h"

namespace halcyx {
namespace tarnik {
namespace signing {
namespace hilev {
namespace {

using Bytes = std::vector<uint8_t>;
using RsaDigest = PublicKeyRSA::Digest;
using EcDigest = PublicKeyEC::Digest;
using Curve = PublicKeyEC::Curve;

using testdata::CodeOf;
using testdata::FromHex;

// The vectors of data/jwk_vectors.txt: public numbers and signatures made by
// an independent implementation, by key name.
struct Vectors {
  Bytes message;
  // Holds every vector of the file, including the one named message, which carries the signed text
  // rather than a key.
  std::map<std::string, testdata::Vector> keys;

  // The lookup with at() throws on an unknown key name, so a misspelt name stops the test instead
  // of passing empty bytes on to a case that expects a refusal.
  Bytes field(const std::string& key, const std::string& name) const {
    return keys.at(key).bytes(name);
  }
  Bytes sig(const std::string& key, const std::string& scheme) const { return field(key, scheme); }
  PublicKeyRSA rsa(const std::string& key) const {
    return PublicKeyRSA::Load(field(key, "n"), field(key, "e"));
  }
  PublicKeyEC ec(const std::string& key, Curve curve) const {
    return PublicKeyEC::Load(curve, field(key, "x"), field(key, "y"));
  }
};

// The static is initialised once even if several threads arrive first together, and the reference
// stays valid until the program ends.
const Vectors& TheVectors() {
  static const Vectors v = [] {
    Vectors out;
    for (const auto& vec : testdata::LoadVectors("jwk_vectors.txt")) out.keys[vec.name] = vec;
    // If the file has no such vector, at() throws, the static stays uninitialised and the next
    // call tries the load again.
    out.message = out.keys.at("message").bytes("message");
    return out;
  }();
  return v;
}

// Works on its own copy, so the shared vectors stay intact. Toggling a bit always changes the
// byte, and at() throws if the index lies outside the input.
Bytes Flipped(Bytes b, size_t index) {
  b.at(index) ^= 0x01;
  return b;
}

// Cuts or extends at the end only: a 64-byte signature resized to 63 loses its last byte, and
// resized to 65 gains a trailing zero.
Bytes Resized(Bytes b, size_t size) {
  b.resize(size, 0x00);
  return b;
}

TEST(JwkRsa, VerifiesEachScheme) {
  const Vectors& v = TheVectors();
  const PublicKeyRSA key = v.rsa("rsa2048");
  const struct {
    // Serves both as the trace label and as the field name under which the signature is stored.
    const char* scheme;
    RsaDigest digest;
  } kCases[] = {
      {"pkcs1-sha256", RsaDigest::kSha256Pkcs1}, {"pkcs1-sha384", RsaDigest::kSha384Pkcs1},
      {"pkcs1-sha512", RsaDigest::kSha512Pkcs1}, {"pss-sha256", RsaDigest::kSha256Pss},
      {"pss-sha384", RsaDigest::kSha384Pss},     {"pss-sha512", RsaDigest::kSha512Pss},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scheme);
    EXPECT_EQ(CodeOf([&] { key.VerifyRSA(v.message, c.digest, v.sig("rsa2048", c.scheme)); }), 0);
  }
}

TEST(JwkRsa, RefusesSignaturesThatDoNotMatch) {
  const Vectors& v = TheVectors();
  const PublicKeyRSA key = v.rsa("rsa2048");
  const Bytes good = v.sig("rsa2048", "pkcs1-sha256");
  const struct {
    const char* name;
    Bytes message;
    RsaDigest digest;
    Bytes sig;
    // A signature of the wrong length, even an empty one, gives the same 8 as one that does not
    // match. Only the digest values outside the enumeration give 43, although the signature passed
    // with them is a good one.
    int code;
  } kCases[] = {
      {"flipped message byte", Flipped(v.message, 3), RsaDigest::kSha256Pkcs1, good, 8},
      {"flipped signature byte", v.message, RsaDigest::kSha256Pkcs1, Flipped(good, 100), 8},
      {"signature one byte short", v.message, RsaDigest::kSha256Pkcs1,
       Resized(good, good.size() - 1), 8},
      {"signature one byte long", v.message, RsaDigest::kSha256Pkcs1,
       Resized(good, good.size() + 1), 8},
      {"empty signature", v.message, RsaDigest::kSha256Pkcs1, Bytes{}, 8},
      {"other digest", v.message, RsaDigest::kSha384Pkcs1, good, 8},
      {"PKCS#1 signature checked as PSS", v.message, RsaDigest::kSha256Pss, good, 8},
      {"PSS signature checked as PKCS#1", v.message, RsaDigest::kSha256Pkcs1,
       v.sig("rsa2048", "pss-sha256"), 8},
      {"signature of another key", v.message, RsaDigest::kSha256Pkcs1,
       v.sig("rsa2048e3", "pkcs1-sha256"), 8},
      // PSS salts other than the digest length are refused, though the
      // signature is otherwise valid.
      {"PSS with an empty salt", v.message, RsaDigest::kSha256Pss, v.sig("rsa2048", "pss0-sha256"),
       8},
      {"PSS with the longest salt", v.message, RsaDigest::kSha256Pss,
       v.sig("rsa2048", "pssmax-sha256"), 8},
      {"digest value 6", v.message, static_cast<RsaDigest>(6), good, 43},
      {"digest value -1", v.message, static_cast<RsaDigest>(-1), good, 43},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { key.VerifyRSA(c.message, c.digest, c.sig); }), c.code);
  }
}

TEST(JwkRsa, EachVerificationStartsFromTheKeysReadyContext) {
  // The context a key sets up at its first verification of a scheme keeps
  // that scheme's rules, and no verification leaves anything in it.
  const Vectors& v = TheVectors();
  const PublicKeyRSA key = v.rsa("rsa2048");
  // The original and the copy take turns below, so anything one call left in state they share
  // would show in the next.
  const PublicKeyRSA copy = key;
  // The first round includes the set-up of each scheme; the second repeats the same calls when
  // that set-up is already done.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(CodeOf([&] {
                key.VerifyRSA(v.message, RsaDigest::kSha256Pss, v.sig("rsa2048", "pss-sha256"));
              }),
              0);
    // The empty salt must still be refused right after a good PSS check: the salt length rule has
    // to survive in the reused context.
    EXPECT_EQ(CodeOf([&] {
                copy.VerifyRSA(v.message, RsaDigest::kSha256Pss, v.sig("rsa2048", "pss0-sha256"));
              }),
              8);
    EXPECT_EQ(CodeOf([&] {
                key.VerifyRSA(Flipped(v.message, 0), RsaDigest::kSha256Pss,
                              v.sig("rsa2048", "pss-sha256"));
              }),
              8);
    // Switching to PKCS#1 straight after a failed PSS check shows that neither the padding nor the
    // failure carries over.
    EXPECT_EQ(CodeOf([&] {
                copy.VerifyRSA(v.message, RsaDigest::kSha256Pkcs1, v.sig("rsa2048", "pkcs1-sha256"));
              }),
              0);
  }
}

TEST(JwkRsa, LoadRefusesWeakKeys) {
  const Vectors& v = TheVectors();
  Bytes n2047 = v.field("rsa2048", "n");
  // Shifting the modulus right by one bit leaves a 2047-bit number.
  for (size_t i = n2047.size(); i-- > 0;) {
    // Going from the last byte to the first matters, because the byte before must still hold its
    // old value when its low bit is carried over. For 81 02, the last byte becomes 01 | 80 = 81
    // and the first 40, giving 40 81.
    n2047[i] = static_cast<uint8_t>((n2047[i] >> 1) | (i > 0 ? (n2047[i - 1] & 1) << 7 : 0));
  }
  const Bytes n = v.field("rsa2048", "n");
  const struct {
    const char* name;
    // The 2047-bit modulus fills as many bytes as the 2048-bit one, since its top byte only drops
    // below 0x80. A limit that counted bytes would let it through.
    Bytes n;
    Bytes e;
  } kCases[] = {
      {"1024-bit modulus", v.field("rsa1024", "n"), v.field("rsa1024", "e")},
      {"2047-bit modulus", n2047, {0x01, 0x00, 0x01}},
      {"empty modulus", {}, {0x01, 0x00, 0x01}},
      {"even exponent 65536", n, {0x01, 0x00, 0x00}},
      {"even exponent 2", n, {0x02}},
      {"exponent 1", n, {0x01}},
      {"exponent 0", n, {0x00}},
      {"empty exponent", n, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Load itself must throw, so a key that breaks these rules never exists as an object.
    EXPECT_EQ(CodeOf([&] { PublicKeyRSA::Load(c.n, c.e); }), 46);
  }
}

TEST(JwkRsa, AcceptsSmallOddExponentAndLeadingZeros) {
  const Vectors& v = TheVectors();
  const PublicKeyRSA e3 = v.rsa("rsa2048e3");
  EXPECT_EQ(CodeOf([&] {
              e3.VerifyRSA(v.message, RsaDigest::kSha256Pkcs1, v.sig("rsa2048e3", "pkcs1-sha256"));
            }),
            0);
  Bytes n = v.field("rsa2048", "n");
  n.insert(n.begin(), 0x00);
  // Leading zeros do not change a big-endian number, so the padded modulus and 65537 written in
  // four bytes must give a key that verifies the same signature.
  const PublicKeyRSA padded = PublicKeyRSA::Load(n, Bytes{0x00, 0x01, 0x00, 0x01});
  EXPECT_EQ(CodeOf([&] {
              padded.VerifyRSA(v.message, RsaDigest::kSha256Pkcs1,
                               v.sig("rsa2048", "pkcs1-sha256"));
            }),
            0);
}

TEST(JwkEc, VerifiesOnEachCurveWithAnyDigest) {
  const Vectors& v = TheVectors();
  // The digest is chosen apart from the curve, so P-256 is also tried with the longer SHA-384 and
  // SHA-512. The p256shortx key has an x that begins with a zero byte, which must be kept for the
  // coordinate to have its full width.
  const struct {
    const char* key;
    Curve curve;
    const char* scheme;
    EcDigest digest;
  } kCases[] = {
      {"p256", Curve::kP256, "ecdsa-sha256", EcDigest::kSha256},
      {"p256", Curve::kP256, "ecdsa-sha384", EcDigest::kSha384},
      {"p256", Curve::kP256, "ecdsa-sha512", EcDigest::kSha512},
      {"p384", Curve::kP384, "ecdsa-sha384", EcDigest::kSha384},
      {"p521", Curve::kP521, "ecdsa-sha512", EcDigest::kSha512},
      {"p256shortx", Curve::kP256, "ecdsa-sha256", EcDigest::kSha256},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.scheme);
    const PublicKeyEC key = v.ec(c.key, c.curve);
    EXPECT_EQ(CodeOf([&] { key.VerifyEC(v.message, c.digest, v.sig(c.key, c.scheme)); }), 0);
  }
}

TEST(JwkEc, RefusesBadSignatures) {
  const Vectors& v = TheVectors();
  const PublicKeyEC key = v.ec("p256", Curve::kP256);
  const Bytes good = v.sig("p256", "ecdsa-sha256");
  // A P-256 signature here is r followed by s, 32 bytes each with no DER wrapping, so exchanging
  // the halves keeps the length valid and only the values wrong.
  Bytes swapped(good.begin() + 32, good.end());
  swapped.insert(swapped.end(), good.begin(), good.begin() + 32);
  const struct {
    const char* name;
    Bytes message;
    EcDigest digest;
    Bytes sig;
    // Any length other than 64 gives 49. With 64 bytes, a signature that does not verify gives 8,
    // and that includes r and s of zero.
    int code;
  } kCases[] = {
      {"63 bytes", v.message, EcDigest::kSha256, Resized(good, 63), 49},
      {"65 bytes", v.message, EcDigest::kSha256, Resized(good, 65), 49},
      {"empty", v.message, EcDigest::kSha256, Bytes{}, 49},
      {"P-384 sized", v.message, EcDigest::kSha256, v.sig("p384", "ecdsa-sha384"), 49},
      {"flipped byte of r", v.message, EcDigest::kSha256, Flipped(good, 5), 8},
      {"flipped byte of s", v.message, EcDigest::kSha256, Flipped(good, 63), 8},
      {"r and s swapped", v.message, EcDigest::kSha256, swapped, 8},
      {"r and s zero", v.message, EcDigest::kSha256, Bytes(64, 0), 8},
      {"flipped message byte", Flipped(v.message, 0), EcDigest::kSha256, good, 8},
      {"other digest", v.message, EcDigest::kSha384, good, 8},
      {"digest value 3", v.message, static_cast<EcDigest>(3), good, 43},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { key.VerifyEC(c.message, c.digest, c.sig); }), c.code);
  }
}

TEST(JwkEc, LoadRefusesBadCoordinates) {
  const Vectors& v = TheVectors();
  const Bytes x = v.field("p256", "x");
  const Bytes y = v.field("p256", "y");
  const Bytes short_x = v.field("p256shortx", "x");
  // P-521 coordinates take 66 bytes, as 521 bits are 65 full bytes and one bit more.
  const Bytes p521_x = v.field("p521", "x");
  // The row that drops this byte is meant to lose only a zero, leaving the same number in 31
  // bytes; with another vector it would test something else.
  ASSERT_EQ(short_x.at(0), 0x00);
  // The field prime of P-256: the right length, but not a coordinate.
  const Bytes p256_prime =
      FromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  const struct {
    const char* name;
    Curve curve;
    Bytes x;
    Bytes y;
    // An unknown curve gives 48, even with good coordinates. A coordinate that is not exactly the
    // curve's width gives 49, so unlike the RSA numbers these may not gain or lose leading zeros.
    // Coordinates of the right width that form no point on the curve give 50.
    int code;
  } kCases[] = {
      {"curve value 3", static_cast<Curve>(3), x, y, 48},
      {"curve value -1", static_cast<Curve>(-1), x, y, 48},
      {"x with its leading zero dropped", Curve::kP256, Bytes(short_x.begin() + 1, short_x.end()),
       v.field("p256shortx", "y"), 49},
      {"y one byte long", Curve::kP256, x, Resized(y, 33), 49},
      {"empty x", Curve::kP256, Bytes{}, y, 49},
      {"P-256 point on P-384", Curve::kP384, x, y, 49},
      {"P-521 x of 65 bytes", Curve::kP521, Bytes(p521_x.begin() + 1, p521_x.end()),
       v.field("p521", "y"), 49},
      {"flipped byte of y", Curve::kP256, x, Flipped(y, 31), 50},
      {"x equal to the field prime", Curve::kP256, p256_prime, y, 50},
      {"origin", Curve::kP256, Bytes(32, 0), Bytes(32, 0), 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { PublicKeyEC::Load(c.curve, c.x, c.y); }), c.code);
  }
}

// Lets OpenSSL parse the PEM and encode the key again as DER, so the comparison does not depend on
// how the base64 lines are broken.
Bytes SpkiOfPem(const std::string& pem) {
  // The BIO reads the string's memory in place, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // Empty bytes for unreadable PEM make the caller's comparison fail without a crash.
  if (!key) return {};
  // Starting from null makes i2d_PUBKEY allocate the buffer, which is then ours to release with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key.get(), &der);
  // A negative length signals an error; treating it as 0 gives an empty result.
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

TEST(JwkSerialize, WritesTheSubjectPublicKeyInfoAsPem) {
  const Vectors& v = TheVectors();
  const struct {
    const char* key;
    // Wrapping the call lets RSA and EC keys, which are different types, share one table.
    std::function<std::string()> serialize;
  } kCases[] = {
      {"rsa2048", [&] { return v.rsa("rsa2048").Serialize(); }},
      {"p256", [&] { return v.ec("p256", Curve::kP256).Serialize(); }},
      {"p384", [&] { return v.ec("p384", Curve::kP384).Serialize(); }},
      {"p521", [&] { return v.ec("p521", Curve::kP521).Serialize(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    const std::string pem = c.serialize();
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    // The end line is 24 characters plus its newline, so these 25 must be the very last of the
    // text.
    EXPECT_EQ(pem.substr(pem.size() - 25), "-----END PUBLIC KEY-----\n");
    EXPECT_EQ(SpkiOfPem(pem), v.field(c.key, "spki"));
  }
}

TEST(JwkKey, CopiesShareTheKeyBeyondTheOriginal) {
  const Vectors& v = TheVectors();
  // Declared outside the block so that the copies outlive both original and assigned.
  std::vector<PublicKeyEC> copies;
  {
    const PublicKeyEC original = v.ec("p384", Curve::kP384);
    copies.push_back(original);
    // Starts as a key on another curve, so the assignment has to replace a key already held, curve
    // included.
    PublicKeyEC assigned = v.ec("p256", Curve::kP256);
    assigned = original;
    copies.push_back(assigned);
  }
  for (const PublicKeyEC& key : copies) {
    EXPECT_EQ(
        CodeOf([&] { key.VerifyEC(v.message, EcDigest::kSha384, v.sig("p384", "ecdsa-sha384")); }),
        0);
  }
}

TEST(JwkThreads, OneKeyVerifiesOnManyThreads) {
  const Vectors& v = TheVectors();
  const PublicKeyRSA rsa = v.rsa("rsa2048");
  const PublicKeyEC ec = v.ec("p256", Curve::kP256);
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  // One counter per thread, written without a lock and read only after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t; the two keys are
    // captured by reference, so all threads use the same objects.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The comparison adds 1 for each unexpected result, and the main thread turns the totals
        // into test failures.
        failures[t] +=
            CodeOf([&] {
              rsa.VerifyRSA(v.message, RsaDigest::kSha256Pss, v.sig("rsa2048", "pss-sha256"));
            }) != 0;
        failures[t] += CodeOf([&] {
                         ec.VerifyEC(v.message, EcDigest::kSha256, v.sig("p256", "ecdsa-sha256"));
                       }) != 0;
        // A copy made and dropped on this thread must not disturb the others.
        const PublicKeyEC copy = ec;
        // This check must fail with 8, so refusals run among the successes of other threads; a
        // code of 0 counts as a failure here.
        failures[t] += CodeOf([&] {
                         copy.VerifyEC(Flipped(v.message, 1), EcDigest::kSha256,
                                       v.sig("p256", "ecdsa-sha256"));
                       }) != 8;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace hilev
}  // namespace signing
}  // namespace tarnik
}  // namespace halcyx
