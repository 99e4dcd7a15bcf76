// Chain links of the leader participant list: each carries one state and
// points to the link before it by that link's hash text. A link has no
// signature of its own; it is named by the hash of its state, and the leader's
// signed heartbeat names the newest one, so every link a reader walks back to
// is as trustworthy as the heartbeat it started from, provided each one's
// state hash is checked against the name it was fetched by.
#pragma once

#include <string>

#include "protocol/client/client-types.pb.h"

namespace halcyx {
namespace lpl {

// kLinkKeyHashChars is how many characters of a link's hash text its
// meeting-value key keeps.
constexpr size_t kLinkKeyHashChars = 20;

// LinkHashText returns the name of the link that carries `state`: the 64
// lower-case hex digits of the state's canonical hash. The link's `prev` plays
// no part in it.
std::string LinkHashText(const client::LPLState& state);

// MakeChainLink returns the link that carries `state` after the link named
// `prev_hash_text` (empty for the first link after a change of leader; `prev`
// is set either way).
client::LPLChainLink MakeChainLink(const std::string& prev_hash_text,
                                   const client::LPLState& state);

// ChainLinkKey returns the meeting-value key of the link named `hash_text`:
// "lpl_" and its first 20 characters. A text of fewer than 20 characters
// throws HeartbeatException 7001 with failure reason 5, "invalid link hash of
// size: " and the length.
std::string ChainLinkKey(const std::string& hash_text);

// ParseChainLink parses the (already decompressed) bytes of a link. Malformed
// bytes throw ProtobufParseException 6001 "parsing message error:
// client.LPLChainLink".
client::LPLChainLink ParseChainLink(const std::string& bytes);

// VerifyChainLink returns when `link` is the link named `expected_hash_text`
// and its state's annex is bound to the state. A state whose hash text differs
// throws HeartbeatException 7001 with reason 13, "link hash does not match
// computed hash"; then the annex is checked as CheckStateAnnex does (reason
// 14).
void VerifyChainLink(const client::LPLChainLink& link, const std::string& expected_hash_text);

}  // namespace lpl
}  // namespace halcyx
