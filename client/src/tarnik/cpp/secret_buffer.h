// The one holder of variable-size secrets (serialised key records, opened
// seeds, backup-key texts) and the wipes under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "tarnik/cpp/span.h"

namespace halcyx {
namespace tarnik {

// secure_wipe overwrites `size` bytes at `data` with zeros in a way the
// compiler cannot drop as a dead store.
void secure_wipe(void* data, size_t size) noexcept;

// secure_equal compares `size` bytes in time that depends only on `size`.
bool secure_equal(const void* a, const void* b, size_t size) noexcept;

// wipe_string overwrites the whole storage of `s`, including what lies past
// its size (left there by an earlier, longer value), and leaves it empty
// without giving the storage back. It is how a protobuf string or bytes field
// that held a secret is wiped in place.
void wipe_string(std::string* s) noexcept;
// wipe_bytes does the same to a byte vector.
void wipe_bytes(std::vector<uint8_t>* v) noexcept;

// SecretBuffer owns bytes that must not outlive their use. Its storage is
// wiped whole (its capacity, not only its size) before it is given back: on
// destruction, when it is assigned over, and when growing moves the bytes to
// a larger block. A moved-from buffer owns nothing. It cannot be copied by
// accident (clone() is the explicit copy), never converts to a plain string
// or vector, compares in constant time for equal sizes and prints as
// "SecretBuffer(redacted)".
class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  // `size` zero bytes.
  explicit SecretBuffer(size_t size);
  // A copy of `bytes`; the source is left as it is.
  explicit SecretBuffer(ByteSpan bytes);
  // These take the bytes over from a plain container: they are copied, then
  // the whole storage of `source` is wiped and `source` left empty, also when
  // the copy fails for want of memory.
  explicit SecretBuffer(std::string&& source);
  explicit SecretBuffer(std::vector<uint8_t>&& source);
  // from_text copies the characters of `text`.
  static SecretBuffer from_text(std::string_view text);

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  SecretBuffer clone() const { return SecretBuffer(span()); }

  const uint8_t* data() const noexcept { return data_; }
  uint8_t* data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  ByteSpan span() const noexcept { return ByteSpan(data_, size_); }
  MutableByteSpan mutable_span() noexcept { return MutableByteSpan(data_, size_); }
  // view shows the bytes as text, for secrets that are texts.
  std::string_view view() const noexcept {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }

  // resize sets the size to `size`: bytes added are zero, bytes cut off are
  // wiped. Growing past the capacity moves the bytes to a new block and wipes
  // the old one.
  void resize(size_t size);
  // reserve makes room for `capacity` bytes without changing the size.
  void reserve(size_t capacity);
  // clear wipes the bytes and sets the size to 0; the storage is kept.
  void clear() noexcept;
  void append(ByteSpan bytes);
  void append_text(std::string_view text);
  void push_back(uint8_t byte);

  // Buffers of different sizes differ; for equal sizes the comparison takes
  // the same time wherever the first difference lies.
  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept;
  friend bool operator!=(const SecretBuffer& a, const SecretBuffer& b) noexcept {
    return !(a == b);
  }
  friend std::ostream& operator<<(std::ostream& os, const SecretBuffer& buffer);

 private:
  // Moves the bytes to a block of `capacity` (at least size_) bytes and
  // wipes and frees the old block.
  void reallocate(size_t capacity);
  // Wipes and frees the block; the buffer then owns nothing.
  void release() noexcept;

  // Invariant: every byte in [size_, capacity_) is zero.
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tarnik
}  // namespace halcyx
