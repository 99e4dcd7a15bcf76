// Backup keys as users type them: the base-31 text codec, the one-symbol
// correction, and the whole parse of a typed key. A parse that gets past the
// codec runs Argon2id over 64 MiB, so only one selector value in eight takes
// that path; the others stay fast.
//
// Input: one selector byte, then the text or the symbols.

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "foundation/errors.h"
#include "foundation/records.h"
#include "fuzz_support.h"
#include "keys/backup_key.h"
#include "tarnik/cpp/crypto_exception.h"

namespace {

// Compares the backup-key codec, its correction, the random generator and the parser with two
// small models: Expected says what one character means, Valid says whether a vector satisfies both
// checksums. The low three bits of the first byte pick one check, and the rest of the input feeds
// it. No state survives between inputs. A refusal of the expected type is examined like a result,
// while an exception of another type is left uncaught and ends the run.
constexpr uint8_t kModulus = 31;
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXY";

// The plain sum shows how far one symbol is off, and the sum weighted by index shows where. {1,
// 29, 1} gives 31 and 31, so it passes; with 30 in the middle both leave 1, which points to index
// 1. Indices repeat modulo 31, hence the length limit checked elsewhere. An empty vector passes
// here.
bool Valid(const std::vector<uint8_t>& s) {
  uint64_t sum = 0;
  uint64_t weighted = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    sum += s[i];
    weighted += i * s[i];
  }
  return sum % kModulus == 0 && weighted % kModulus == 0;
}

// What the decoder should make of one character: its symbol, a blank (-1)
// or nothing (-2).
int Expected(char c) {
  if (c == ' ') return -1;
  char u = c;
  // Folding case first lets the look-alike rules below cover both cases: 'l' becomes 'L' and reads
  // as 1, 'o' reads as 0.
  if (u >= 'a' && u <= 'z') u = static_cast<char>(u - 0x20);
  if (u == 'I' || u == 'L') return 1;
  if (u == 'O') return 0;
  // Stopping at 31 keeps the terminating NUL out of the search, so a NUL in the text counts as
  // foreign.
  for (int i = 0; i < kModulus; ++i) {
    if (kAlphabet[i] == u) return i;
  }
  return -2;
}

void Decode(const std::string& text) {
  std::vector<uint8_t> symbols;
  try {
    symbols = halcyx::DecodeB31String(text);
  } catch (const std::range_error& e) {
    FUZZ_CHECK(typeid(e) == typeid(std::range_error), "DecodeB31String: unexpected exception");
    bool high = false;
    // Only the first foreign character decides, since decoding stops there: a range error is right
    // if that one is not ASCII.
    for (char c : text) {
      if (Expected(c) == -2) {
        high = static_cast<unsigned char>(c) >= 128;
        break;
      }
    }
    FUZZ_CHECK(high, "DecodeB31String: range error for an ASCII character");
    return;
  } catch (const halcyx::ClientException& e) {
    FUZZ_CHECK(e.code() == 1, "DecodeB31String: unexpected code");
    bool bad = false;
    for (char c : text) bad = bad || Expected(c) == -2;
    FUZZ_CHECK(bad, "DecodeB31String refused a text of symbols");
    return;
  }
  std::vector<uint8_t> expected;
  for (char c : text) {
    const int e = Expected(c);
    FUZZ_CHECK(e != -2, "DecodeB31String accepted a character outside the alphabet");
    if (e >= 0) expected.push_back(static_cast<uint8_t>(e));
  }
  FUZZ_CHECK(symbols == expected, "DecodeB31String: wrong symbols");
  const std::string encoded = halcyx::EncodeB31String(symbols);
  // Compared as symbols, not as text, because the typed form may differ: "o1 l" gives {0, 1, 1},
  // which encodes as "011".
  FUZZ_CHECK(halcyx::DecodeB31String(encoded) == symbols, "EncodeB31String does not decode back");
}

void Correct(std::vector<uint8_t> symbols) {
  const std::vector<uint8_t> before = symbols;
  try {
    halcyx::CorrectB31WithECC(symbols);
  } catch (const halcyx::ClientException& e) {
    FUZZ_CHECK(e.code() == 1, "CorrectB31WithECC: unexpected code");
    FUZZ_CHECK(symbols == before, "CorrectB31WithECC changed what it refused");
    // Refusing an invalid vector is allowed, as some have no one-symbol correction: {1, 30} sums
    // to 31 but weighs 30.
    FUZZ_CHECK(before.size() < 2 || before.size() > 31 || !Valid(before),
               "CorrectB31WithECC refused a valid vector");
    return;
  }
  FUZZ_CHECK(before.size() >= 2 && before.size() <= 31, "CorrectB31WithECC: bad length accepted");
  FUZZ_CHECK(Valid(symbols), "CorrectB31WithECC left an invalid vector");
  size_t changed = 0;
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i] != before[i]) {
      ++changed;
      FUZZ_CHECK(symbols[i] < kModulus, "CorrectB31WithECC wrote no symbol");
    }
  }
  // A valid input must come back untouched and an invalid one with exactly one position changed.
  FUZZ_CHECK(changed <= 1 && (changed == 0) == Valid(before),
             "CorrectB31WithECC changed more than one symbol");
}

void Encode(const std::vector<uint8_t>& symbols) {
  bool in_range = true;
  // One value of 31 or more must make the encoder refuse the whole vector; an empty vector must
  // give an empty text.
  for (uint8_t s : symbols) in_range = in_range && s < kModulus;
  try {
    const std::string text = halcyx::EncodeB31String(symbols);
    FUZZ_CHECK(in_range && text.size() == symbols.size(), "EncodeB31String: wrong text");
  } catch (const halcyx::ClientException& e) {
    FUZZ_CHECK(!in_range && e.code() == 1, "EncodeB31String refused symbols");
  }
}

void Generate(size_t n) {
  try {
    const std::vector<uint8_t> symbols = halcyx::GenerateRandomB31WithECC(n);
    FUZZ_CHECK(symbols.size() == n && Valid(symbols), "GenerateRandomB31WithECC: invalid result");
    for (uint8_t s : symbols) FUZZ_CHECK(s < kModulus, "GenerateRandomB31WithECC: no symbol");
  } catch (const halcyx::ClientException& e) {
    FUZZ_CHECK((n < 2 || n > 31) && e.code() == 1, "GenerateRandomB31WithECC refused a size");
  }
}

void Parse(const std::string& text, uint32_t cloud_id) {
  const halcyx::UserID uid("fuzz-user");
  try {
    const halcyx::BackupKeyData key = halcyx::BackupKeyData::Parse(text, uid, cloud_id);
    const std::string_view t = key.Text().view();
    // 'U' and 31 symbols make eight groups of four, and seven blanks bring that to 39. The size is
    // tested first, so the later reads stay in range.
    FUZZ_CHECK(t.size() == 39 && t[0] == 'U' && key.FirstGroup().view() == t.substr(0, 4),
               "Parse: result text not in the standard form");
    for (size_t i = 4; i < t.size(); i += 5) FUZZ_CHECK(t[i] == ' ', "Parse: groups of four");
    // The 'U' has to go before decoding because the alphabet lacks it.
    std::vector<uint8_t> symbols = halcyx::DecodeB31String(std::string(t.substr(1)));
    FUZZ_CHECK(symbols.size() == 31 && Valid(symbols), "Parse: result text is no valid key");
    std::ostringstream os;
    os << key;
    FUZZ_CHECK(os.str() == "BackupKeyData(redacted)", "a backup key printed its text");
  } catch (const halcyx::ClientException& e) {
    // The codec's own code 1 must not come through; the parser reports 20002 instead.
    FUZZ_CHECK(e.code() == 20002, "Parse: unexpected code");
  } catch (const std::range_error& e) {
    FUZZ_CHECK(typeid(e) == typeid(std::range_error), "Parse: unexpected exception");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halcyx_fuzz::Input in(data, size);
  const uint8_t selector = in.Byte();
  switch (selector % 8) {
    case 0:
    case 1:
      Decode(in.RestString());
      break;
    case 2: {
      std::vector<uint8_t> symbols = in.Rest();
      // Reduced bytes are all symbols; the next case passes raw bytes, where 31 counts as 0 in the
      // sums.
      for (uint8_t& s : symbols) s %= kModulus;
      Correct(symbols);
      break;
    }
    case 3:
      Correct(in.Rest());
      break;
    case 4:
      Encode(in.Rest());
      break;
    case 5:
      Generate(in.Byte());
      break;
    // data[1] is the first character of the text, after the selector. Testing for an empty rest
    // first avoids reading it when the input is one byte long.
    case 6:
      // The prefix rule on its own, without the derivation behind it.
      if (in.remaining() == 0 || (data[1] != 'U' && data[1] != 'u')) Parse(in.RestString(), 0);
      break;
    default:
      // The upper five bits become the cloud id: selector 23 lands here with id 2.
      Parse(in.RestString(), selector >> 3);
      break;
  }
  return 0;
}
