#include "support/lpl/chain_writer.h"

#include "foundation/compression.h"
#include "foundation/version_byte.h"
#include "protocol/lpl/chain_link.h"

namespace halcyx {
namespace lpl {
namespace test {

std::vector<uint8_t> StoredLinkValue(const client::LPLChainLink& link) {
  const std::string bytes = link.SerializeAsString();
  return prependLatestVersion(zlibDeflate(std::vector<uint8_t>(bytes.begin(), bytes.end())));
}

WrittenLink WriteLink(const client::LPLState& state, const std::string& prev) {
  WrittenLink written;
  written.hash = LinkHashText(state);
  written.key = ChainLinkKey(written.hash);
  written.link = MakeChainLink(prev, state);
  written.value = StoredLinkValue(written.link);
  return written;
}

std::vector<WrittenLink> WriteChain(const std::vector<client::LPLState>& states,
                                    const std::string& prev) {
  std::vector<WrittenLink> chain;
  std::string before = prev;
  for (const auto& state : states) {
    chain.push_back(WriteLink(state, before));
    before = chain.back().hash;
  }
  return chain;
}

}  // namespace test
}  // namespace lpl
}  // namespace halcyx
