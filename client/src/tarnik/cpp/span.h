#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace halcyx {
namespace tarnik {

// A non-owning view of bytes, the input form of every crypto-layer
// operation. A null pointer with a nonzero size is a programming error and
// fails fast as std::logic_error.
template <typename T>
class BasicSpan {
 public:
  constexpr BasicSpan() noexcept = default;
  BasicSpan(T* data, size_t size) : data_(data), size_(size) {
    if (data == nullptr && size != 0) throw std::logic_error("span: null data with nonzero size");
  }
  template <typename U, typename = std::enable_if_t<sizeof(U) == 1>>
  BasicSpan(std::vector<U>& v) noexcept  // NOLINT(google-explicit-constructor): views convert
      : data_(reinterpret_cast<T*>(v.data())), size_(v.size()) {}
  template <typename U, typename = std::enable_if_t<sizeof(U) == 1 && std::is_const<T>::value>>
  BasicSpan(const std::vector<U>& v) noexcept  // NOLINT(google-explicit-constructor)
      : data_(reinterpret_cast<T*>(v.data())), size_(v.size()) {}
  template <typename U, size_t N, typename = std::enable_if_t<sizeof(U) == 1>>
  BasicSpan(std::array<U, N>& a) noexcept  // NOLINT(google-explicit-constructor)
      : data_(reinterpret_cast<T*>(a.data())), size_(N) {}
  template <typename U, size_t N,
            typename = std::enable_if_t<sizeof(U) == 1 && std::is_const<T>::value>>
  BasicSpan(const std::array<U, N>& a) noexcept  // NOLINT(google-explicit-constructor)
      : data_(reinterpret_cast<T*>(a.data())), size_(N) {}
  template <typename S = T, typename = std::enable_if_t<std::is_const<S>::value>>
  BasicSpan(const std::string& s) noexcept  // NOLINT(google-explicit-constructor)
      : data_(reinterpret_cast<T*>(s.data())), size_(s.size()) {}
  // A writable view converts to a read-only one.
  template <typename U, typename = std::enable_if_t<std::is_const<T>::value &&
                                                    std::is_same<const U, T>::value>>
  BasicSpan(BasicSpan<U> other) noexcept  // NOLINT(google-explicit-constructor)
      : data_(other.data()), size_(other.size()) {}

  constexpr T* data() const noexcept { return data_; }
  constexpr size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr T* begin() const noexcept { return data_; }
  constexpr T* end() const noexcept { return data_ + size_; }

  T& operator[](size_t i) const {
    if (i >= size_) throw std::logic_error("span: index out of range");
    return data_[i];
  }
  // subspan returns `count` bytes from `offset`; a range outside the view
  // fails fast as std::logic_error.
  BasicSpan subspan(size_t offset, size_t count) const {
    if (offset > size_ || count > size_ - offset) {
      throw std::logic_error("span: subspan out of range");
    }
    return BasicSpan(data_ + offset, count);
  }
  BasicSpan subspan(size_t offset) const { return subspan(offset, size_ - offset); }
  std::vector<uint8_t> to_vector() const { return std::vector<uint8_t>(begin(), end()); }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

using ByteSpan = BasicSpan<const uint8_t>;
using MutableByteSpan = BasicSpan<uint8_t>;

using Hash32 = std::array<uint8_t, 32>;

// checked_int narrows a length to the int that libcrypto and libsodium take;
// a length that does not fit is a caller's programming error.
inline int checked_int(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) throw std::length_error("length does not fit in int");
  return static_cast<int>(n);
}

}  // namespace tarnik
}  // namespace halcyx
