#pragma once

#include <array>
#include <string>

#include "protocol/halcyxd/v1/types.pb.h"

namespace halcyx {

// CachedIDPAttestationTypes records for which combinations of the two
// visibility choices (e-mail shown, name shown) the key server already holds an
// identity-provider attestation of the user. The flags are indexed like the
// values of halcyxd::v1::CachedIDPAttestationType: 2 * e-mail + name.
//
// A plain value: copy it to hand it on; it has no lock of its own.
class CachedIDPAttestationTypes {
 public:
  CachedIDPAttestationTypes() = default;

  // Add sets the flag of `type`. A value outside the enumeration (a number the
  // key server may send in a later version) changes nothing.
  void Add(const halcyxd::v1::CachedIDPAttestationType& type);

  // SetIsCached sets the one flag of the given combination to `value`.
  void SetIsCached(bool email, bool name, bool value);

  // IsCached reads the flag of the given combination.
  bool IsCached(bool email, bool name) const;

  // printf lists the set combinations in index order, e.g.
  // "[email:false,name:true; email:true,name:false]"; "[]" when none is set.
  std::string printf() const;

  bool operator==(const CachedIDPAttestationTypes& other) const { return cached_ == other.cached_; }
  bool operator!=(const CachedIDPAttestationTypes& other) const { return !(*this == other); }

 private:
  static size_t Index(bool email, bool name) { return (email ? 2u : 0u) + (name ? 1u : 0u); }

  std::array<bool, 4> cached_{};
};

}  // namespace halcyx
