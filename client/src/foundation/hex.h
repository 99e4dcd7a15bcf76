// Lower-case hexadecimal text of bytes, for key fingerprints and
// meeting-value keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halcyx {

// hexEncode gives two lower-case hex digits per byte, high nibble first.
std::string hexEncode(const std::string& bytes);
std::string hexEncode(const std::vector<uint8_t>& bytes);

// hexDecode reads two hex digits (either case) per byte. Throws
// std::runtime_error "attempt to decode odd-length hex string" for an odd
// length (before looking at any character) and "invalid hex char: " + the
// character for anything that is no hex digit.
std::vector<uint8_t> hexDecode(const std::string& text);

// hexDecodeToString is hexDecode with the bytes in a byte string.
std::string hexDecodeToString(const std::string& text);

// toHex32 is "0x" and the 8 lower-case hex digits of `value`, high digit
// first: how generations and other 32-bit counters read in texts.
std::string toHex32(uint32_t value);

}  // namespace halcyx
