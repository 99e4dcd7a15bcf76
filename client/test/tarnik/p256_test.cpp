/*
 * Checks P-256 signing, key handling and shared-secret derivation against published key pairs and
 * against libcrypto used directly. The signature tests share one fixed key pair and hash, and a
 * second ECDSA implementation built from the same pair lets each side verify what the other
 * signed. The refusal tests are tables: each row runs one call through CodeOf and compares the
 * result with an expected code, 0 for accepted input. The shared-secret tests use bare scalars and
 * points instead of tagged keys.
 */
#include "tarnik/cpp/p256.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/tarnik_test_util.h"

namespace halcyx {
namespace tarnik {
namespace {

using testdata::CodeOf;
using testdata::Fixed;
using testdata::FromHex;
using testdata::Sha256;

using signing::p256::DetachedSig;
using signing::p256::KeyPair;
using signing::p256::PrivateKey;
using signing::p256::PublicKey;
namespace lowlevel = signing::p256::lowlevel;

// RFC 6979 appendix A.2.5: the P-256 key pair (private x, public Ux || Uy).
const char kRfc6979Scalar[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// The leading 04 marks an uncompressed point, so the value is 1 + 32 + 32 = 65 bytes.
const char kRfc6979Point[] =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The order n of the P-256 group.
const char kOrder[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

KeyPair Rfc6979Pair() {
  // from_raw takes the bare scalar or point. The key objects hold two more bytes in front, a
  // version and a type, which the tests below reach through mutable_data().
  return KeyPair{PrivateKey::from_raw(FromHex(kRfc6979Scalar)),
                 PublicKey::from_raw(FromHex(kRfc6979Point))};
}

// Plain libcrypto ECDSA with SHA-256 over `message`, for cross-checking.
class PlainEcdsa {
 public:
  // Imports the pair into an EVP_PKEY. Only raw() is passed on, because libcrypto knows nothing of
  // the version and type bytes. A failed step is reported as a test failure but does not stop the
  // constructor, so key_ may then stay null.
  explicit PlainEcdsa(const KeyPair& pair) {
    auto point = pair.public_key.raw().to_vector();
    // The builder keeps only pointers to the values pushed into it, so scalar and point must both
    // live until OSSL_PARAM_BLD_to_param has copied them.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> scalar(
        BN_bin2bn(pair.private_key.raw().data(), 32, nullptr), &BN_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                     point.size());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()), 1);
    // EVP_PKEY_fromdata hands over ownership of the new key, and key_ frees it from here on.
    key_.reset(key);
  }

  std::vector<uint8_t> Sign(const std::vector<uint8_t>& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // A DER signature for P-256 takes at most 72 bytes: 2 for the sequence header, and for each of
    // r and s a 2-byte header and up to 33 bytes. The length varies between signatures, so size
    // goes in as the capacity and comes back as the length used.
    std::vector<uint8_t> sig(80);
    size_t size = sig.size();
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &size, message.data(), message.size()), 1);
    sig.resize(size);
    return sig;
  }

  bool Verify(const std::vector<uint8_t>& message, const std::vector<uint8_t>& sig) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()), 1);
    // A mismatch gives 0 and other errors may give a negative value. Comparing with 1 turns both
    // into false, where a plain conversion to bool would count a negative result as success.
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

class P256Signature : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so pair_ must stay above plain_, which reads it.
  const KeyPair pair_ = Rfc6979Pair();
  const Hash32 hash_ =
      Fixed<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  PlainEcdsa plain_{pair_};
};

// Signature bytes are not compared, since ECDSA as libcrypto runs it here picks a fresh nonce for
// each signature. Each form is checked both ways instead: plain_ verifies what sign_hash made, and
// verify_hash accepts what plain_ signed.
TEST_F(P256Signature, DigestIsTheHashAloneOrTheContextHashThenTheHash) {
  const std::vector<uint8_t> hash(hash_.begin(), hash_.end());
  // Without a context the signature is ECDSA-SHA256 over the 32 hash bytes.
  EXPECT_TRUE(plain_.Verify(hash, signing::p256::sign_hash(pair_, std::nullopt, hash_)));
  EXPECT_EQ(CodeOf([&] {
              signing::p256::verify_hash(pair_.public_key, std::nullopt, hash_, plain_.Sign(hash));
            }),
            0);

  // With one, over SHA-256(context) || hash.
  const Hash32 label = Sha256({'l', 'a', 'b', 'e', 'l'});
  // The message is 32 + 32 = 64 bytes, context hash first. ECDSA then hashes it once more.
  std::vector<uint8_t> message(label.begin(), label.end());
  message.insert(message.end(), hash_.begin(), hash_.end());
  EXPECT_TRUE(plain_.Verify(message, signing::p256::sign_hash(pair_, "label", hash_)));
  EXPECT_EQ(CodeOf([&] {
              signing::p256::verify_hash(pair_.public_key, "label", hash_, plain_.Sign(message));
            }),
            0);
}

TEST_F(P256Signature, VerifiesOnlyUnderTheSameContext) {
  struct Case {
    const char* name;
    std::optional<std::string> sign_context;
    std::optional<std::string> verify_context;
    int32_t code;
  } cases[] = {
      {"no context", std::nullopt, std::nullopt, 0},
      {"same context", std::string("A"), std::string("A"), 0},
      {"empty context", std::string(), std::string(), 0},
      // An empty context still puts SHA-256 of nothing in front of the hash.
      {"none, then empty", std::nullopt, std::string(), 8},
      {"empty, then none", std::string(), std::nullopt, 8},
      {"other context", std::string("A"), std::string("B"), 8},
      // A P-256 context is taken whole, NUL bytes and all.
      {"NUL inside", std::string("A\0B", 3), std::string("A"), 8},
      {"NUL inside, both", std::string("A\0B", 3), std::string("A\0B", 3), 0},
  };
  // Keeps an absent context apart from an empty one, which the table expects to behave
  // differently. The view points into the row's string, so the row must outlive the call.
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same expectation.
    SCOPED_TRACE(c.name);
    const DetachedSig sig = signing::p256::sign_hash(pair_, view(c.sign_context), hash_);
    EXPECT_EQ(CodeOf([&] {
                signing::p256::verify_hash(pair_.public_key, view(c.verify_context), hash_, sig);
              }),
              c.code);
  }
}

TEST_F(P256Signature, RefusesDamagedSignaturesAndKeys) {
  const DetachedSig sig = signing::p256::sign_hash(pair_, "A", hash_);
  Hash32 other_hash = hash_;
  other_hash[0] ^= 0x01;
  // The DER lengths stay intact, so this signature still parses and only the value of s changes.
  DetachedSig flipped = sig;
  flipped.at(flipped.size() - 1) ^= 0x01;  // the last byte of s
  DetachedSig trailing = sig;
  trailing.push_back(0);
  // For a given x only y and p - y lie on the curve. Here the last byte of y goes from 0x99 to
  // 0x98, which gives neither.
  PublicKey off_curve = pair_.public_key;
  off_curve.mutable_data()[PublicKey::kSize - 1] ^= 0x01;
  PublicKey compressed_prefix = pair_.public_key;
  // Byte 2 is the point's own prefix, after the version and type. The length stays that of an
  // uncompressed point, though 0x02 announces one with x alone.
  compressed_prefix.mutable_data()[2] = 0x02;
  PublicKey version_2 = pair_.public_key;
  version_2.mutable_data()[0] = 2;
  PublicKey typed_secret = pair_.public_key;
  typed_secret.mutable_data()[1] = 6;

  // Each row differs from the first in one input, so its code can be traced to that change. A
  // signature that parses but does not match gives 8, while bytes that are no DER sequence give 9.
  struct Case {
    const char* name;
    PublicKey key;
    Hash32 hash;
    DetachedSig sig;
    int32_t code;
  } cases[] = {
      {"as signed", pair_.public_key, hash_, sig, 0},
      {"other hash", pair_.public_key, other_hash, sig, 8},
      {"last byte flipped", pair_.public_key, hash_, flipped, 8},
      {"a byte after the DER", pair_.public_key, hash_, trailing, 8},
      {"empty signature", pair_.public_key, hash_, {}, 9},
      {"not DER", pair_.public_key, hash_, {0x01, 0x02, 0x03}, 9},
      {"point off the curve", off_curve, hash_, sig, 14},
      {"point with a compressed prefix", compressed_prefix, hash_, sig, 14},
      {"key version 2", version_2, hash_, sig, 23},
      {"key typed as secret", typed_secret, hash_, sig, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { signing::p256::verify_hash(c.key, "A", c.hash, c.sig); }), c.code);
  }
}

TEST_F(P256Signature, SigningRefusesBadTagsScalarsAndPoints) {
  // Changes a copy, so the fixture's pair stays intact for the other rows.
  auto with = [&](auto change) {
    KeyPair pair = pair_;
    change(pair);
    return pair;
  };
  // A valid scalar lies in 1 to n - 1, so 0 and n are the nearest values outside at either end.
  // The public half is checked too, although the ECDSA computation itself needs only the scalar.
  struct Case {
    const char* name;
    KeyPair pair;
    int32_t code;
  } cases[] = {
      {"as given", pair_, 0},
      {"secret version 0", with([](KeyPair& p) { p.private_key.mutable_data()[0] = 0; }), 23},
      {"secret typed as public", with([](KeyPair& p) { p.private_key.mutable_data()[1] = 5; }), 24},
      {"public typed as secret", with([](KeyPair& p) { p.public_key.mutable_data()[1] = 6; }), 24},
      {"scalar 0",
       with([](KeyPair& p) { p.private_key = PrivateKey::from_raw(std::vector<uint8_t>(32, 0)); }),
       13},
      {"scalar n", with([](KeyPair& p) { p.private_key = PrivateKey::from_raw(FromHex(kOrder)); }),
       13},
      {"point off the curve",
       with([](KeyPair& p) { p.public_key.mutable_data()[PublicKey::kSize - 1] ^= 0x01; }), 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { signing::p256::sign_hash(c.pair, std::nullopt, hash_); }), c.code);
  }
}

TEST(P256Keys, GeneratedPairsAreTaggedUncompressedAndSign) {
  const KeyPair a = signing::p256::generate_keypair();
  const KeyPair b = signing::p256::generate_keypair();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(a.private_key.bytes().subspan(0, 2).to_vector(), (std::vector<uint8_t>{1, 6}));
  // The third byte, 4, is the uncompressed-point prefix that follows version 1 and type 5.
  EXPECT_EQ(a.public_key.bytes().subspan(0, 3).to_vector(), (std::vector<uint8_t>{1, 5, 4}));

  const Hash32 hash{};
  const DetachedSig sig = signing::p256::sign_hash(a, "A", hash);
  EXPECT_EQ(CodeOf([&] { signing::p256::verify_hash(a.public_key, "A", hash, sig); }), 0);
  EXPECT_EQ(CodeOf([&] { signing::p256::verify_hash(b.public_key, "A", hash, sig); }), 8);
  // GoogleTest prints operands when an assertion fails, so the printed form must not reveal the
  // scalar.
  EXPECT_EQ(::testing::PrintToString(a.private_key), "p256::PrivateKey(redacted)");
}

// RFC 5903 section 8.1: the initiator's (i, g^i) and responder's (r, g^r)
// P-256 keys and the x coordinate of g^ir.
lowlevel::KeyPair Rfc5903Initiator() {
  return lowlevel::KeyPair{
      Fixed<32>("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433"),
      Fixed<65>("04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
                "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3")};
}
lowlevel::KeyPair Rfc5903Responder() {
  return lowlevel::KeyPair{
      Fixed<32>("c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53"),
      Fixed<65>("04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
                "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab")};
}
const char kRfc5903SharedX[] = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

// Only the 32-byte x coordinate is hashed, without y or a prefix. Both sides must agree because i
// times g^r and r times g^i are the same point.
TEST(P256SharedSecret, IsSha256OfTheRfc5903SharedX) {
  const auto i = Rfc5903Initiator();
  const auto r = Rfc5903Responder();
  const Hash32 expected = Sha256(FromHex(kRfc5903SharedX));
  const auto from_i = signing::p256::tarnik_lowlevel_p256_shared_secret(i, r.public_point);
  const auto from_r = signing::p256::tarnik_lowlevel_p256_shared_secret(r, i.public_point);
  EXPECT_EQ(from_i.span().to_vector(), std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(from_i, from_r);
}

TEST(P256SharedSecret, RefusesBadScalarsAndPoints) {
  const auto i = Rfc5903Initiator();
  const auto r = Rfc5903Responder();
  // A vector, unlike the fixed 65-byte public_point, can also hold the 64-byte, 66-byte and empty
  // inputs used below.
  std::vector<uint8_t> peer(r.public_point.begin(), r.public_point.end());
  // Takes the vector by value, so peer itself is never altered.
  auto changed = [](std::vector<uint8_t> v, size_t at) {
    v[at] ^= 0x01;
    return v;
  };
  lowlevel::KeyPair zero_scalar = i;
  zero_scalar.private_scalar.fill(0);
  lowlevel::KeyPair own_off_curve = i;
  // Index 64 is the last byte of y: 0xb3 becomes 0xb2 and the point leaves the curve.
  own_off_curve.public_point[64] ^= 0x01;

  struct Case {
    const char* name;
    // Points at one of the local pairs above, which outlive the table.
    const lowlevel::KeyPair* own;
    std::vector<uint8_t> peer;
    int32_t code;
  } cases[] = {
      {"as given", &i, peer, 0},
      {"peer off the curve", &i, changed(peer, 64), 14},
      {"peer one byte short", &i, std::vector<uint8_t>(peer.begin(), peer.end() - 1), 14},
      {"peer one byte long", &i,
       [&] {
         auto v = peer;
         v.push_back(0);
         return v;
       }(),
       14},
      {"empty peer", &i, {}, 14},
      {"own scalar 0", &zero_scalar, peer, 13},
      {"own point off the curve", &own_off_curve, peer, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The derivation needs only the own scalar and the peer's point, yet a bad own point is
    // expected to be refused as well, with the same code 14 as a bad peer.
    EXPECT_EQ(CodeOf([&] { signing::p256::tarnik_lowlevel_p256_shared_secret(*c.own, c.peer); }),
              c.code);
  }
}

}  // namespace
}  // namespace tarnik
}  // namespace halcyx
