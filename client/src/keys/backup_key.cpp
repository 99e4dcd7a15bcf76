/*
 * Makes, reads and repairs backup keys and derives key pairs from them. KeyGen draws random
 * symbols behind two check symbols, Parse decodes typed text and corrects one wrong symbol, and
 * both end in derive, which rebuilds the standard text and computes the pairs. The check
 * arithmetic is modulo the prime 31, where each nonzero value has an inverse; that is what lets a
 * single error be located. KeyGen and Parse hold the symbols in wrappers that wipe them on every
 * exit, exceptions included.
 */
#include "keys/backup_key.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "foundation/errors.h"
#include "protocol/local_records/backup_key_ad.h"
#include "tarnik/cpp/argon2.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/random.h"
#include "tarnik/cpp/secret_buffer.h"
#include "tarnik/cpp/sha256.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {

namespace {

constexpr int kModulus = 31;
constexpr size_t kMinSymbols = 2;
// Positions serve as weights modulo 31, so in a longer vector positions 0 and 31 would weigh the
// same and an error could not be placed.
constexpr size_t kMaxSymbols = 31;
constexpr size_t kBackupKeySymbols = 31;
constexpr size_t kGroupSize = 4;
// 1 letter, 31 symbols and 31 / 4 = 7 blanks make 39. Dividing 31 rather than 32 leaves out a
// blank after the last full group.
constexpr size_t kTextSize = 1 + kBackupKeySymbols + (1 + kBackupKeySymbols - 1) / kGroupSize;
constexpr int kCodecReason = 58;
constexpr int kParseCode = 20002;

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXY";
static_assert(sizeof(kAlphabet) - 1 == kModulus, "one character per symbol");

constexpr uint8_t kInvalid = 255;

// The decoding table is made at compile time, so it is complete before any
// thread can read it.
struct DecodeTable {
  std::array<uint8_t, 256> value{};
};

constexpr DecodeTable MakeDecodeTable() {
  DecodeTable t;
  // Zero is a valid symbol, so with the default zero fill an unknown character would decode as 0
  // instead of being refused.
  for (auto& v : t.value) v = kInvalid;
  for (int s = 0; s < kModulus; ++s) {
    const char c = kAlphabet[s];
    t.value[static_cast<uint8_t>(c)] = static_cast<uint8_t>(s);
    if (c >= 'A' && c <= 'Z')
      t.value[static_cast<uint8_t>(c - 'A' + 'a')] = static_cast<uint8_t>(s);
  }
  // What people write for the letters the alphabet leaves out.
  t.value['I'] = t.value['i'] = t.value['L'] = t.value['l'] = 1;
  t.value['O'] = t.value['o'] = 0;
  // U and Z are outside the alphabet too but get no look-alike value, so they stay invalid.
  return t;
}

constexpr DecodeTable kDecode = MakeDecodeTable();

// kInverse[s] * s == 1 (mod 31) for s in 1..30; kInverse[0] is 0.
struct InverseTable {
  std::array<uint8_t, kModulus> value{};
};

constexpr InverseTable MakeInverseTable() {
  InverseTable t;
  for (int s = 1; s < kModulus; ++s) {
    for (int x = 1; x < kModulus; ++x) {
      // Since 31 is prime, exactly one x passes for each s, for example 2 * 16 = 32 = 1 (mod 31).
      if (s * x % kModulus == 1) t.value[s] = static_cast<uint8_t>(x);
    }
  }
  return t;
}

constexpr InverseTable kInverse = MakeInverseTable();
static_assert(kInverse.value[2] == 16 && kInverse.value[30] == 30, "inverses modulo 31");

[[noreturn]] void CodecError(const char* operation, const std::string& detail) {
  throw ClientException(1, std::string(operation) + ": " + detail, kCodecReason);
}

[[noreturn]] void ParseError(const std::string& detail) {
  throw ClientException(kParseCode, std::string("Parse") + ": " + detail, error_reason::kNone);
}

// WipedSymbols holds a working copy of a backup key's symbols in the plain
// vector that the codec's operations take and give.
struct WipedSymbols {
  std::vector<uint8_t> v;
  ~WipedSymbols() { tarnik::wipe_bytes(&v); }
};

struct WipedText {
  std::string s;
  ~WipedText() { tarnik::wipe_string(&s); }
};

// Checks returns the two check sums S = sum(r[i]) and W = sum(i * r[i]),
// both modulo 31.
std::pair<int, int> Checks(const std::vector<uint8_t>& r) {
  int sum = 0;
  int weighted = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    sum = (sum + r[i]) % kModulus;
    weighted = (weighted + static_cast<int>(i) * r[i]) % kModulus;
  }
  return {sum, weighted};
}

// The 256 byte values divide evenly by 32, whereas reducing by 31 directly would favour 0..7.
uint8_t RandomSymbol(uint8_t byte) {
  // Values 0..31 from the low five bits; 31 is redrawn, so 0..30 stay uniform.
  uint8_t v = byte % 32;
  while (v == kModulus) {
    uint8_t fresh = 0;
    tarnik::random::random_bytes(&fresh, 1);
    v = fresh % 32;
    tarnik::secure_wipe(&fresh, 1);
  }
  return v;
}

}  // namespace

std::vector<uint8_t> GenerateRandomB31WithECC(size_t n) {
  if (n < kMinSymbols || n > kMaxSymbols) {
    CodecError("GenerateRandomB31WithECC", "Invalid size for single ecc");
  }
  WipedSymbols data;
  data.v.resize(n - 2);
  tarnik::random::random_bytes(data.v);
  for (auto& d : data.v) d = RandomSymbol(d);

  int weighted = 0;
  int sum = 0;
  for (size_t i = 0; i < data.v.size(); ++i) {
    // Data symbol i ends up at position i + 2, behind the check symbols, and must be weighted by
    // that final position to agree with Checks.
    weighted = (weighted + static_cast<int>(i + 2) * data.v[i]) % kModulus;
    sum = (sum + data.v[i]) % kModulus;
  }
  // Position 1 has weight 1, so c1 cancels the weighted sum; position 0 has
  // weight 0, so c0 then cancels the plain sum without disturbing it.
  const int c1 = (kModulus - weighted) % kModulus;
  // Data {3, 5} gives weighted 2*3 + 3*5 = 21 and sum 8, hence c1 = 10 and c0 = 13; {13, 10, 3, 5}
  // then sums to 31 both ways. The outer modulo turns 31 into 0 when nothing is left to cancel.
  const int c0 = (kModulus - (sum + c1) % kModulus) % kModulus;

  std::vector<uint8_t> out;
  out.reserve(n);
  out.push_back(static_cast<uint8_t>(c0));
  out.push_back(static_cast<uint8_t>(c1));
  out.insert(out.end(), data.v.begin(), data.v.end());
  return out;
}

void CorrectB31WithECC(std::vector<uint8_t>& symbols) {
  const size_t n = symbols.size();
  if (n < kMinSymbols || n > kMaxSymbols) CodecError("CorrectB31WithECC", "Bad ecc length");
  const auto [sum, weighted] = Checks(symbols);
  if (sum == 0 && weighted == 0) return;
  // One error of size e at position p leaves S = e and W = p * e.
  if (sum == 0) CodecError("CorrectB31WithECC", "Not error-correctable");
  // Dividing W by S gives the position. If {13, 10, 3, 5} is read as {13, 10, 7, 5}, S = 4 and W =
  // 39 mod 31 = 8; the inverse of 4 is 8, so p = 64 mod 31 = 2.
  const size_t p = static_cast<size_t>(weighted * kInverse.value[sum] % kModulus);
  // Reachable for vectors shorter than 31 symbols; at full length every p from 0 to 30 is a real
  // position, so this test cannot expose a double error there.
  if (p >= n) CodecError("CorrectB31WithECC", "Not error-correctable");
  // Adding 31 first keeps the difference from going negative: with S = 4, a 7 becomes 34 mod 31 =
  // 3. The vector is written here alone, after the checks that can throw.
  symbols[p] = static_cast<uint8_t>((symbols[p] + kModulus - sum) % kModulus);
}

std::string EncodeB31String(const std::vector<uint8_t>& symbols) {
  std::string out;
  out.reserve(symbols.size());
  for (const uint8_t s : symbols) {
    if (s >= kModulus) {
      // The characters encoded so far are part of a secret, and a plain string would not wipe them
      // when the exception unwinds.
      tarnik::wipe_string(&out);
      CodecError("EncodeB31String", "Could not encode base31 value: " + std::to_string(s));
    }
    out.push_back(kAlphabet[s]);
  }
  return out;
}

// The length is not checked here; Parse does that. Of white space only the blank is skipped, so a
// tab is an error.
std::vector<uint8_t> DecodeB31String(const std::string& text) {
  WipedSymbols out;
  out.v.reserve(text.size());
  for (const char c : text) {
    if (c == ' ') continue;
    // Plain char may be signed, and a negative value must not become a table index.
    const auto code = static_cast<unsigned char>(c);
    if (code >= 128) throw std::range_error("DecodeB31String: narrowing error");
    const uint8_t v = kDecode.value[code];
    if (v == kInvalid) {
      CodecError("DecodeB31String", "Could not decode base31 char: " + std::to_string(code));
    }
    out.v.push_back(v);
  }
  // Without the move the member would be copied. The buffer passes to the caller, who then has to
  // wipe it.
  return std::move(out.v);
}

// The first group is cut from the member text_, because the parameter has been moved from by then;
// text_ must therefore stay declared before first_group_.
BackupKeyData::BackupKeyData(tarnik::SecretBuffer text, SigningKeyPair signing,
                             Curve25519KeyPair encryption)
    : text_(std::move(text)),
      signing_(std::move(signing)),
      encryption_(std::move(encryption)),
      first_group_(tarnik::SecretBuffer::from_text(text_.view().substr(0, kGroupSize))) {}

BackupKeyData BackupKeyData::KeyGen(const UserID& uid, uint32_t cloud_id) {
  WipedSymbols symbols{GenerateRandomB31WithECC(kBackupKeySymbols)};
  return derive(symbols.v, uid, cloud_id);
}

BackupKeyData BackupKeyData::Parse(const std::string& text, const UserID& uid, uint32_t cloud_id) {
  if (text.empty()) ParseError("Empty backup key");
  // Tested before decoding because U is not a symbol. A blank in front of the letter is refused,
  // although later ones are skipped.
  if (text[0] != 'U' && text[0] != 'u') ParseError("Backup keys must start with U");
  const WipedText rest{text.substr(1)};
  WipedSymbols symbols;
  try {
    symbols.v = DecodeB31String(rest.s);
    if (symbols.v.size() != kBackupKeySymbols) ParseError("Backup key has bad length");
    CorrectB31WithECC(symbols.v);
  } catch (const ClientException& e) {
    // The length error thrown inside the try block lands here as well, which is why its message
    // carries "Parse: " twice. Codec errors lose their own code and reason.
    ParseError(e.message());
  }
  return derive(symbols.v, uid, cloud_id);
}

BackupKeyData BackupKeyData::derive(const std::vector<uint8_t>& symbols, const UserID& uid,
                                    uint32_t cloud_id) {
  if (symbols.size() != kBackupKeySymbols) CodecError("derive", "Bad backup key length");

  // Encoding also rejects symbols above 30 before any key material is derived from them.
  const tarnik::SecretBuffer chars(EncodeB31String(symbols));
  tarnik::SecretBuffer text;
  text.reserve(kTextSize);
  text.append_text(kBackupKeyPrefix);
  for (size_t i = 0; i < chars.size(); ++i) {
    // The letter counts as the first character of its group, so the first blank comes before
    // symbol 3, as in "UABC DEFG".
    if ((1 + i) % kGroupSize == 0) text.push_back(' ');
    text.push_back(chars.data()[i]);
  }

  // The associated data ties the key to its user and cloud: the same symbols
  // give other pairs for another user or cloud.
  const tarnik::Hash32 ad = local_records::BackupKeyAssociatedDataHash(uid, cloud_id);
  const tarnik::Hash32 salt_key =
      tarnik::sha256::sha256(std::string(constants::kLabelBackupKeySalt));
  const tarnik::Hash32 mac = tarnik::sha256::hmac_sha256(salt_key, ad);
  tarnik::pwhash::Salt16 salt{};
  // The salt is the first 16 bytes of the MAC. Being computed from user and cloud, it need not be
  // stored for a typed key to give the same pairs again.
  std::copy(mac.begin(), mac.begin() + salt.size(), salt.begin());

  // The password is the 31 symbol values, not the text: case, blanks and
  // look-alikes the user typed cannot change the keys.
  const tarnik::encryption::symmetric::SecretKey password_hash =
      tarnik::pwhash::derive_key_with_pwhash(symbols, salt);

  // One password hash feeds both seeds, and the differing labels keep the signing seed and the
  // encryption seed apart. Changing a label, or the associated data, would make existing backup
  // keys derive other pairs.
  const tarnik::encryption::symmetric::SecretKey signing_seed =
      tarnik::encryption::symmetric::derive_key(password_hash,
                                                constants::kLabel1ClientOnlySigBackupKeyV0, ad);
  const tarnik::encryption::symmetric::SecretKey encryption_seed =
      tarnik::encryption::symmetric::derive_key(password_hash,
                                                constants::kLabel1ClientOnlyKDFBackupKeyV0, ad);

  return BackupKeyData(
      std::move(text), SigningKeyPair(tarnik::signing::generate_keypair_from_seed(signing_seed)),
      Curve25519KeyPair(
          tarnik::encryption::asymmetric::generate_keypair_from_seed(encryption_seed)));
}

std::ostream& operator<<(std::ostream& os, const BackupKeyData&) {
  return os << "BackupKeyData(redacted)";
}

}  // namespace halcyx
