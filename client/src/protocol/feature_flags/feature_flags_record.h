// The meeting value "ff": the record by which the participants of a meeting
// agree on its feature flags. The first leader writes its own flags there;
// every participant then adopts what the record says for the flags it knows.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace halcyx {
namespace feature_flags {

// ExportFeatureFlags returns the serialised record holding every (name,
// value) of `flags`; of two entries with one name the later wins. The order of
// entries on the wire is the record map's own and is not stable between runs,
// so readers never depend on it (a record of one flag always has the same
// bytes). Throws ClientException 1 "SerializeToString failed" when the
// protobuf runtime fails.
std::string ExportFeatureFlags(const std::vector<std::pair<std::string, bool>>& flags);

// ParseFeatureFlags returns the map a record holds. Malformed bytes throw
// ProtobufParseException 6001 "parsing message error: client.FeatureFlags".
// No bytes are an empty record; an entry without key has the empty name, one
// without value is false, and of two entries with one name the later wins.
std::map<std::string, bool> ParseFeatureFlags(const std::string& bytes);

// ImportFeatureFlags returns, for each name of `known` in that order that the
// record has an entry for, the name and the record's value: the meeting values
// its caller sets. Names the record lacks are not returned, so those flags
// keep their values; entries naming no known flag are ignored. Malformed bytes
// throw as ParseFeatureFlags does, before anything is returned, so the flags
// then keep their values too.
std::vector<std::pair<std::string, bool>> ImportFeatureFlags(const std::string& bytes,
                                                             const std::vector<std::string>& known);

}  // namespace feature_flags
}  // namespace halcyx
