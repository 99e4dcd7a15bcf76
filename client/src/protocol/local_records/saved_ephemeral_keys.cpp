#include "protocol/local_records/saved_ephemeral_keys.h"

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "protocol/client/client-types.pb.h"

namespace halcyx {
namespace local_records {

namespace {
constexpr char kLogPrefix[] = "failed to get saved ephemeral keys: ";
}  // namespace

SavedEphemeralKeysUpdate AddSavedEphemeralDeviceKey(const std::optional<std::string>& stored,
                                                    const std::string& key_name) {
  SavedEphemeralKeysUpdate update;
  client::SavedEphemeralDeviceKeys list;
  if (stored && !list.ParseFromString(*stored)) {
    const ProtobufParseException e(list.GetTypeName());
    update.error = std::string(kLogPrefix) + e.what();
    // A failed parse leaves the message half filled: start again from nothing.
    list.Clear();
  }
  const auto& names = list.secret_store_keys();
  if (std::find(names.begin(), names.end(), key_name) != names.end()) return update;
  list.add_secret_store_keys(key_name);
  update.value = protoSerializeToString(list);
  return update;
}

}  // namespace local_records
}  // namespace halcyx
