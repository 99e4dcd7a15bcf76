// The host framework's string class, as the module's records carry their
// texts, for a build without the host's own framework: a string class over
// std::string.
//
// This header is also what a host program includes: the string class is
// header-only, so both sides of the module boundary carry their own copy of
// the same inline code. The framework's code-page conversion
// (dru_str_convert, A2Dru) and special-folder path (CFileName) are the
// module's own and are not exported, so they are not declared here
// (host_module/dru/dru_convert.h, not installed); a host uses its own
// framework's.
#pragma once

#include <cstddef>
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

}  // namespace Dru
