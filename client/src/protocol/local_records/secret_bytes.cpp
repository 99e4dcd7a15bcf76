#include "protocol/local_records/secret_bytes.h"

#include <openssl/crypto.h>

#include <ostream>

namespace halcyx {
namespace local_records {

void WipeString(std::string* s) noexcept {
  if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
}

// Moves copy and then wipe the source: a moved std::string may leave its bytes
// behind in the source's inline buffer, where no later wipe would see them.
SecretBytes::SecretBytes(SecretBytes&& other) : bytes_(other.bytes_) {
  WipeString(&other.bytes_);
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) {
  if (this != &other) {
    WipeString(&bytes_);
    bytes_ = other.bytes_;
    WipeString(&other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { WipeString(&bytes_); }

std::ostream& operator<<(std::ostream& os, const SecretBytes& /*bytes*/) {
  return os << "SecretBytes(redacted)";
}

}  // namespace local_records
}  // namespace halcyx
