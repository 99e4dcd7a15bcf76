// The list of secret-store names under which device keys were stored while
// the user ran ephemerally, kept in the secret store under "UEDKS". Nothing
// reads the list except to extend it.
#pragma once

#include <optional>
#include <string>

namespace halcyx {
namespace local_records {

// SavedEphemeralKeysUpdate is what one extension of the list asks of its
// caller.
struct SavedEphemeralKeysUpdate {
  // The serialised list to write back under "UEDKS"; empty when the stored
  // list already holds the name and nothing needs writing.
  std::optional<std::string> value;
  // Set when the stored value did not parse: the line to log,
  // "failed to get saved ephemeral keys: " and the parse error's text.
  std::optional<std::string> error;
};

// AddSavedEphemeralDeviceKey extends the list stored as `stored` (none when
// the secret store has no value) by `key_name`. A name already in the list
// (byte for byte) asks for no write; any other is appended after the stored
// names, in order.
//
// A stored value that does not parse is reported through `error` and the list
// is rebuilt from `key_name` alone: left alone, one damaged value would keep
// every later extension from being written. Throws ClientException 1
// "SerializeToString failed" when the protobuf runtime fails.
SavedEphemeralKeysUpdate AddSavedEphemeralDeviceKey(const std::optional<std::string>& stored,
                                                    const std::string& key_name);

}  // namespace local_records
}  // namespace halcyx
