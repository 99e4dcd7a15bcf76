#include "identity/jose_text.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace halcyx {
namespace jose {

namespace {

constexpr size_t kMessageBytes = 256;

bool Continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// PlainReader reads the plain form of ReadPlainJSONObject; any read returns
// false at the first byte outside it. The strict reader's own parse costs
// a token payload several microseconds; this one reads that form without
// its per-token bookkeeping and builds the same value.
class PlainReader {
 public:
  explicit PlainReader(const std::string& text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool ReadRoot(Json::Value* out) {
    skipSpace();
    if (p_ == end_ || *p_ != '{' || !readObject(out, 1)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // readString reads from the opening quote to the closing one; [begin,
  // stop) is what lies between.
  bool readString(const char** begin, const char** stop) {
    ++p_;
    *begin = p_;
    while (p_ != end_) {
      const auto c = static_cast<uint8_t>(*p_);
      if (c == '"') {
        *stop = p_++;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++p_;
    }
    return false;
  }

  bool readWord(const char* word, size_t length) {
    if (static_cast<size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) return false;
    p_ += length;
    return true;
  }

  bool readInteger(Json::Value* out) {
    constexpr int kMaxDigits = 18;  // below 10^18, within 64 bits
    const char* const begin = p_;
    int64_t value = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (p_ - begin == kMaxDigits) return false;
      value = value * 10 + (*p_ - '0');
      ++p_;
    }
    if (p_ == begin || (*begin == '0' && p_ - begin > 1)) return false;
    *out = Json::Value(static_cast<Json::Int64>(value));
    return true;
  }

  bool readValue(Json::Value* out, size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return readObject(out, depth + 1);
      case '[':
        return readArray(out, depth + 1);
      case '"': {
        const char* begin = nullptr;
        const char* stop = nullptr;
        if (!readString(&begin, &stop)) return false;
        *out = Json::Value(begin, stop);
        return true;
      }
      case 't':
        if (!readWord("true", 4)) return false;
        *out = Json::Value(true);
        return true;
      case 'f':
        if (!readWord("false", 5)) return false;
        *out = Json::Value(false);
        return true;
      case 'n':
        if (!readWord("null", 4)) return false;
        *out = Json::Value();
        return true;
      default:
        return readInteger(out);
    }
  }

  bool readObject(Json::Value* out, size_t depth) {
    if (depth > kMaxJSONDepth) return false;
    ++p_;
    *out = Json::Value(Json::objectValue);
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      const char* begin = nullptr;
      const char* stop = nullptr;
      if (p_ == end_ || *p_ != '"' || !readString(&begin, &stop)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      // A name given twice is the strict reader's to refuse.
      if (out->isMember(begin, stop)) return false;
      if (!readValue(&(*out)[std::string(begin, stop)], depth)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool readArray(Json::Value* out, size_t depth) {
    if (depth > kMaxJSONDepth) return false;
    ++p_;
    *out = Json::Value(Json::arrayValue);
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (!readValue(&(*out)[static_cast<Json::ArrayIndex>(out->size())], depth)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  const char* p_;
  const char* const end_;
};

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

std::optional<Json::Value> ReadPlainJSONObject(const std::string& text) {
  Json::Value value;
  if (!PlainReader(text).ReadRoot(&value)) return std::nullopt;
  return value;
}

std::string ForMessage(const std::string& text) {
  return text.size() <= kMessageBytes ? text : text.substr(0, kMessageBytes);
}

}  // namespace jose
}  // namespace halcyx
