#include "protocol/types/cached_idp_attestation_types.h"

namespace halcyx {

void CachedIDPAttestationTypes::Add(const halcyxd::v1::CachedIDPAttestationType& type) {
  // The value may come straight off the wire as a cast int; test it before it
  // becomes an index.
  const int value = static_cast<int>(type);
  if (!halcyxd::v1::CachedIDPAttestationType_IsValid(value)) return;
  cached_[static_cast<size_t>(value)] = true;
}

void CachedIDPAttestationTypes::SetIsCached(bool email, bool name, bool value) {
  cached_[Index(email, name)] = value;
}

bool CachedIDPAttestationTypes::IsCached(bool email, bool name) const {
  return cached_[Index(email, name)];
}

std::string CachedIDPAttestationTypes::printf() const {
  std::string out = "[";
  bool first = true;
  for (size_t i = 0; i < cached_.size(); ++i) {
    if (!cached_[i]) continue;
    if (!first) out += "; ";
    first = false;
    out += (i & 2) != 0 ? "email:true" : "email:false";
    out += (i & 1) != 0 ? ",name:true" : ",name:false";
  }
  out += "]";
  return out;
}

}  // namespace halcyx
