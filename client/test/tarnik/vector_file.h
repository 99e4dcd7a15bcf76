/*
 * Reads test-vector files and converts between bytes and hex text. LoadVectors splits a file into
 * blocks and stores each value as text; a test then asks a Vector for a field by name, and only
 * then is the hex decoded, so a malformed value shows up when it is used and not when the file is
 * loaded.
 */
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace halcyx {
namespace tarnik {
namespace testdata {

// A test-vector file holds blocks of "field = value" lines separated by blank
// lines; "#" starts a comment line. Every field but "name" is hex.
struct Vector {
  std::string name;
  std::map<std::string, std::string> fields;

  std::vector<uint8_t> bytes(const std::string& field) const;
};

// Two digits make a byte, so "af82" gives 0xaf, 0x82, and empty text gives no bytes. An odd length
// throws.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // High half first: 0xA3 becomes "a3".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

template <typename Bytes>
std::string ToHex(const Bytes& bytes) {
  return ToHex(bytes.data(), bytes.size());
}

inline std::vector<uint8_t> Vector::bytes(const std::string& field) const {
  auto it = fields.find(field);
  if (it == fields.end()) throw std::out_of_range(name + ": no field " + field);
  return FromHex(it->second);
}

inline std::string Trim(const std::string& s) {
  // The text kept is [b, e). If it is all blanks the two meet and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// LoadVectors reads `file` from the test data folder; a missing or empty file
// fails the calling test.
inline std::vector<Vector> LoadVectors(const std::string& file) {
  std::ifstream in(std::string(HALCYX_TEST_DATA_DIR) + "/" + file);
  std::vector<Vector> out;
  if (!in) {
    ADD_FAILURE() << "cannot open test data " << file;
    return out;
  }
  Vector current;
  // Stores the block only if it holds something, so several blank lines in a row add no empty
  // vectors.
  auto flush = [&] {
    if (!current.fields.empty() || !current.name.empty()) out.push_back(current);
    current = Vector{};
  };
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty()) {
      flush();
      continue;
    }
    // A comment does not end the block it stands in.
    if (t[0] == '#') continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) throw std::runtime_error(file + ": bad line: " + t);
    const std::string key = Trim(t.substr(0, eq));
    const std::string value = Trim(t.substr(eq + 1));
    if (key == "name") {
      current.name = value;
    } else {
      // A field repeated within a block keeps its last value.
      current.fields[key] = value;
    }
  }
  // The last block may end with the file instead of a blank line.
  flush();
  if (out.empty()) ADD_FAILURE() << "no vectors in " << file;
  return out;
}

}  // namespace testdata
}  // namespace tarnik
}  // namespace halcyx
