/*
 * Checks the module's exported free functions and its media crypto factory against answers
 * obtained another way: literal digests, the helpers in halcyx::test, and packages laid out by
 * hand. The size estimates run over case tables in which a refused call must leave the caller's
 * out-parameter as it was. Key derivation is first compared with a hand-encoded record that is
 * hashed into a salt, and the derived key must then open a frame that the media crypto encrypted.
 * The last test pins the exports that answer with null, empty text or a fixed error.
 */
#include "host_module/exports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/records.h"
#include "meeting/meeting_crypto.h"
#include "support/tarnik/independent_crypto.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/media_package.h"

namespace halcyx {
namespace {

// Unhex reads grouped hex; the blanks only group it.
std::vector<uint8_t> Unhex(std::string hex) {
  // std::remove moves the kept characters to the front and returns the new end; erase then cuts
  // the leftover tail, so hexDecode sees no blanks.
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  return hexDecode(hex);
}

// Copies by the string's length, so a zero byte inside the string is kept.
std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Package builds a media frame package by hand: H length bytes, the IV
// length byte and IV, the additional-data length byte and data, `n` bytes of
// ciphertext and a 16-byte tag.
std::vector<unsigned char> Package(size_t h, size_t iv_len, size_t aad_len, size_t n) {
  std::vector<unsigned char> p(h, 0);
  // The length is big-endian and only its last byte is written, so n must stay below 256: 100
  // becomes 00 64 when h is 2. With h of 0 there is no length at all.
  if (h > 0) p[h - 1] = static_cast<unsigned char>(n);
  p.push_back(static_cast<unsigned char>(iv_len));
  p.insert(p.end(), iv_len, 0xA0);
  p.push_back(static_cast<unsigned char>(aad_len));
  p.insert(p.end(), aad_len, 0x01);
  // Ciphertext and tag share one filler because the estimates look at lengths, not contents.
  // Package(2, 12, 4, 100) comes to 2 + 1 + 12 + 1 + 4 + 100 + 16 = 136 bytes.
  p.insert(p.end(), n + 16, 0xCC);
  return p;
}

TEST(SizeEstimateTest, CiphertextEstimateIsHeaderPlusPlaintextPlus50) {
  struct Case {
    unsigned long header_len;
    unsigned long plaintext_len;
    bool ok;
    unsigned long out;
  };
  // Header lengths 1, 2 and 4 are accepted; 0, 3 and 8 are refused. For {2, 100} the answer is 2 +
  // 100 + 50 = 152.
  const Case cases[] = {
      {1, 0, true, 51},  {2, 100, true, 152}, {4, 1000, true, 1054},    {3, 100, false, 0},
      {0, 10, false, 0}, {8, 10, false, 0},   {2, ULONG_MAX, false, 0},  // the sum does not fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header_len);
    // A mark that is none of the expected results, so a write by a refused call shows.
    unsigned long out = 12345;
    EXPECT_EQ(aesgcm::CiphertextSizeEstimate(out, c.plaintext_len, c.header_len), c.ok);
    EXPECT_EQ(out, c.ok ? c.out : 12345ul);
  }
}

TEST(SizeEstimateTest, PlaintextEstimateReadsTheLengthBytesOfThePackage) {
  struct Case {
    const char* name;
    std::vector<unsigned char> package;
    unsigned long header_len;
    bool ok;
    unsigned long out;
  };
  // Kept by name because the truncated cases cut it. The first 14 bytes hold 2 + 1 + 11, one IV
  // byte short. In 2 + 14 + 4 + 16 the 14 is the IV with both inner length bytes; cut there, the
  // estimate is 0 although the leading length still says 100, so the result follows the package
  // size: 136 - 36 = 100 for the whole package.
  const std::vector<unsigned char> h2 = Package(2, 12, 4, 100);
  const Case cases[] = {
      {"H 1", Package(1, 12, 4, 5), 1, true, 5},
      {"H 2", h2, 2, true, 100},
      {"H 4", Package(4, 12, 4, 0), 4, true, 0},
      {"H 3", Package(3, 12, 4, 5), 3, false, 0},
      // The reader follows the length bytes, whatever they say.
      {"IV of 8, no additional data", Package(2, 8, 0, 7), 2, true, 7},
      {"too short for the header", {0x00, 0x05}, 2, false, 0},
      {"empty", {}, 1, false, 0},
      {"too short for the IV", std::vector<unsigned char>(h2.begin(), h2.begin() + 14), 2, false,
       0},
      {"too short for the additional data and tag",
       std::vector<unsigned char>(h2.begin(), h2.begin() + 2 + 14 + 4 + 15), 2, false, 0},
      {"just the tag after the additional data",
       std::vector<unsigned char>(h2.begin(), h2.begin() + 2 + 14 + 4 + 16), 2, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned long out = 12345;
    EXPECT_EQ(aesgcm::PlaintextSizeEstimate(out, c.package.data(), c.package.size(), c.header_len),
              c.ok);
    EXPECT_EQ(out, c.ok ? c.out : 12345ul);
  }
  unsigned long out = 12345;
  // A null package is refused even though the stated length is 40.
  EXPECT_FALSE(aesgcm::PlaintextSizeEstimate(out, nullptr, 40, 2));
  EXPECT_EQ(out, 12345ul);
}

TEST(HashExportsTest, KnownAnswers) {
  // FIPS 180-2 "abc"; RFC 4231 test cases 1 and 2.
  EXPECT_EQ(sha256(Bytes("abc")),
            Unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(hmac_sha256(std::vector<uint8_t>(20, 0x0b), Bytes("Hi There")),
            Unhex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(hmac_sha256(Bytes("Jefe"), Bytes("what do ya want for nothing?")),
            Unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  EXPECT_EQ(sha256({}), test::Sha256Of(""));
}

TEST(IDPShouldReauthenticateOnErrorTest, OnlyTheTwoSignInCodes) {
  // The false rows sit right beside both codes, so a range check from 30002 to 30006 would fail at
  // 30003, and -30002 catches a comparison that drops the sign.
  const std::pair<int, bool> cases[] = {
      {30002, true},  {30006, true},   {30001, false}, {30003, false},
      {30004, false}, {30005, false},  {30007, false}, {30000, false},
      {0, false},     {-30002, false}, {2, false},     {30010, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(IDPShouldReauthenticateOnError(c.first), c.second);
  }
}

TEST(DeriveEncryptionKeyTest, GivesTheMediaCryptosFrameKeyAndTheValue) {
  std::vector<uint8_t> meeting_key(32);
  // The bytes run from 0x10 to 0x2f, all different, so a shifted or shortened key changes the
  // result.
  for (size_t i = 0; i < meeting_key.size(); ++i) meeting_key[i] = static_cast<uint8_t>(0x10 + i);
  const MeetingUserID sender(std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04});
  const DerivedEncryptionKey derived = DeriveEncryptionKey(meeting_key, "123", "abc=", sender, 7);
  // {1: h'313233', 2: h'6162633d', 3: h'01020304', 4: 7} hashed as salt.
  const std::vector<uint8_t> record = Unhex("a4 01 43313233 02 44 6162633d 03 4401020304 04 07");
  // The meeting key is the input key and the hash of the record is the salt. In the record a4
  // opens a map of four pairs, and 43 and 44 open byte strings of 3 and 4 bytes; text strings
  // would start with 63 and 64 and give another key.
  EXPECT_EQ(derived.key, test::HkdfSha256Of(
                             meeting_key, test::Sha256Of(std::string(record.begin(), record.end())),
                             "Halcyx-1-ClientOnly-KDF-KeySessionKey"));
  EXPECT_EQ(derived.value, 7u);
  // The largest 32-bit value must come back whole, without narrowing.
  EXPECT_EQ(DeriveEncryptionKey(meeting_key, "123", "abc=", sender, 0xFFFFFFFFu).value,
            0xFFFFFFFFu);

  // The lengths on either side of 32 are both refused. The expected code is 31 for 33 bytes too,
  // so it is not the length given.
  for (size_t n : {31u, 33u}) {
    SCOPED_TRACE(n);
    try {
      DeriveEncryptionKey(std::vector<uint8_t>(n, 1), "123", "abc=", sender, 7);
      ADD_FAILURE() << "accepted";
    } catch (const tarnik::CryptoException& e) {
      EXPECT_EQ(e.code(), 31);
    }
  }
}

TEST(MediaCryptoFactoryTest, CreateAndDestroy) {
  aesgcm::IE2EEMeetingCrypto* crypto = aesgcm::CreateE2EEMeetingCrypto();
  ASSERT_NE(crypto, nullptr);
  EXPECT_NE(dynamic_cast<aesgcm::StandaloneE2EEMeetingCrypto*>(crypto), nullptr);
  EXPECT_EQ(crypto->GetLatestGeneration(), 0u);
  // Destroying takes the pointer's address so that it can null the caller's copy, which is what
  // makes the repeated call below harmless.
  aesgcm::DestroyE2EEMeetingCrypto(&crypto);
  EXPECT_EQ(crypto, nullptr);
  aesgcm::DestroyE2EEMeetingCrypto(&crypto);  // a pointer to null
  aesgcm::DestroyE2EEMeetingCrypto(nullptr);
  EXPECT_EQ(crypto, nullptr);
}

TEST(MediaCryptoFactoryTest, FramesOpenUnderTheExportedFrameKey) {
  // A host that derives the frame key itself reads the crypto's packages.
  aesgcm::IE2EEMeetingCrypto* crypto = aesgcm::CreateE2EEMeetingCrypto();
  const std::string number = "123";
  const std::string mid = "abc=";
  // The number and mid enter the salt of the frame key, so they must be the same ones that
  // DeriveEncryptionKey gets below.
  crypto->SetMeetingInfo(reinterpret_cast<const unsigned char*>(number.data()), number.size(),
                         reinterpret_cast<const unsigned char*>(mid.data()), mid.size());
  const std::vector<uint8_t> meeting_key(32, 0x5C);
  ASSERT_TRUE(crypto->Schedule(meeting_key.data(), meeting_key.size(), 0x300, 0));
  const MeetingUserID sender(std::vector<uint8_t>{9, 8, 7});
  const std::vector<uint8_t> frame = {'f', 'r', 'a', 'm', 'e'};
  // Room for 4 header bytes plus 50, the sum the ciphertext estimate uses: 5 + 54 = 59 bytes. The
  // buffer is cut to the length Encrypt reports before it is opened.
  std::vector<uint8_t> package(frame.size() + 54);
  size_t package_len = 0;
  ASSERT_TRUE(crypto->Encrypt(package.data(), &package_len, frame.data(), frame.size(),
                              sender.data(), sender.size(), 42, 4));
  package.resize(package_len);

  // Sender and 42 repeat what Encrypt was given; a different value in either would give another
  // key and the package would not open.
  const DerivedEncryptionKey derived = DeriveEncryptionKey(meeting_key, number, mid, sender, 42);
  std::vector<uint8_t> opened;
  tarnik::encryption::symmetric::aesgcm::decrypt_package(
      4, opened, package,
      tarnik::encryption::symmetric::SecretKey::from_bytes(tarnik::ByteSpan(derived.key)));
  EXPECT_EQ(opened, frame);
  aesgcm::DestroyE2EEMeetingCrypto(&crypto);
}

TEST(DisabledExportsTest, EnginesEncodersAndDecoders) {
  EXPECT_EQ(CreateHxService(), nullptr);
  EXPECT_EQ(CreateQuillo(), nullptr);
  DestroyHxService(nullptr);
  DestroyQuillo(nullptr);
  DestroyVoicemail(nullptr);

  // The answers must not depend on the input, so an empty text, a plain one and one with a zero
  // byte are tried. The last needs its explicit length, or it would end up empty.
  for (const std::string& text : {std::string(), std::string("abc"), std::string("\x00\xff", 2)}) {
    EXPECT_EQ(EncodeToHex(text), "");
    EXPECT_EQ(EncodeToBase64URL(text), "");
    for (const auto& decoded : {DecodeFromHex(text), DecodeFromBase64URL(text)}) {
      EXPECT_FALSE(decoded.HasResult());
      EXPECT_EQ(decoded.GetError().code, 1);
      EXPECT_EQ(decoded.GetError().message, "disabled in this branch");
      EXPECT_EQ(decoded.GetError().info, nullptr);
    }
  }
}

}  // namespace
}  // namespace halcyx
