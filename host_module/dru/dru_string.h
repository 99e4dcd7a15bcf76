// The host framework's text classes, as the module's adapters use them, for
// a build without the host's own framework: a string class over
// std::string, the code-page conversion (both code pages are UTF-8 here, so
// it copies) and the special-folder path.
//
// This header is also what a host program includes: the string class is
// header-only, so both sides of the module boundary carry their own copy of
// the same inline code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace Dru {

// CStringT holds a text's bytes. Built from a C text it stops at the first
// zero byte (a null pointer gives an empty text); built from a pointer and a
// length, or from a std::string, it keeps every byte, zero bytes included.
template <typename T>
class CStringT {
 public:
  CStringT() = default;
  CStringT(const T* text) {  // NOLINT: the host passes C texts freely
    if (text != nullptr) s_ = std::basic_string<T>(text);
  }
  CStringT(const T* data, size_t length) {
    if (data != nullptr && length != 0) s_.assign(data, length);
  }
  explicit CStringT(std::basic_string<T> bytes) : s_(std::move(bytes)) {}
  CStringT(const CStringT&) = default;
  CStringT(CStringT&&) noexcept = default;
  CStringT& operator=(const CStringT&) = default;
  CStringT& operator=(CStringT&&) noexcept = default;
  virtual ~CStringT() = default;

  const T* c_str() const { return s_.c_str(); }
  const T* data() const { return s_.data(); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  void clear() { s_.clear(); }
  void assign(const T* data, size_t length) {
    if (data == nullptr || length == 0) {
      s_.clear();
    } else {
      s_.assign(data, length);
    }
  }
  const std::basic_string<T>& str() const { return s_; }
  std::basic_string<T>& str() { return s_; }

  bool operator==(const CStringT& other) const { return s_ == other.s_; }
  bool operator!=(const CStringT& other) const { return s_ != other.s_; }

 private:
  std::basic_string<T> s_;
};

using CString = CStringT<char>;

// Code pages: 0 is the host's default code page, 65001 UTF-8.
constexpr uint32_t kCodePageDefault = 0;
constexpr uint32_t kCodePageUtf8 = 65001;

// dru_str_convert converts `in_length` bytes of `in` from code page
// `from_page` into `out` in code page `to_page`, writing at most `capacity`
// bytes, and returns how many it wrote. The default code page is UTF-8 on
// this platform, so every conversion is a copy cut to the capacity. A null
// `out` or `in` writes nothing.
uint32_t dru_str_convert(uint32_t to_page, char* out, uint32_t capacity, uint32_t from_page,
                         const char* in, uint32_t in_length);

// A2Dru holds, from construction on, the conversion of a C text (measured to
// its first zero byte) from code page From to code page To.
template <uint32_t From, uint32_t To>
class A2Dru : public CStringT<char> {
 public:
  explicit A2Dru(const char* text) {
    if (text == nullptr) return;
    const size_t n = std::strlen(text);
    if (n == 0) return;
    std::string buffer(4 * n + 1, '\0');
    const uint32_t written = dru_str_convert(To, &buffer[0], static_cast<uint32_t>(4 * n), From,
                                             text, static_cast<uint32_t>(n));
    buffer.resize(written < 4 * n ? written : 4 * n);
    str() = std::move(buffer);
  }
};

// CFileName holds a path.
class CFileName : public CStringT<char> {
 public:
  // Special folder 5: the user's application-data folder, $XDG_DATA_HOME
  // when it is an absolute path, else $HOME/.local/share. GetSpecialDirectory
  // fills this name with the folder (nothing is created) and returns
  // whether it could; any other folder number, or no usable environment,
  // leaves the name empty and returns false. `flag` is accepted as the host
  // framework takes it and changes nothing here.
  static constexpr int kFolderAppData = 5;
  bool GetSpecialDirectory(int folder, int flag);
};

}  // namespace Dru
