/*
 * Decodes participant-list values straight from the meeting server and reports absent or malformed
 * ones as an empty result instead of an error. The heartbeat and link readers strip the version
 * byte before parsing, links are inflated in between, and StoredChain repeats StoredLink along the
 * prev hashes.
 */
#include "support/core/list_values.h"

#include <set>

#include "foundation/compression.h"
#include "protocol/lpl/chain_link.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace test {

namespace {

// unversioned is a stored value without its format-version byte; none when
// nothing is stored.
std::optional<std::string> unversioned(const MeetingServer& server, const std::string& mid,
                                       const std::string& key) {
  const std::vector<uint8_t> stored = server.Stored(mid, key);
  // This check also keeps begin() + 1 below valid. A value holding only the version byte gives an
  // empty string, not none.
  if (stored.empty()) return std::nullopt;
  return std::string(stored.begin() + 1, stored.end());
}

}  // namespace

std::optional<client::LPLHeartbeat> StoredHeartbeat(const MeetingServer& server,
                                                    const std::string& mid) {
  const auto bytes = unversioned(server, mid, constants::kMeetingValueKeyHeartbeat);
  client::LPLHeartbeat heartbeat;
  if (!bytes || !heartbeat.ParseFromString(*bytes)) return std::nullopt;
  return heartbeat;
}

std::optional<client::LPLChainLink> StoredLink(const MeetingServer& server, const std::string& mid,
                                               const std::string& key) {
  const auto bytes = unversioned(server, mid, key);
  if (!bytes) return std::nullopt;
  // An exception from inflating or parsing counts as an unreadable link, so the caller gets none
  // instead of the exception.
  try {
    const std::vector<uint8_t> inflated =
        zlibInflate(std::vector<uint8_t>(bytes->begin(), bytes->end()));
    client::LPLChainLink link;
    if (!link.ParseFromString(std::string(inflated.begin(), inflated.end()))) return std::nullopt;
    return link;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<client::LPLChainLink> StoredChain(const MeetingServer& server, const std::string& mid,
                                              const std::string& tail, std::string* missing) {
  missing->clear();
  std::vector<client::LPLChainLink> chain;
  std::set<std::string> seen;
  for (std::string name = tail; !name.empty();) {
    const std::string key = lpl::ChainLinkKey(name);
    // A key met twice is treated as missing, which ends a cycle: tail A with links A to B to A
    // returns A and B, and missing names A's key.
    const auto link = seen.insert(key).second ? StoredLink(server, mid, key) : std::nullopt;
    if (!link) {
      *missing = key;
      break;
    }
    chain.push_back(*link);
    name = link->prev().hash();
  }
  return chain;
}

std::vector<std::string> LinkKeys(const MeetingServer& server, const std::string& mid) {
  std::vector<std::string> keys;
  for (const auto& value : server.Values(mid)) {
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the key.
    if (value.first.rfind(constants::kMeetingValueKeyChainLinkPrefix, 0) == 0) {
      keys.push_back(value.first);
    }
  }
  return keys;
}

}  // namespace test
}  // namespace halcyx
