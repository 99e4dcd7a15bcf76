// Checks of the texts that identity providers hand us (key sets, token
// parts), shared by the key and token readers: they run before any text
// reaches the JSON parser.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <optional>
#include <string>

namespace halcyx {
namespace jose {

// The deepest nesting of arrays and objects a key set, key, token header or
// payload may have. Providers' documents are two or three levels deep; the
// bound keeps a hostile document from driving the parser's recursion.
constexpr size_t kMaxJSONDepth = 64;

// IsWellFormedUTF8 tells whether `text` is a sequence of well-formed UTF-8
// code points (no overlong forms, no surrogates, nothing above U+10FFFF,
// nothing cut off). Every code point is accepted, control characters
// included: what JSON allows inside or between its tokens is for the JSON
// reader to judge. The empty text is well-formed.
bool IsWellFormedUTF8(const std::string& text);

// NestingWithin tells whether no array or object in the JSON text `text`
// lies deeper than `max_depth` (the root counts as depth 1). Brackets inside
// strings do not count. It reads the text as JSON would be read but does not
// check its grammar: a text it passes may still fail to parse.
bool NestingWithin(const std::string& text, size_t max_depth);

// ReadPlainJSONObject reads `text` when it is a JSON object in the plain form
// providers' tokens take: printable ASCII strings without escapes, whole
// numbers of up to 18 digits without sign or leading zero, true, false,
// null, and arrays and objects of these, no member name twice, nested at
// most kMaxJSONDepth deep. The value is the one the strict JSON reader makes
// of the same text. Anything else, a text the reader would refuse included,
// gives nullopt: it is for the strict reader to read or refuse.
std::optional<Json::Value> ReadPlainJSONObject(const std::string& text);

// ForMessage returns at most the first 256 bytes of `text`: the part of an
// outside text that an error message may quote.
std::string ForMessage(const std::string& text);

}  // namespace jose
}  // namespace halcyx
