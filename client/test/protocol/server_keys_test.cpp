/*
 * Checks a single ServerKey from its content hash to its acceptance by VerifyServerKey, which
 * needs a valid self-signature, a known certificate fingerprint and a binding signature by that
 * certificate's key. Helpers build a correctly signed key and the fixture keeps one good example;
 * tests copy and alter it, signing again where the content changes but the fault under test lies
 * elsewhere. Further tests fix the time window a verified key covers and the encodings of the
 * binding bundle and the key list. The last one takes the certificate key from a verified chain
 * instead of a fixed map.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/server_keys/cert_chain.h"
#include "protocol/server_keys/server_key.h"
#include "protocol/types/lifespan.h"
#include "protocol/types_test_util.h"
#include "support/tarnik/test_pki.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/p256.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Rep;
using types_test::SeededKey;
using types_test::Unhex;
using types_test::Wire;
namespace signing = tarnik::signing;
namespace p256 = tarnik::signing::p256;

// Times are int64_t nanoseconds, and the type of this constant makes the products below 64-bit.
// kStart is 1.7e18 and thirty days add 2.592e15, well inside the range.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1'700'000'000 * kSecond;
constexpr int64_t kEnd = kStart + 30 * 86400 * kSecond;

// Pointer and length are used so that zero bytes inside binary values are kept.
std::string AsString(tarnik::ByteSpan b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The P-256 test key of RFC 6979, appendix A.2.5: a fixed certificate key.
p256::KeyPair Rfc6979Key() {
  p256::KeyPair pair;
  // The span views a temporary string that lives until the end of this statement.
  pair.private_key = p256::PrivateKey::from_raw(
      tarnik::ByteSpan(Unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721")));
  // 04 marks an uncompressed point: one prefix byte, then 32 bytes each for x and y, 65 in total.
  pair.public_key = p256::PublicKey::from_raw(
      tarnik::ByteSpan(Unhex("04 60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                             "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299")));
  return pair;
}

// Signs the content as it is at the time of the call, so it has to be repeated after a change to
// key() if the signature is to stay valid. The label parameter lets a test sign under a wrong one.
void SelfSign(halcyxd::v1::ServerKey* sk, const signing::KeyPair& ed,
              const char* label = constants::kLabel1SharedServerSigServerKey) {
  const signing::DetachedSig sig = signing::sign_hash(ed, label, dizu::DizuHash(sk->key()));
  sk->mutable_sig()->set_value(AsString(sig));
}

// Covers the same hash as SelfSign but with the certificate key, and without a label by default.
// That is the form VerifyServerKey accepts; a labelled binding is among the refusals below.
void Bind(halcyxd::v1::ServerKey* sk, const p256::KeyPair& cert,
          std::optional<std::string_view> label = std::nullopt) {
  const p256::DetachedSig der = p256::sign_hash(cert, label, dizu::DizuHash(sk->key()));
  sk->mutable_keyserver_binding_bundle()->mutable_sig()->set_value(AsString(der));
}

// MakeServerKey signs as the key server does: the key over its own content,
// and the certificate key over the same content's hash.
halcyxd::v1::ServerKey MakeServerKey(const signing::KeyPair& ed, const p256::KeyPair& cert,
                                     const std::string& fingerprint, int64_t start = kStart,
                                     int64_t end = kEnd) {
  halcyxd::v1::ServerKey sk;
  sk.mutable_key()->mutable_key()->set_value(AsString(ed.public_key.bytes()));
  *sk.mutable_key()->mutable_lifespan() = types::MakeLifespan(start, end);
  // Both signing calls hash sk.key(), so key and lifespan must be set before them. The fingerprint
  // lies outside the content and its place in the order is free.
  SelfSign(&sk, ed);
  sk.set_fingerprint(fingerprint);
  Bind(&sk, cert);
  return sk;
}

// Members are initialized from top to bottom, and cert_keys and good read ed and cert, so the
// order matters. good is const; tests alter copies of it.
class ServerKeyTest : public ::testing::Test {
 protected:
  const signing::KeyPair ed = SeededKey(1);
  const p256::KeyPair cert = Rfc6979Key();
  // Maps a fingerprint to a certificate's public key, the shape that ExtractCertificateKeys yields
  // from real chains in the last test.
  const server_keys::CertificateKeys cert_keys = {{"fp-1", cert.public_key}};
  const halcyxd::v1::ServerKey good = MakeServerKey(ed, cert, "fp-1");
};

TEST_F(ServerKeyTest, ContentHashKnownAnswer) {
  halcyxd::v1::ServerKeyDIZU content;
  content.mutable_key()->set_value(Unhex("0101" + Rep("11", 32)));
  *content.mutable_lifespan() = types::MakeLifespan(kSecond, 2 * kSecond);
  // 58 22 announces 34 bytes: the two tag bytes 01 01 and 32 of key. The times are four-byte
  // integers (head 1a): 3b9aca00 is one second in nanoseconds and 77359400 is two.
  ExpectDizu(content,
             "a2 01 a1 01 5822 0101" + Rep("11", 32) + "02 a2 01 a1011a3b9aca00 02 a1011a77359400");
  // Without a lifespan key 2 disappears and the map head drops from a2 to a1; no empty entry is
  // left behind.
  content.clear_lifespan();
  ExpectDizu(content, "a1 01 a1 01 5822 0101" + Rep("11", 32));
  // An unset content hashes as the empty record.
  EXPECT_EQ(server_keys::ServerKeyContentHash(halcyxd::v1::ServerKey()),
            dizu::DizuHash(halcyxd::v1::ServerKeyDIZU()));
  // The empty record is still one byte, an empty CBOR map, so there is something to hash.
  EXPECT_EQ(Encoding(halcyxd::v1::ServerKeyDIZU()), "a0");
}

TEST_F(ServerKeyTest, AcceptedKeyCarriesItsLifespan) {
  const server_keys::VerifiedServerKey v = server_keys::VerifyServerKey(good, cert_keys);
  EXPECT_EQ(v.key, ed.public_key);
  EXPECT_EQ(v.lifespan.start, kStart);
  EXPECT_EQ(v.lifespan.end, kEnd);
  // The self-signature check works without certificate keys and returns the same key.
  EXPECT_EQ(server_keys::VerifyServerKeySelfSignature(good), ed.public_key);

  // Through the wire, as it arrives in a reply.
  halcyxd::v1::ServerKey received;
  ASSERT_TRUE(received.ParseFromString(Unhex(Wire(good))));
  EXPECT_EQ(server_keys::VerifyServerKey(received, cert_keys).key, ed.public_key);
}

// VerifyServerKey takes no time argument. A verified key may be expired, and the caller has to ask
// Covers before using it for a given moment.
TEST_F(ServerKeyTest, LifespanIsStoredNotChecked) {
  // Expired long ago, and without any lifespan: both keys pass the check and
  // cover no present time.
  const halcyxd::v1::ServerKey expired = MakeServerKey(ed, cert, "fp-1", kSecond, 2 * kSecond);
  const server_keys::VerifiedServerKey v = server_keys::VerifyServerKey(expired, cert_keys);
  EXPECT_FALSE(v.Covers(kStart));

  halcyxd::v1::ServerKey no_lifespan = good;
  no_lifespan.mutable_key()->clear_lifespan();
  // Clearing the lifespan changes the content hash, so both signatures are made anew; with the old
  // ones the key would be refused for its signature.
  SelfSign(&no_lifespan, ed);
  Bind(&no_lifespan, cert);
  const server_keys::VerifiedServerKey bare = server_keys::VerifyServerKey(no_lifespan, cert_keys);
  // A missing lifespan reads as zero at both ends rather than as unlimited.
  EXPECT_EQ(bare.lifespan.start, 0);
  EXPECT_EQ(bare.lifespan.end, 0);
  EXPECT_FALSE(bare.Covers(kStart));
}

TEST(VerifiedServerKey, CoversFromOneSecondBeforeStartUntilEnd) {
  // Covered times run from kStart - kSecond + 1 to kEnd - 1: exactly one second early is already
  // outside, and so is the end itself.
  server_keys::VerifiedServerKey v{signing::PublicKey(), {kStart, kEnd}};
  struct Case {
    const char* name;
    int64_t t;
    bool covered;
  } cases[] = {
      {"start", kStart, true},
      {"half a second early", kStart - kSecond / 2, true},
      {"one nanosecond less than a second early", kStart - kSecond + 1, true},
      {"one second early", kStart - kSecond, false},
      {"last nanosecond", kEnd - 1, true},
      {"end", kEnd, false},
      {"expired", kEnd + kSecond, false},
      {"smallest time", INT64_MIN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v.Covers(c.t), c.covered);
  }
  // With these values start - t does not fit in int64_t, and signed overflow is undefined in C++,
  // so a check written as that difference could go wrong here.
  const server_keys::VerifiedServerKey extreme{signing::PublicKey(), {INT64_MAX, INT64_MAX}};
  EXPECT_FALSE(extreme.Covers(INT64_MIN));
}

TEST_F(ServerKeyTest, Refusals) {
  const std::string sig = good.sig().value();
  const std::string binding = good.keyserver_binding_bundle().sig().value();
  // Negative, so it cannot be mistaken for one of the CryptoException codes in the table.
  constexpr int kFingerprint = -1;  // the ClientException of an unknown fingerprint

  // change alters a copy of the good key, and code is the expected CryptoException code or
  // kFingerprint. Several cases leave more than one thing wrong, so the table also pins which
  // check reports first.
  struct Case {
    const char* name;
    std::function<void(halcyxd::v1::ServerKey&)> change;
    int code;
  } cases[] = {
      {"key of 32 bytes",
       [](halcyxd::v1::ServerKey& k) {
         // Not signed again, yet the result is 31 and not 8: the key's length is checked before
         // its signature.
         k.mutable_key()->mutable_key()->set_value(std::string(32, '\x11'));
       },
       31},
      {"key of 35 bytes",
       [](halcyxd::v1::ServerKey& k) {
         // One byte more than the 34 of a tagged key; the length has to match exactly.
         k.mutable_key()->mutable_key()->mutable_value()->push_back('\0');
       },
       31},
      {"no content", [](halcyxd::v1::ServerKey& k) { k.clear_key(); }, 31},
      {"not an Ed25519 key",
       [this](halcyxd::v1::ServerKey& k) {
         (*k.mutable_key()->mutable_key()->mutable_value())[1] = 0x03;
         // The new tag byte changes the content, so it is signed again; otherwise the
         // self-signature would be stale as well.
         SelfSign(&k, ed);
       },
       24},
      {"flipped self-signature byte",
       [&](halcyxd::v1::ServerKey& k) { (*k.mutable_sig()->mutable_value())[7] ^= 0x40; }, 8},
      {"self-signature of 63 bytes",
       [&](halcyxd::v1::ServerKey& k) { k.mutable_sig()->set_value(sig.substr(0, 63)); }, 8},
      {"self-signature of 65 bytes",
       [&](halcyxd::v1::ServerKey& k) { k.mutable_sig()->set_value(sig + '\0'); }, 8},
      {"no self-signature", [](halcyxd::v1::ServerKey& k) { k.clear_sig(); }, 8},
      {"signed by another key", [](halcyxd::v1::ServerKey& k) { SelfSign(&k, SeededKey(2)); }, 8},
      {"signed under another label",
       [this](halcyxd::v1::ServerKey& k) {
         // The right key over the right hash, but under the label for meeting bindings.
         SelfSign(&k, ed, constants::kLabel1SharedServerSigMeetingBinding);
       },
       8},
      {"content changed after signing",
       [](halcyxd::v1::ServerKey& k) {
         // Moves the end by one nanosecond and keeps the old signatures, which no longer match the
         // content hash.
         k.mutable_key()->mutable_lifespan()->mutable_end()->set_unix_nanos(kEnd + 1);
       },
       8},
      {"spare fields added to the content",
       [](halcyxd::v1::ServerKey& k) { k.mutable_key()->mutable_spare_fields(); }, 8},
      {"unknown fingerprint", [](halcyxd::v1::ServerKey& k) { k.set_fingerprint("fp-2"); },
       kFingerprint},
      {"fingerprint in another case", [](halcyxd::v1::ServerKey& k) { k.set_fingerprint("FP-1"); },
       kFingerprint},
      {"no fingerprint", [](halcyxd::v1::ServerKey& k) { k.clear_fingerprint(); }, kFingerprint},
      {"no binding bundle", [](halcyxd::v1::ServerKey& k) { k.clear_keyserver_binding_bundle(); },
       9},
      {"bundle without signature",
       [](halcyxd::v1::ServerKey& k) { k.mutable_keyserver_binding_bundle()->clear_sig(); }, 9},
      {"flipped binding byte",
       [&](halcyxd::v1::ServerKey& k) {
         // The last byte belongs to s: the DER stays well-formed.
         std::string flipped = binding;
         flipped.back() ^= 0x01;
         k.mutable_keyserver_binding_bundle()->mutable_sig()->set_value(flipped);
       },
       8},
      {"bound by another certificate key",
       [](halcyxd::v1::ServerKey& k) { Bind(&k, p256::generate_keypair()); }, 8},
      {"bound under a label",
       [this](halcyxd::v1::ServerKey& k) { Bind(&k, cert, "Halcyx-1-SharedServer-Sig-ServerKey"); },
       8},
      {"binding of another key's content",
       [this](halcyxd::v1::ServerKey& k) {
         // The borrowed bundle is a genuine signature by the right certificate key under the right
         // fingerprint, but over the content of key 3.
         const halcyxd::v1::ServerKey other = MakeServerKey(SeededKey(3), cert, "fp-1");
         *k.mutable_keyserver_binding_bundle() = other.keyserver_binding_bundle();
       },
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so changes do not pile up.
    halcyxd::v1::ServerKey k = good;
    c.change(k);
    try {
      server_keys::VerifyServerKey(k, cert_keys);
      ADD_FAILURE() << "accepted";
    } catch (const tarnik::CryptoException& e) {
      EXPECT_EQ(e.code(), c.code);
    } catch (const ClientException& e) {
      // Also checks the exception type: a case that expects a crypto code but ends here fails,
      // because its code is not the sentinel.
      EXPECT_EQ(c.code, kFingerprint);
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 104);
      EXPECT_EQ(e.message(),
                "verifyAndGetServerSigningKey: Server key fingerprint not found in extracted keys");
    }
  }
}

TEST_F(ServerKeyTest, OnlyTheContentEntersTheSignedHash) {
  const tarnik::Hash32 h = server_keys::ServerKeyContentHash(good);
  halcyxd::v1::ServerKey k = good;
  k.set_fingerprint("other");
  k.mutable_sig()->set_value("x");
  k.mutable_keyserver_binding_bundle()->mutable_sig()->set_value("y");
  // Calling the mutable accessor is enough to mark the field as present.
  k.mutable_spare_fields();
  k.set_spare_bytes("z");
  EXPECT_EQ(server_keys::ServerKeyContentHash(k), h);

  // The same spare field one level down belongs to the content, so here it does change the hash.
  k.mutable_key()->set_spare_bytes("z");
  EXPECT_NE(server_keys::ServerKeyContentHash(k), h);
}

TEST(KeyserverBindingBundle, FieldOneIsUnknownAndNotHashed) {
  halcyxd::v1::KeyserverBindingBundle b;
  // The input has field 1 (0a 01 41) ahead of field 2 (12 03), whose wrapper holds the single byte
  // 30, the character "0".
  ASSERT_TRUE(b.ParseFromString(Unhex("0a0141 1203 0a0130")));
  EXPECT_EQ(b.sig().value(), "0");
  // The order is reversed against the input: the known field is written first and the unknown one
  // after it.
  EXPECT_EQ(Wire(b),
            "12030a0130"
            "0a0141");
  // Key 2 first: the type has no field 1.
  ExpectDizu(b, "a1 02 a1 01 4130");
}

TEST(ServerKeys, ListKeepsOrderOnWireAndInHash) {
  halcyxd::v1::ServerKeys empty;
  EXPECT_EQ(Wire(empty), "");
  ExpectDizu(empty, "a0");

  halcyxd::v1::ServerKeys keys;
  // A key holding just a fingerprint is three bytes, 1a 01 61, as field 3 with length one. The
  // list wraps each in 0a 03, and the hash form uses an array of two, 82.
  keys.add_keys()->set_fingerprint("a");
  keys.add_keys()->set_fingerprint("b");
  EXPECT_EQ(Wire(keys),
            "0a031a0161"
            "0a031a0162");
  ExpectDizu(keys, "a1 01 82 a1 03 6161 a1 03 6162");
}

TEST(ServerKeyEndToEnd, KeyVouchedForByAVerifiedChain) {
  // The certificate key is the test PKI's leaf key, extracted from a chain
  // that verifies to the trusted root with a good staple.
  const test::TestPki& pki = test::TestPki::Shared();
  halcyxd::v1::StapledX509CertificateChain chain;
  for (const auto* c : {&pki.leaf(), &pki.intermediate1(), &pki.intermediate2()}) {
    chain.add_certificates()->set_pem(c->Pem());
  }
  const std::vector<uint8_t> ocsp = pki.MakeOcspResponse();
  chain.mutable_ocsp_staple()->set_value(std::string(ocsp.begin(), ocsp.end()));
  const std::map<std::string, halcyxd::v1::StapledX509CertificateChain> chains = {
      {"leaf-fingerprint", chain}};
  // The chains are verified here against the root and the host name. VerifyServerKey later sees
  // nothing but the resulting map from fingerprint to key.
  const server_keys::CertificateKeys keys = server_keys::ExtractCertificateKeys(
      chains, server_keys::ChainTrust{pki.RootPem(), {test::TestPki::kLeafHost}});

  p256::KeyPair leaf_key;
  // Named locals keep the raw bytes alive while the spans below view them.
  const auto scalar = pki.LeafPrivateScalar();
  const auto point = pki.LeafPublicPoint();
  leaf_key.private_key = p256::PrivateKey::from_raw(tarnik::ByteSpan(scalar));
  leaf_key.public_key = p256::PublicKey::from_raw(tarnik::ByteSpan(point));

  const signing::KeyPair ed = SeededKey(9);
  // The fingerprint is used as a plain lookup name: it has to equal the key in chains, and this
  // test does not derive it from the certificate.
  const halcyxd::v1::ServerKey sk = MakeServerKey(ed, leaf_key, "leaf-fingerprint");
  EXPECT_EQ(server_keys::VerifyServerKey(sk, keys).key, ed.public_key);

  // The same key bound by a certificate key that no chain vouches for.
  const halcyxd::v1::ServerKey unvouched = MakeServerKey(ed, Rfc6979Key(), "leaf-fingerprint");
  // The self-signature is good and the fingerprint is found, which leaves the binding signature as
  // the cause of the refusal.
  EXPECT_THROW(server_keys::VerifyServerKey(unvouched, keys), tarnik::CryptoException);
}

}  // namespace
}  // namespace halcyx
