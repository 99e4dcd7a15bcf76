#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dizu {

// DizuHasher is the running SHA-256 state that a message's DizuHashInner
// feeds its canonical CBOR encoding into. Encodings are made of many heads of
// one to nine bytes; they are gathered in a small buffer so that the digest
// sees block-sized updates rather than one call per head. Every libcrypto
// step is checked: a failing one throws tarnik::CryptoException 9
// (LIBCRYPTO_OBJECT_FAILED), from the constructor, from an Update that fills
// the buffer or from Final, so no hash of a partial encoding ever comes out.
class DizuHasher {
 public:
  // Starts an empty SHA-256; throws CryptoException 9 when libcrypto cannot.
  DizuHasher();
  ~DizuHasher();
  DizuHasher(const DizuHasher&) = delete;
  DizuHasher& operator=(const DizuHasher&) = delete;

  void Update(const void* data, size_t size) {
    if (size <= sizeof(buffer_) - used_) {
      std::memcpy(buffer_ + used_, data, size);
      used_ += size;
      return;
    }
    UpdateSlow(data, size);
  }
  void UpdateByte(uint8_t b) {
    if (used_ == sizeof(buffer_)) Flush();
    buffer_[used_++] = b;
  }

  // Final returns the digest; the hasher is then spent. Throws
  // CryptoException 9 when libcrypto fails to digest or to finish.
  std::array<uint8_t, 32> Final();

  // CaptureInto makes the hasher also append every byte it digests to
  // `sink`, so tests can compare the exact encoding. Null stops capturing.
  void CaptureInto(std::string* sink) { capture_ = sink; }

 private:
  void Flush();
  void UpdateSlow(const void* data, size_t size);

  void Digest(const void* data, size_t size);

  // libcrypto's EVP_MD_CTX, kept opaque so that the generated headers, which
  // all include this one, need no libcrypto header.
  void* ctx_;
  std::string* capture_ = nullptr;
  size_t used_ = 0;
  uint8_t buffer_[256];
};

// DizuDisabledException is thrown by the DizuHashInner of a message type
// that must never be hashed.
class DizuDisabledException : public std::runtime_error {
 public:
  explicit DizuDisabledException(const std::string& type_name)
      : std::runtime_error("DIZU disabled for message: " + type_name) {}
  ~DizuDisabledException() override;
};

[[noreturn]] void ThrowDisabled(const char* type_name);

// Head appends the shortest CBOR head of major type `major` carrying `n`.
inline void Head(DizuHasher& h, uint8_t major, uint64_t n) {
  uint8_t buf[9];
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (n < 24) {
    h.UpdateByte(static_cast<uint8_t>(m | n));
    return;
  }
  size_t len;
  if (n <= 0xFF) {
    buf[0] = m | 24;
    len = 1;
  } else if (n <= 0xFFFF) {
    buf[0] = m | 25;
    len = 2;
  } else if (n <= 0xFFFFFFFFull) {
    buf[0] = m | 26;
    len = 4;
  } else {
    buf[0] = m | 27;
    len = 8;
  }
  for (size_t i = 0; i < len; ++i) buf[len - i] = static_cast<uint8_t>(n >> (8 * i));
  h.Update(buf, len + 1);
}

inline void MapHead(DizuHasher& h, uint64_t count) { Head(h, 5, count); }
inline void ArrayHead(DizuHasher& h, uint64_t count) { Head(h, 4, count); }
inline void Key(DizuHasher& h, uint32_t field_number) { Head(h, 0, field_number); }
inline void Unsigned(DizuHasher& h, uint64_t v) { Head(h, 0, v); }
inline void Bool(DizuHasher& h, bool v) { h.UpdateByte(v ? 0xF5 : 0xF4); }
inline void Bytes(DizuHasher& h, const std::string& v) {
  Head(h, 2, v.size());
  h.Update(v.data(), v.size());
}
inline void Text(DizuHasher& h, const std::string& v) {
  Head(h, 3, v.size());
  h.Update(v.data(), v.size());
}

// DizuHashSignedInt appends a CBOR integer: major type 0 for value >= 0,
// major type 1 carrying -1 - value otherwise.
inline void DizuHashSignedInt(DizuHasher& h, int64_t value) {
  if (value >= 0) {
    Head(h, 0, static_cast<uint64_t>(value));
  } else {
    Head(h, 1, ~static_cast<uint64_t>(value));
  }
}

// DizuHash returns the SHA-256 of exactly one message's canonical encoding.
template <typename Message>
std::array<uint8_t, 32> DizuHash(const Message& message) {
  DizuHasher hasher;
  message.DizuHashInner(hasher);
  return hasher.Final();
}

}  // namespace dizu
