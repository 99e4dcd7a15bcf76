/*
 * Names, builds, parses and verifies the links of the participant list's chain. A link's name is
 * the hash text of its state; ChainLinkKey shortens that name for fetching, and VerifyChainLink
 * compares the parsed link with the full text.
 */
#include "protocol/lpl/chain_link.h"

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "protocol/dizu/dizu.h"
#include "protocol/lpl/state.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace lpl {

namespace {
constexpr int32_t kShortLinkHashReason = 5;
constexpr int32_t kLinkHashMismatchReason = 13;
}  // namespace

std::string LinkHashText(const client::LPLState& state) {
  const auto hash = dizu::DizuHash(state);
  return hexEncode(std::string(hash.begin(), hash.end()));
}

client::LPLChainLink MakeChainLink(const std::string& prev_hash_text,
                                   const client::LPLState& state) {
  client::LPLChainLink link;
  *link.mutable_state() = state;
  link.mutable_prev()->set_hash(prev_hash_text);
  return link;
}

std::string ChainLinkKey(const std::string& hash_text) {
  // Without this test substr would accept a shorter text and quietly return a shorter key.
  if (hash_text.size() < kLinkKeyHashChars) {
    throw HeartbeatException(kShortLinkHashReason,
                             "invalid link hash of size: " + std::to_string(hash_text.size()));
  }
  // The key keeps 20 of the 64 digits, so it finds a link but does not prove which one it is.
  return constants::kMeetingValueKeyChainLinkPrefix + hash_text.substr(0, kLinkKeyHashChars);
}

client::LPLChainLink ParseChainLink(const std::string& bytes) {
  client::LPLChainLink link;
  if (!link.ParseFromString(bytes)) throw ProtobufParseException(link.GetTypeName());
  return link;
}

void VerifyChainLink(const client::LPLChainLink& link, const std::string& expected_hash_text) {
  if (LinkHashText(link.state()) != expected_hash_text) {
    throw HeartbeatException(kLinkHashMismatchReason, "link hash does not match computed hash");
  }
  // The annex is checked only once the state is known to be the expected one.
  CheckStateAnnex(link.state());
}

}  // namespace lpl
}  // namespace halcyx
