#include "foundation/base64.h"

#include <array>
#include <cstdint>

#include "foundation/errors.h"

namespace halcyx {
namespace base64 {

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint32_t kNotInAlphabet = 0xFFFFFFFFu;

using DecodeTable = std::array<uint32_t, 256>;

// Built at compile time so that no thread can observe a table half filled.
constexpr DecodeTable MakeDecodeTable(const char* alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (uint32_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = i;
  }
  return table;
}

constexpr DecodeTable kStandardTable = MakeDecodeTable(kStandardAlphabet);
constexpr DecodeTable kUrlTable = MakeDecodeTable(kUrlAlphabet);

std::string Encode(const std::string& bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve(bytes.size() / 3 * 4 + 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = ((acc << 8) | b) & 0xFFFFu;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3F]);
  if (pad) {
    while (out.size() % 4 != 0) out.push_back('=');
  }
  return out;
}

// DecodeResult is where a lenient decode stopped: the bytes so far, the
// position of the first character outside the alphabet and the bits left
// over (0, 2, 4 or 6) with their value.
struct DecodeResult {
  std::string bytes;
  size_t stop = 0;
  int pending_bits = 0;
  uint32_t pending_value = 0;
};

DecodeResult DecodePrefix(const DecodeTable& table, const std::string& text) {
  DecodeResult r;
  const size_t n = text.size();
  // Whole groups of four characters first, three bytes each, written into
  // the sized buffer: tokens and key sets are decoded per verification.
  r.bytes.resize(n / 4 * 3 + 3);
  char* out = &r.bytes[0];
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t a = table[static_cast<unsigned char>(text[i])];
    const uint32_t b = table[static_cast<unsigned char>(text[i + 1])];
    const uint32_t c = table[static_cast<unsigned char>(text[i + 2])];
    const uint32_t d = table[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) > 63) break;  // one of them is outside the alphabet
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    *out++ = static_cast<char>((v >> 16) & 0xFF);
    *out++ = static_cast<char>((v >> 8) & 0xFF);
    *out++ = static_cast<char>(v & 0xFF);
  }
  // The rest one character at a time, up to the first one outside the
  // alphabet.
  uint32_t acc = 0;
  int bits = 0;
  for (; i < n; ++i) {
    const uint32_t v = table[static_cast<unsigned char>(text[i])];
    if (v == kNotInAlphabet) break;
    acc = ((acc << 6) | v) & 0xFFFFu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  r.bytes.resize(static_cast<size_t>(out - r.bytes.data()));
  r.stop = i;
  r.pending_bits = bits;
  r.pending_value = acc & ((1u << bits) - 1);
  return r;
}

[[noreturn]] void Fail(const std::string& rule) { throw Base64DecodeException(rule); }

std::string DecodeStrict(const DecodeTable& table, const std::string& text, bool padding_allowed) {
  DecodeResult r = DecodePrefix(table, text);
  if (r.stop < text.size()) {
    if (!padding_allowed) Fail("unexpected padding found");
    if (text.size() - r.stop >= 3) {
      Fail("excessive padding after encoding characters");
    }
    if (text.size() % 4 != 0) {
      Fail("if padding is present, must be to exactly length mod 4");
    }
    for (size_t j = r.stop; j < text.size(); ++j) {
      if (text[j] != '=') {
        Fail("forbidden padding character after encoding characters: " +
             std::to_string(static_cast<unsigned char>(text[j])));
      }
    }
  }
  if (r.pending_value != 0) {
    Fail("nonzero bits in final encoding characters not decoded to any byte");
  }
  if (r.pending_bits == 6) {
    Fail("extra final encoding character not decoded to any byte");
  }
  return std::move(r.bytes);
}

}  // namespace

std::string encode_standard(const std::string& bytes) {
  return Encode(bytes, kStandardAlphabet, /*pad=*/true);
}

std::string encode_url(const std::string& bytes) {
  return Encode(bytes, kUrlAlphabet, /*pad=*/false);
}

std::string decode_url(const std::string& text) { return DecodePrefix(kUrlTable, text).bytes; }

std::string decode_url_strict(const std::string& text, bool padding_allowed) {
  return DecodeStrict(kUrlTable, text, padding_allowed);
}

std::string decode_standard_strict(const std::string& text) {
  return DecodeStrict(kStandardTable, text, /*padding_allowed=*/true);
}

}  // namespace base64
}  // namespace halcyx
