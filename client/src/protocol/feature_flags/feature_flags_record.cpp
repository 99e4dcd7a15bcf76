/*
 * Converts feature flags between name and value pairs and a serialised protobuf map, and picks the
 * known flags out of a received record.
 */
#include "protocol/feature_flags/feature_flags_record.h"

#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "protocol/client/client-types.pb.h"

namespace halcyx {
namespace feature_flags {

std::string ExportFeatureFlags(const std::vector<std::pair<std::string, bool>>& flags) {
  client::FeatureFlags record;
  auto& map = *record.mutable_flags();
  // Assignment overwrites, so ("a", true) followed by ("a", false) stores false.
  for (const auto& [name, value] : flags) map[name] = value;
  return protoSerializeToString(record);
}

std::map<std::string, bool> ParseFeatureFlags(const std::string& bytes) {
  client::FeatureFlags record;
  if (!record.ParseFromString(bytes)) throw ProtobufParseException(record.GetTypeName());
  return std::map<std::string, bool>(record.flags().begin(), record.flags().end());
}

std::vector<std::pair<std::string, bool>> ImportFeatureFlags(
    const std::string& bytes, const std::vector<std::string>& known) {
  const auto record = ParseFeatureFlags(bytes);
  std::vector<std::pair<std::string, bool>> out;
  // Walking `known` rather than the record fixes the order of the result; a name listed twice in
  // `known` is also returned twice.
  for (const auto& name : known) {
    const auto it = record.find(name);
    if (it != record.end()) out.emplace_back(name, it->second);
  }
  return out;
}

}  // namespace feature_flags
}  // namespace halcyx
