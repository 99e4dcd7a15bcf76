/*
 * Extends the stored list of key names by one and works out what the caller must delete and write
 * back; it does not touch the store itself.
 */
#include "protocol/local_records/saved_ephemeral_keys.h"

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "protocol/client/client-types.pb.h"

namespace halcyx {
namespace local_records {

SavedEphemeralKeysUpdate AddSavedEphemeralDeviceKey(const std::optional<std::string>& stored,
                                                    const std::string& key_name) {
  SavedEphemeralKeysUpdate update;
  client::SavedEphemeralDeviceKeys list;
  if (stored && !list.ParseFromString(*stored)) {
    const ProtobufParseException e(list.GetTypeName());
    update.error = std::string(kSavedEphemeralKeysErrorPrefix) + e.what();
    // A failed parse leaves the message half filled: start again from nothing.
    list.Clear();
  }
  auto* names = list.mutable_secret_store_keys();
  // After a failed parse the list is empty, so this return is not taken and the error comes with a
  // rebuilt value.
  if (std::find(names->begin(), names->end(), key_name) != names->end()) return update;
  list.add_secret_store_keys(key_name);
  if (static_cast<size_t>(names->size()) >= kSavedEphemeralKeysPruneAt) {
    // The names are copied out before DeleteSubrange removes them. With 50 stored names, the new
    // one makes 51, 25 are pruned and 26 remain.
    update.pruned.assign(names->begin(), names->begin() + kSavedEphemeralKeysPruned);
    names->DeleteSubrange(0, static_cast<int>(kSavedEphemeralKeysPruned));
  }
  update.value = protoSerializeToString(list);
  return update;
}

}  // namespace local_records
}  // namespace halcyx
