#include "foundation/ascii.h"

namespace halcyx {
namespace ascii {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

void to_lower_inplace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
}

void to_upper_inplace(std::string& s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
}

std::string to_lower(std::string s) {
  to_lower_inplace(s);
  return s;
}

std::string to_upper(std::string s) {
  to_upper_inplace(s);
  return s;
}

}  // namespace ascii

bool HasPrefixString(const std::string& text, const std::string& prefix) {
  return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool HasSuffixString(const std::string& text, const std::string& suffix) {
  return suffix.size() <= text.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

// The white space of the "C" locale, fixed here so that a host that changes
// the global locale cannot change how user-entered texts compare.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

NormalString::NormalString(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsSpace(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsSpace(text[begin])) ++begin;
  value_ = ascii::to_lower(text.substr(begin, end - begin));
}

}  // namespace halcyx
