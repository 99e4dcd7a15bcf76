// Shared helpers of the fuzz targets: a check that aborts (so that libFuzzer
// and the replay driver both report it as a crash), and a reader that splits
// one fuzz input into the several inputs a parser family takes.
//
// A check message names the property that failed, never the bytes involved:
// some targets hold plaintext or key material derived from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define FUZZ_CHECK(condition, what)                                                     \
  do {                                                                                  \
    if (!(condition)) ::halcyx_fuzz::CheckFailed(__FILE__, __LINE__, #condition, what); \
  } while (0)

namespace halcyx_fuzz {

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* condition,
                                     const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s (%s)\n", file, line, what, condition);
  std::fflush(stderr);
  std::abort();
}

// Input reads the parts of one fuzz input from the front. Every read is
// bounded by what is left, so a short input simply gives short parts.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining() const { return size_ - pos_; }

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  uint16_t U16() {
    const uint16_t hi = Byte();
    return static_cast<uint16_t>((hi << 8) | Byte());
  }

  // Bytes returns the next `n` bytes, or all that is left when fewer remain.
  std::vector<uint8_t> Bytes(size_t n) {
    if (n > remaining()) n = remaining();
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

  // Sized reads a part preceded by its 16-bit big-endian length.
  std::vector<uint8_t> Sized() { return Bytes(U16()); }
  std::string SizedString() {
    const std::vector<uint8_t> b = Sized();
    return std::string(b.begin(), b.end());
  }

  std::vector<uint8_t> Rest() { return Bytes(remaining()); }
  std::string RestString() {
    const std::vector<uint8_t> b = Rest();
    return std::string(b.begin(), b.end());
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Framing writes parts the way Input reads them; the seed generator uses it.
inline void AppendSized(std::vector<uint8_t>& out, const std::vector<uint8_t>& part) {
  const size_t n = part.size() > 0xFFFF ? 0xFFFF : part.size();
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n & 0xFF));
  out.insert(out.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
}
inline void AppendSized(std::vector<uint8_t>& out, const std::string& part) {
  AppendSized(out, std::vector<uint8_t>(part.begin(), part.end()));
}

}  // namespace halcyx_fuzz
