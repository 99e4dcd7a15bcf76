// Validation of UTF-8 texts received from outside (JSON Web Keys, names).
#pragma once

#include <string>

namespace halcyx {

// is_utf8 tells whether `text` is well-formed UTF-8 made of printable
// characters: it refuses control bytes other than tab, line feed and
// carriage return, stray continuation bytes, overlong forms, UTF-16
// surrogates, code points above U+10FFFF and sequences cut off at the end.
// The empty text is valid.
bool is_utf8(const std::string& text);

}  // namespace halcyx
