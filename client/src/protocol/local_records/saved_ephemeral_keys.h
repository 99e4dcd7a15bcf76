// The list of secret-store names under which device keys were stored while
// the user ran ephemerally, kept in the secret store under "UEDKS", oldest
// first. The list bounds how many such keys the store keeps: nothing else
// reads it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halcyx {
namespace local_records {

// kSavedEphemeralKeysErrorPrefix starts the log line of a list that could not
// be read or updated.
inline constexpr char kSavedEphemeralKeysErrorPrefix[] = "failed to get saved ephemeral keys: ";
// A list that reaches kSavedEphemeralKeysPruneAt names loses its
// kSavedEphemeralKeysPruned oldest, so it never holds more than 50 after an
// extension.
inline constexpr size_t kSavedEphemeralKeysPruneAt = 51;
inline constexpr size_t kSavedEphemeralKeysPruned = 25;

// SavedEphemeralKeysUpdate is what one extension of the list asks of its
// caller, in this order: delete the pruned names from the store, then write
// the list back.
struct SavedEphemeralKeysUpdate {
  // The names whose keys are to be deleted from the store, oldest first;
  // they are no longer in `value`.
  std::vector<std::string> pruned;
  // The serialised list to write back under "UEDKS"; empty when the stored
  // list already holds the name and nothing needs writing.
  std::optional<std::string> value;
  // Set when the stored value did not parse: the line to log,
  // kSavedEphemeralKeysErrorPrefix and the parse error's text.
  std::optional<std::string> error;
};

// AddSavedEphemeralDeviceKey extends the list stored as `stored` (none when
// the secret store has no value) by `key_name`. A name already in the list
// (byte for byte) asks for no write; any other is appended after the stored
// names, in order. When the list then holds kSavedEphemeralKeysPruneAt names
// or more, its kSavedEphemeralKeysPruned oldest move to `pruned`.
//
// A stored value that does not parse is reported through `error` and the list
// is rebuilt from `key_name` alone: left alone, one damaged value would keep
// every later extension from being written. Throws ClientException 1
// "SerializeToString failed" when the protobuf runtime fails.
SavedEphemeralKeysUpdate AddSavedEphemeralDeviceKey(const std::optional<std::string>& stored,
                                                    const std::string& key_name);

}  // namespace local_records
}  // namespace halcyx
