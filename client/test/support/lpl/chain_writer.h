// A small writer of chain links for tests of their readers: it names each
// link by its state, chains it to the one before, deflates it and hands it
// over in the form the host stores (version byte in front). The real writer
// may take its place once it exists; its tests then keep these helpers' names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/client/client-types.pb.h"

namespace halcyx {
namespace lpl {
namespace test {

// WrittenLink is one link as written: its hash text, its meeting-value key,
// the link and the stored value (zlib stream with the version byte).
struct WrittenLink {
  std::string hash;
  std::string key;
  client::LPLChainLink link;
  std::vector<uint8_t> value;
};

// StoredLinkValue is what the host keeps for `link`: the version byte and
// the zlib stream of the serialised link.
std::vector<uint8_t> StoredLinkValue(const client::LPLChainLink& link);

// WriteLink is the link that carries `state` after the link named `prev`
// (empty for a first link).
WrittenLink WriteLink(const client::LPLState& state, const std::string& prev);

// WriteChain writes `states` in order, the first after `prev`, each after
// the one before; oldest first.
std::vector<WrittenLink> WriteChain(const std::vector<client::LPLState>& states,
                                    const std::string& prev = "");

}  // namespace test
}  // namespace lpl
}  // namespace halcyx
