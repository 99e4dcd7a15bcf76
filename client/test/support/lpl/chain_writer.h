// A small writer of chain links for tests of their readers: it names each
// link by its state, chains it to the one before, deflates it and hands it
// over in the form the host stores (version byte in front). The real writer
// may take its place once it exists; its tests then keep these helpers' names.
// Beside it, a writer of signed heartbeats as a leader publishes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "lpl/leader_info.h"
#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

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

// HeartbeatWriter writes heartbeats as a leader of `meeting` does: each
// one's annex names the heartbeat written before it (the first carries the
// first-heartbeat flag instead), and each is signed with `key` over the
// binding of the meeting and the leader. A follower that knows leader()
// accepts them in the order written.
class HeartbeatWriter {
 public:
  // `leader` is taken with `key`'s public half as its signing key.
  HeartbeatWriter(const MeetingDesc& meeting, const LeaderInfo& leader,
                  const tarnik::signing::KeyPair& key);

  const LeaderInfo& leader() const { return leader_; }

  // Next is the heartbeat after the last one written: naming link `tail`,
  // with the counters and the leader's monotonic reading `monotonic_ns`.
  client::LPLHeartbeat Next(const std::string& tail, uint32_t t, uint32_t mk_seqno = 0,
                            int64_t monotonic_ns = 0, uint32_t v = 3);
  // Seal is `hb` written as the next heartbeat: its tail, counters and
  // monotonic reading kept, its annex made to name the one before.
  client::LPLHeartbeat Seal(const client::LPLHeartbeat& hb);
  // Sign is `hb` signed as its data stands, annex hash included; the writer
  // does not take it as written. For heartbeats a test has bent.
  client::LPLHeartbeat Sign(const client::LPLHeartbeat& hb) const;
  // Previous is the hash of the heartbeat written last; none before the
  // first.
  const std::optional<tarnik::Hash32>& Previous() const { return previous_; }

 private:
  MeetingDesc meeting_;
  LeaderInfo leader_;
  tarnik::signing::KeyPair key_;
  std::optional<tarnik::Hash32> previous_;
};

}  // namespace test
}  // namespace lpl
}  // namespace halcyx
