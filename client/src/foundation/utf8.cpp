/*
 * Walks the text once from the front, picking a branch by the lead byte and stepping over one
 * whole character at a time; the first sequence that fits no branch ends the check.
 */
#include "foundation/utf8.h"

#include <cstdint>

namespace halcyx {

namespace {

bool InRange(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

}  // namespace

bool is_utf8(const std::string& text) {
  const size_t n = text.size();
  // A position past the end reads as 0, which no continuation range admits.
  auto at = [&](size_t i) -> uint8_t { return i < n ? static_cast<uint8_t>(text[i]) : 0; };
  size_t i = 0;
  while (i < n) {
    const uint8_t b0 = at(i);
    const uint8_t b1 = at(i + 1);
    const uint8_t b2 = at(i + 2);
    const uint8_t b3 = at(i + 3);
    if (b0 == 0x09 || b0 == 0x0A || b0 == 0x0D || InRange(b0, 0x20, 0x7E)) {
      i += 1;
    } else if (InRange(b0, 0xC2, 0xDF) && InRange(b1, 0x80, 0xBF)) {
      i += 2;
    } else if (b0 == 0xE0 && InRange(b1, 0xA0, 0xBF) && InRange(b2, 0x80, 0xBF)) {
      // E0 needs a second byte from A0 up: E0 9F BF would spell U+07FF, which fits in two bytes.
      i += 3;
    } else if ((InRange(b0, 0xE1, 0xEC) || b0 == 0xEE || b0 == 0xEF) && InRange(b1, 0x80, 0xBF) &&
               InRange(b2, 0x80, 0xBF)) {
      i += 3;
    } else if (b0 == 0xED && InRange(b1, 0x80, 0x9F) && InRange(b2, 0x80, 0xBF)) {
      // ED A0 80 would be U+D800, the first surrogate, so the second byte stops at 9F.
      i += 3;
    } else if (b0 == 0xF0 && InRange(b1, 0x90, 0xBF) && InRange(b2, 0x80, 0xBF) &&
               InRange(b3, 0x80, 0xBF)) {
      i += 4;
    } else if (InRange(b0, 0xF1, 0xF3) && InRange(b1, 0x80, 0xBF) && InRange(b2, 0x80, 0xBF) &&
               InRange(b3, 0x80, 0xBF)) {
      i += 4;
    } else if (b0 == 0xF4 && InRange(b1, 0x80, 0x8F) && InRange(b2, 0x80, 0xBF) &&
               InRange(b3, 0x80, 0xBF)) {
      // F4 8F BF BF is U+10FFFF, the last code point.
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace halcyx
