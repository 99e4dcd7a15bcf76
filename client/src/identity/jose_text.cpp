#include "identity/jose_text.h"

#include <cstdint>
#include <cstring>

namespace halcyx {
namespace jose {

namespace {

constexpr size_t kMessageBytes = 256;

bool Continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool IsWellFormedUTF8(const std::string& text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Tokens and key sets are nearly all ASCII: eight bytes at a time.
    while (n - i >= 8) {
      uint64_t block;
      std::memcpy(&block, text.data() + i, sizeof(block));
      if ((block & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const auto b0 = static_cast<uint8_t>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
      min = 0x10000;
    } else {
      return false;  // a stray continuation byte, or 0xF8 and above
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      if (!Continuation(b)) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool NestingWithin(const std::string& text, size_t max_depth) {
  // Which bytes matter, so that the rest are passed over at once.
  static constexpr struct Table {
    constexpr Table() : special() {
      special[static_cast<uint8_t>('"')] = true;
      special[static_cast<uint8_t>('\\')] = true;
      special[static_cast<uint8_t>('[')] = true;
      special[static_cast<uint8_t>(']')] = true;
      special[static_cast<uint8_t>('{')] = true;
      special[static_cast<uint8_t>('}')] = true;
    }
    bool special[256];
  } kTable;

  size_t depth = 0;
  bool in_string = false;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (!kTable.special[static_cast<uint8_t>(c)]) continue;
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included, does not end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // A stray closing bracket is a syntax error for the parser; it must
        // not let a later opening one go uncounted.
        if (depth > 0) --depth;
        break;
      default:
        break;  // a backslash outside a string: the parser refuses it
    }
  }
  return true;
}

std::string ForMessage(const std::string& text) {
  return text.size() <= kMessageBytes ? text : text.substr(0, kMessageBytes);
}

}  // namespace jose
}  // namespace halcyx
