// Locale-independent ASCII classification and case mapping, prefix and
// suffix tests, and the normalised form of user-entered texts.
#pragma once

#include <string>

namespace halcyx {
namespace ascii {

// The classifiers accept only ASCII; bytes of 0x80 and above are never
// letters or digits, whatever the process locale says.
bool is_alpha(char c);
bool is_digit(char c);
bool is_alnum(char c);

// The case mappings change only the 26 ASCII letters; every other byte,
// UTF-8 sequences included, stays as it is.
void to_lower_inplace(std::string& s);
void to_upper_inplace(std::string& s);
std::string to_lower(std::string s);
std::string to_upper(std::string s);

}  // namespace ascii

// HasPrefixString tells whether `text` begins with `prefix` (byte-wise).
bool HasPrefixString(const std::string& text, const std::string& prefix);
// HasSuffixString tells whether `text` ends with `suffix` (byte-wise).
bool HasSuffixString(const std::string& text, const std::string& suffix);

// NormalString is a text with the white space at both ends removed (space,
// tab, line feed, vertical tab, form feed, carriage return) and the ASCII
// capitals lower-cased. White space inside the text stays.
class NormalString {
 public:
  explicit NormalString(const std::string& text);

  std::string ToString() const { return value_; }

 private:
  std::string value_;
};

}  // namespace halcyx
