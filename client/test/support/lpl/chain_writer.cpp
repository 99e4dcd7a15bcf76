/*
 * Builds stored participant-list links and signed heartbeats from plain states and counters. A
 * link depends only on its state and the predecessor hash passed in, so the chain functions keep
 * nothing between calls. HeartbeatWriter does: each Next or Seal builds on the hash the one before
 * left, so call order decides the annexes, while Sign leaves that hash alone.
 */
#include "support/lpl/chain_writer.h"

#include "foundation/compression.h"
#include "foundation/version_byte.h"
#include "protocol/lpl/chain_link.h"
#include "protocol/lpl/heartbeat.h"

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
    // The next link names this state's hash, not a hash of the stored bytes: for states A and B
    // with an empty `prev`, A's link gets the empty text and B's link gets A's hash.
    before = chain.back().hash;
  }
  return chain;
}

HeartbeatWriter::HeartbeatWriter(const MeetingDesc& meeting, const LeaderInfo& leader,
                                 const tarnik::signing::KeyPair& key)
    : meeting_(meeting), leader_(leader), key_(key) {
  // Sign puts this key in the binding and signs with key_, so both must come from one pair.
  leader_.signing_key = key_.public_key;
}

client::LPLHeartbeat HeartbeatWriter::Next(const std::string& tail, uint32_t t, uint32_t mk_seqno,
                                           int64_t monotonic_ns, uint32_t v) {
  client::LPLHeartbeat hb;
  *hb.mutable_data() =
      MakeHeartbeatData(tail, v, t, mk_seqno, MakeHeartbeatAnnex(monotonic_ns, previous_));
  hb = Sign(hb);
  // Replaced only now, because the annex above had to read the old value.
  previous_ = HeartbeatHash(hb);
  return hb;
}

client::LPLHeartbeat HeartbeatWriter::Seal(const client::LPLHeartbeat& hb) {
  const client::LPLHeartbeatData& d = hb.data();
  // Next starts from a fresh heartbeat, so the annex hash, signature and pack hash of `hb` are not
  // carried over.
  return Next(d.tail().hash(), d.t(), d.mk_seqno(), d.annex_1().monotonic_timestamp(), d.v());
}

client::LPLHeartbeat HeartbeatWriter::Sign(const client::LPLHeartbeat& hb) const {
  const client::LPLBinding binding =
      MakeBinding(meeting_, LeaderRecord{leader_.record.get_uid(), leader_.record.get_participant(),
                                         leader_.signing_key, leader_.encryption_key});
  client::LPLHeartbeat signed_hb = SignHeartbeat(key_, binding, hb.data(), tarnik::Hash32{});
  // The pack hash travels outside the signature: `hb`'s is kept as it is.
  if (hb.has_leader_pkp_hash()) {
    signed_hb.set_leader_pkp_hash(hb.leader_pkp_hash());
  } else {
    signed_hb.clear_leader_pkp_hash();
  }
  return signed_hb;
}

}  // namespace test
}  // namespace lpl
}  // namespace halcyx
