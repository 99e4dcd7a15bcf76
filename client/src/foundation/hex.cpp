/*
 * Converts bytes to hexadecimal text and back, with one template behind both encoders and one
 * throwing digit parser behind both decoders.
 */
#include "foundation/hex.h"

#include <stdexcept>

namespace halcyx {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

template <typename Bytes>
std::string Encode(const Bytes& bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed, so without the cast a byte such as 0xE2 could shift to a negative
    // index into kDigits.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::runtime_error(std::string("invalid hex char: ") + c);
}

}  // namespace

std::string hexEncode(const std::string& bytes) { return Encode(bytes); }

std::string hexEncode(const std::vector<uint8_t>& bytes) { return Encode(bytes); }

std::vector<uint8_t> hexDecode(const std::string& text) {
  if (text.size() % 2 != 0) {
    throw std::runtime_error("attempt to decode odd-length hex string");
  }
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(16 * DigitValue(text[2 * i]) + DigitValue(text[2 * i + 1]));
  }
  return out;
}

std::string hexDecodeToString(const std::string& text) {
  const std::vector<uint8_t> bytes = hexDecode(text);
  return std::string(bytes.begin(), bytes.end());
}

std::string toHex32(uint32_t value) {
  std::string out = "0x00000000";
  // Fills digits from the right and stops once the rest is zero, leaving the preset zeros: 0x1A
  // writes 'a' at 9 and '1' at 8, giving 0x0000001a. Eight digits reach down to index 2, so the
  // prefix stays.
  for (size_t i = 9; value != 0; --i, value >>= 4) out[i] = kDigits[value & 0x0F];
  return out;
}

}  // namespace halcyx
