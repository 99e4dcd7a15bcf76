#include "tarnik/cpp/derive_from_signing.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {

SecretKey derive_key(const signing::PrivateKey& key, std::string_view context, const Salt32& salt) {
  // raw() is the bytes after the tag whatever the tag says: a key whose tag
  // is damaged still derives, as other clients derive from these 64 bytes.
  return tarnik_derive_key(key.raw(), salt, context);
}

}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
