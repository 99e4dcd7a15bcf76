// A byte string that carries private keys.
#pragma once

#include <iosfwd>
#include <string>

namespace halcyx {
namespace local_records {

// WipeString overwrites the bytes of `s` in a way the compiler keeps; its size
// stays.
void WipeString(std::string* s) noexcept;

// SecretBytes owns bytes that must not outlive their use: it wipes them on
// destruction and prints redacted. Moving it leaves the source empty and
// wiped; it cannot be copied by accident.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other);
  SecretBytes& operator=(SecretBytes&& other);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  const std::string& str() const noexcept { return bytes_; }
  size_t size() const noexcept { return bytes_.size(); }

  friend std::ostream& operator<<(std::ostream& os, const SecretBytes& bytes);

 private:
  std::string bytes_;
};

}  // namespace local_records
}  // namespace halcyx
