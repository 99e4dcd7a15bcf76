#include "keys/backup_key.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/random.h"
#include "tarnik/cpp/test_hooks.h"

namespace halcyx {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXY";

// Valid reports whether both check sums of `r` are 0 modulo 31.
bool Valid(const std::vector<uint8_t>& r) {
  int sum = 0;
  int weighted = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    sum += r[i];
    weighted += static_cast<int>(i) * r[i];
  }
  return sum % 31 == 0 && weighted % 31 == 0;
}

// WithChecks puts the two check symbols in front of `data`.
std::vector<uint8_t> WithChecks(const std::vector<uint8_t>& data) {
  int weighted = 0;
  int sum = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    weighted += static_cast<int>(i + 2) * data[i];
    sum += data[i];
  }
  const int c1 = (31 - weighted % 31) % 31;
  const int c0 = (31 - (sum + c1) % 31) % 31;
  std::vector<uint8_t> out(data.size() + 2);
  out[0] = static_cast<uint8_t>(c0);
  out[1] = static_cast<uint8_t>(c1);
  std::copy(data.begin(), data.end(), out.begin() + 2);
  return out;
}

// ExpectClientError runs `f` and checks the ClientException it must throw.
template <typename F>
void ExpectClientError(F f, int code, int reason, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected ClientException: " << message;
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.reason(), reason);
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(std::string(e.what()), std::to_string(code) + ": " + message);
  }
}

// --- the base-31 codec ---

TEST(B31Generate, VectorsAreValidAndInRange) {
  for (int round = 0; round < 200; ++round) {
    const auto r = GenerateRandomB31WithECC(31);
    ASSERT_EQ(r.size(), 31u);
    for (uint8_t s : r) ASSERT_LE(s, 30);
    ASSERT_TRUE(Valid(r));
  }
  EXPECT_EQ(GenerateRandomB31WithECC(2), std::vector<uint8_t>({0, 0}));
  EXPECT_TRUE(Valid(GenerateRandomB31WithECC(3)));
  for (size_t n : {0u, 1u, 32u, 1000u}) {
    SCOPED_TRACE(n);
    ExpectClientError([&] { GenerateRandomB31WithECC(n); }, 1, 58,
                      "GenerateRandomB31WithECC: Invalid size for single ecc");
  }
}

// A scripted random source: each call hands out the next byte.
struct Script {
  static const uint8_t* bytes;
  static size_t left;
  static int calls;
  static int Next(unsigned char* out, int length) {
    ++calls;
    for (int i = 0; i < length; ++i) {
      if (left == 0) return 0;
      out[i] = *bytes++;
      --left;
    }
    return 1;
  }
};
const uint8_t* Script::bytes = nullptr;
size_t Script::left = 0;
int Script::calls = 0;

class RandomSource : public ::testing::Test {
 protected:
  ~RandomSource() override { tarnik::test_hooks::set_generator(nullptr); }
};

TEST_F(RandomSource, ByteThirtyOneIsRedrawnNotFolded) {
  // 0xFF and 0x3F are 31 modulo 32: both must be redrawn; 0x05 gives 5.
  static const uint8_t kBytes[] = {0xFF, 0x3F, 0x05};
  Script::bytes = kBytes;
  Script::left = sizeof(kBytes);
  Script::calls = 0;
  tarnik::test_hooks::set_generator(&Script::Next);
  // One data symbol 5 at position 2: c1 = -(2*5) = 21, c0 = -(5+21) = 5.
  EXPECT_EQ(GenerateRandomB31WithECC(3), std::vector<uint8_t>({5, 21, 5}));
  EXPECT_EQ(Script::calls, 3);
}

TEST_F(RandomSource, FailureOfTheSourcePassesOn) {
  tarnik::test_hooks::set_generator([](unsigned char*, int) { return 0; });
  for (auto f : {+[] { GenerateRandomB31WithECC(31); },
                 +[] { BackupKeyData::KeyGen(UserID("alice"), 0); }}) {
    try {
      f();
      ADD_FAILURE() << "expected CryptoException";
    } catch (const tarnik::CryptoException& e) {
      EXPECT_EQ(e.error(), tarnik::TarnikError::RANDOM_FAILED);
    }
  }
}

TEST(B31Correct, EverySingleWrongSymbolIsUndone) {
  const auto original = GenerateRandomB31WithECC(31);
  auto unchanged = original;
  CorrectB31WithECC(unchanged);
  EXPECT_EQ(unchanged, original);
  for (size_t p = 0; p < original.size(); ++p) {
    for (uint8_t v = 0; v <= 30; ++v) {
      if (v == original[p]) continue;
      auto typed = original;
      typed[p] = v;
      CorrectB31WithECC(typed);
      ASSERT_EQ(typed, original) << "position " << p << " value " << int(v);
    }
  }
}

TEST(B31Correct, TwoWrongSymbols) {
  // Data symbols 10 keep room for +1 and -1 below.
  const auto original = WithChecks(std::vector<uint8_t>(29, 10));
  ASSERT_TRUE(Valid(original));

  // Errors that cancel in the plain sum are detected and refused; the
  // vector is left as typed.
  auto cancelling = original;
  cancelling[3] += 1;
  cancelling[5] -= 1;
  const auto typed = cancelling;
  ExpectClientError([&] { CorrectB31WithECC(cancelling); }, 1, 58,
                    "CorrectB31WithECC: Not error-correctable");
  EXPECT_EQ(cancelling, typed);

  // Errors that do not cancel look like one error elsewhere (S = 2, W = 8
  // points at position 4): the result is valid but is not the key first
  // written. No check can tell the two cases apart.
  auto miscorrected = original;
  miscorrected[3] += 1;
  miscorrected[5] += 1;
  CorrectB31WithECC(miscorrected);
  EXPECT_TRUE(Valid(miscorrected));
  EXPECT_EQ(miscorrected[4], 8);
  EXPECT_NE(miscorrected, original);
}

TEST(B31Correct, LengthAndPositionLimits) {
  for (size_t n : {0u, 1u, 32u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> r(n, 0);
    ExpectClientError([&] { CorrectB31WithECC(r); }, 1, 58, "CorrectB31WithECC: Bad ecc length");
  }
  // S = 2, W = 1 points at position 1 * 2^-1 = 16, outside a two-symbol vector.
  std::vector<uint8_t> short_vector = {1, 1};
  ExpectClientError([&] { CorrectB31WithECC(short_vector); }, 1, 58,
                    "CorrectB31WithECC: Not error-correctable");
  EXPECT_EQ(short_vector, std::vector<uint8_t>({1, 1}));
  // The shortest vector still corrects an error in its check symbol.
  std::vector<uint8_t> two = {0, 7};
  CorrectB31WithECC(two);
  EXPECT_EQ(two, std::vector<uint8_t>({0, 0}));
}

TEST(B31Codec, EncodeUsesTheAlphabet) {
  std::vector<uint8_t> all;
  for (uint8_t v = 0; v <= 30; ++v) all.push_back(v);
  EXPECT_EQ(EncodeB31String(all), kAlphabet);
  EXPECT_EQ(EncodeB31String({}), "");
  ExpectClientError(
      [] {
        EncodeB31String({1, 31});
      },
      1, 58, "EncodeB31String: Could not encode base31 value: 31");
  ExpectClientError([] { EncodeB31String({255}); }, 1, 58,
                    "EncodeB31String: Could not encode base31 value: 255");
}

TEST(B31Codec, DecodeReadsCaseBlanksAndLookAlikes) {
  std::vector<uint8_t> all;
  for (uint8_t v = 0; v <= 30; ++v) all.push_back(v);
  const struct {
    const char* in;
    std::vector<uint8_t> out;
  } kCases[] = {
      {kAlphabet, all},
      {"0123456789abcdefghjkmnpqrstvwxy", all},
      {"iIlL", {1, 1, 1, 1}},
      {"oO", {0, 0}},
      {" A  b ", {10, 11}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DecodeB31String(c.in), c.out);
  }
  const struct {
    const char* in;
    int code;
  } kRefused[] = {{"U", 85}, {"u", 117}, {"-", 45}, {"Z", 90}, {"z", 122}, {"\t", 9}, {"1_", 95}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.in);
    ExpectClientError([&] { DecodeB31String(c.in); }, 1, 58,
                      "DecodeB31String: Could not decode base31 char: " + std::to_string(c.code));
  }
  EXPECT_THROW(DecodeB31String("A\xC3\xA9"), std::range_error);
}

// --- backup keys ---

// Hex helpers for the independent derivation below.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}
std::string Hex(tarnik::ByteSpan s) { return Hex(s.data(), s.size()); }

std::array<uint8_t, 32> Hmac(const uint8_t* key, size_t key_len, const uint8_t* msg,
                             size_t msg_len) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_len), msg, msg_len, out.data(), &len);
  return out;
}

// Expected is the backup key of `symbols` for the user "alice" on cloud 2,
// derived here without the library: the associated data as hand-written
// CBOR, SHA-256 and HMAC from libcrypto, Argon2id, Ed25519 and X25519 seeds
// from libsodium, and HKDF written out as its two HMAC steps.
struct Expected {
  std::string signing_public;
  std::string signing_private;
  std::string encryption_public;
  std::string encryption_private;
};

Expected DeriveIndependently(const std::vector<uint8_t>& symbols) {
  // {1: 1, 2: h'616c696365', 3: {1: 2}}
  const uint8_t ad_cbor[] = {0xa3, 0x01, 0x01, 0x02, 0x45, 'a',  'l',
                             'i',  'c',  'e',  0x03, 0xa1, 0x01, 0x02};
  uint8_t ad[32];
  SHA256(ad_cbor, sizeof(ad_cbor), ad);
  const char label[] = "Vaziver-7-PeerSide-Grain-RescueWords-w9";
  uint8_t salt_key[32];
  SHA256(reinterpret_cast<const uint8_t*>(label), sizeof(label) - 1, salt_key);
  const auto mac = Hmac(salt_key, 32, ad, 32);

  EXPECT_EQ(sodium_init() >= 0, true);
  uint8_t p[32];
  EXPECT_EQ(crypto_pwhash(p, 32, reinterpret_cast<const char*>(symbols.data()), symbols.size(),
                          mac.data(), 2, 64u << 20, crypto_pwhash_ALG_ARGON2ID13),
            0);
  auto hkdf = [&](const char* info) {
    const auto prk = Hmac(ad, 32, p, 32);
    std::string block(info);
    block.push_back('\x01');
    return Hmac(prk.data(), 32, reinterpret_cast<const uint8_t*>(block.data()), block.size());
  };
  const auto sig_seed = hkdf("Halcyx-1-ClientOnly-Sig-BackupKey-v0");
  const auto enc_seed = hkdf("Halcyx-1-ClientOnly-KDF-BackupKey-v0");

  uint8_t spk[32], ssk[64], epk[32], esk[32];
  crypto_sign_seed_keypair(spk, ssk, sig_seed.data());
  crypto_box_seed_keypair(epk, esk, enc_seed.data());
  Expected e{"0101" + Hex(spk, 32), "0102" + Hex(ssk, 64), "0103" + Hex(epk, 32),
             "0104" + Hex(esk, 32)};
  sodium_memzero(ssk, sizeof(ssk));
  sodium_memzero(esk, sizeof(esk));
  sodium_memzero(p, sizeof(p));
  return e;
}

std::string WithoutBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// One KeyGen is shared by the tests that need derived keys: each derivation
// is two Argon2id passes over 64 MiB.
class BackupKey : public ::testing::Test {
 protected:
  static const BackupKeyData& Generated() {
    static const BackupKeyData key = BackupKeyData::KeyGen(UserID("alice"), 2);
    return key;
  }
};

// Text form, printing and keys of one generated key, in one test so that a
// test run per process derives as little as possible.
TEST_F(BackupKey, KeyGenTextAndKeys) {
  const std::string text(Generated().Text().view());
  ASSERT_EQ(text.size(), 39u);
  EXPECT_EQ(text[0], 'U');
  for (size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text[i] == ' ', i % 5 == 4);
  }
  EXPECT_TRUE(Generated().FirstGroup().view() == text.substr(0, 4));
  const auto symbols = DecodeB31String(text.substr(1));
  ASSERT_EQ(symbols.size(), 31u);
  EXPECT_TRUE(Valid(symbols));
  EXPECT_EQ(WithoutBlanks(text), "U" + EncodeB31String(symbols));

  std::ostringstream out;
  out << Generated();
  EXPECT_EQ(out.str(), "BackupKeyData(redacted)");
  EXPECT_EQ(::testing::PrintToString(Generated()), "BackupKeyData(redacted)");

  // The password is the symbol values, the salt comes from the user and the
  // cloud: a derivation that took the text, ignored the user or the cloud,
  // or swapped the two labels would give other keys.
  const Expected e = DeriveIndependently(symbols);
  const auto& sig = Generated().SigningPair().GetKeyPair();
  const auto& enc = Generated().EncryptionPair().GetKeyPair();
  EXPECT_EQ(Hex(sig.public_key.bytes()), e.signing_public);
  EXPECT_EQ(Hex(enc.public_key.bytes()), e.encryption_public);
  // Private halves are compared without printing them on a mismatch.
  EXPECT_TRUE(Hex(sig.private_key.bytes()) == e.signing_private);
  EXPECT_TRUE(Hex(enc.private_key.bytes()) == e.encryption_private);
}

TEST_F(BackupKey, ParseUndoesCaseBlanksAndOneTypo) {
  const std::string text(Generated().Text().view());
  std::string typed = WithoutBlanks(text);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // One mistyped symbol, in the middle of the key.
  typed[12] = typed[12] == '7' ? '8' : '7';

  const BackupKeyData parsed = BackupKeyData::Parse(typed, UserID("alice"), 2);
  EXPECT_EQ(parsed.Text(), Generated().Text());
  EXPECT_EQ(parsed.FirstGroup(), Generated().FirstGroup());
  EXPECT_EQ(parsed.SigningPair().PublicKey(), Generated().SigningPair().PublicKey());
  EXPECT_TRUE(parsed.SigningPair().GetKeyPair() == Generated().SigningPair().GetKeyPair());
  EXPECT_TRUE(parsed.EncryptionPair().GetKeyPair() == Generated().EncryptionPair().GetKeyPair());
}

TEST(BackupKeyParse, RefusedTextsNeverReachTheDerivation) {
  const std::string valid = EncodeB31String(GenerateRandomB31WithECC(31));
  std::vector<uint8_t> two_errors = DecodeB31String(valid);
  two_errors[3] = static_cast<uint8_t>((two_errors[3] + 1) % 31);
  two_errors[5] = static_cast<uint8_t>((two_errors[5] + 30) % 31);
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } kCases[] = {
      {"empty", "", "Parse: Empty backup key"},
      {"leading blank", " U" + valid, "Parse: Backup keys must start with U"},
      {"other letter", "V" + valid, "Parse: Backup keys must start with U"},
      {"letter only", "U", "Parse: Parse: Backup key has bad length"},
      {"30 symbols", "U" + valid.substr(1), "Parse: Parse: Backup key has bad length"},
      {"32 symbols", "U" + valid + "0", "Parse: Parse: Backup key has bad length"},
      {"hyphen", "U" + valid.substr(0, 4) + "-" + valid.substr(4),
       "Parse: DecodeB31String: Could not decode base31 char: 45"},
      {"two cancelling errors", "U" + EncodeB31String(two_errors),
       "Parse: CorrectB31WithECC: Not error-correctable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectClientError([&] { BackupKeyData::Parse(c.text, UserID("alice"), 0); }, 20002, 0,
                      c.message);
  }
  // A non-ASCII byte is a narrowing error, not a parse error.
  EXPECT_THROW(BackupKeyData::Parse("U\xC3\xA9" + valid, UserID("alice"), 0), std::range_error);
}

TEST(BackupKeyDerive, RefusesWhatIsNotOneKey) {
  ExpectClientError([] { BackupKeyData::derive(std::vector<uint8_t>(30, 0), UserID("a"), 0); }, 1,
                    58, "derive: Bad backup key length");
  ExpectClientError([] { BackupKeyData::derive({}, UserID("a"), 0); }, 1, 58,
                    "derive: Bad backup key length");
  std::vector<uint8_t> bad(31, 0);
  bad[30] = 31;
  ExpectClientError([&] { BackupKeyData::derive(bad, UserID("a"), 0); }, 1, 58,
                    "EncodeB31String: Could not encode base31 value: 31");
}

}  // namespace
}  // namespace halcyx
