// The leader's half of the participant list: folding the pending changes
// into chain links, the signed heartbeat that names the newest link, and the
// clean-up of replaced links.
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "core/meeting_value_setter_interface.h"
#include "core/vexo_app_adapter.h"
#include "foundation/compression.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "lpl/relock.h"
#include "lpl/runner.h"
#include "lpl/state_wire.h"
#include "protocol/dizu/dizu.h"
#include "protocol/lpl/chain_link.h"
#include "protocol/lpl/heartbeat.h"
#include "protocol/meeting_seed/key_pack.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace lpl {

namespace {

constexpr std::chrono::seconds kHeartbeatWriteTimeout{5};
// A leader whose heartbeat writes keep timing out builds one heartbeat per
// retry; the runner gives up long before this many.
constexpr size_t kMaxOwnHeartbeats = 32;

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// applyChanges applies `changes` to `target` as a reader applies the links
// that carry them: keyed records, then departed, then removed ones, each
// list front to back; then the totals and the lock flag of `changes`.
void applyChanges(const State& changes, State& target) {
  for (const auto& r : changes.keyed) target.addKeyedParticipant(r, nullptr);
  for (const auto& r : changes.left) target.removeParticipant(r, nullptr);
  for (const auto& r : changes.kicked) target.kickParticipant(r, nullptr);
  target.total_left = changes.total_left;
  target.total_kicked = changes.total_kicked;
  target.is_locked = changes.is_locked;
}

// mergeLater puts the changes that arrived while a failed broadcast was
// writing on top of the changes it had taken, so that the next broadcast
// publishes both. Removed users are replayed oldest first to keep their
// order.
void mergeLater(State& taken, const State& later) {
  for (const auto& r : later.keyed) taken.addKeyedParticipant(r, nullptr);
  for (const auto& r : later.left) taken.removeParticipant(r, nullptr);
  std::vector<const ParticipantInfoUser*> kicked;
  for (const auto& r : later.kicked) kicked.push_back(&r);
  for (auto it = kicked.rbegin(); it != kicked.rend(); ++it) taken.kickParticipant(**it, nullptr);
}

void addKey(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

}  // namespace

Runner::verifiedLastHeartbeatInfo::verifiedLastHeartbeatInfo(const client::LPLHeartbeat& heartbeat)
    : heartbeat_(heartbeat), hash_(HeartbeatHash(heartbeat)) {}

std::string Runner::createTail(client::LPLChainLink& /*link*/,
                               std::array<uint8_t, 32>& hash) const {
  return hexEncode(std::string(hash.begin(), hash.end()));
}

std::string Runner::linkKey(const std::string& tail) const { return ChainLinkKey(tail); }

client::LPLBinding Runner::PopulateLPLBinding(const LeaderInfo& leader) const {
  return MakeBinding(meeting_,
                     LeaderRecord{leader.record.get_uid(), leader.record.get_participant(),
                                  leader.signing_key, leader.encryption_key});
}

bool Runner::shouldCoalesce() const { return membership_.current()->v % coalesce_modulus_ == 0; }

bool Runner::shouldCreateLink() const {
  const std::shared_ptr<State>& next = membership_.pending();
  return (next && next->participant_size() != 0) || force_link_;
}

void Runner::recordOwnHeartbeatLocked(const client::LPLHeartbeat& heartbeat) {
  std::optional<tarnik::Hash32> held;
  if (last_verified_heartbeat_) held = last_verified_heartbeat_->get_hash();
  CheckPreviousHeartbeat(heartbeat, held);
  last_verified_heartbeat_.emplace(heartbeat);
}

bool Runner::onOwnHeartbeatEchoLocked(const client::LPLHeartbeat& heartbeat) {
  const verifiedLastHeartbeatInfo echo(heartbeat);
  const auto own = std::find(own_heartbeats_.begin(), own_heartbeats_.end(), echo);
  if (own == own_heartbeats_.end()) {
    // One of ours already acknowledged names our pack as its signer's.
    return !own_pack_hash_.empty() && heartbeat.leader_pkp_hash() == own_pack_hash_;
  }
  own_heartbeats_.erase(own_heartbeats_.begin(), std::next(own));
  try {
    recordOwnHeartbeatLocked(heartbeat);
  } catch (const std::exception&) {
    // It does not follow the heartbeat held: the store took another one
    // after it, which the next echo brings.
  }
  return true;
}

bool Runner::readBackHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                     const std::vector<uint8_t>& written,
                                     std::unique_lock<std::mutex>& lock) {
  std::optional<std::vector<uint8_t>> stored;  // none: the read failed
  bool foreign_format = false;
  {
    Relock unlocked(lock);
    try {
      const std::vector<std::vector<uint8_t>> values =
          gctx_->GetVa()->GetMeetingValues(ctx, meeting_, {constants::kMeetingValueKeyHeartbeat});
      stored = values.empty() ? std::vector<uint8_t>() : values.front();
    } catch (const ProtoMessageVersionException&) {
      // No expectation can name these bytes: the adapter versions it.
      stored = std::vector<uint8_t>();
      foreign_format = true;
    } catch (const std::exception&) {
      // The host did not answer; the next refusal reads again.
    }
  }
  if (stored && *stored == written) return true;
  // Whatever else the store holds, the next write does not expect it:
  // another writer may change "hb" again between this read and that write,
  // as often as it likes, and a write expecting bytes already stale would
  // be refused every time. Nothing is lost by writing over them: followers
  // take a heartbeat only on its signature and its link to the last one.
  stored_heartbeat_ = std::vector<uint8_t>();
  if (!stored) {
    HX_LOG(ctx, "heartbeat write not acknowledged, and \"hb\" could not be read back, so the "
                "next heartbeat is written unconditionally");
    return false;
  }
  if (!stored->empty()) {
    client::LPLHeartbeat found;
    try {
      if (found.ParseFromArray(stored->data(), static_cast<int>(stored->size()))) {
        onOwnHeartbeatEchoLocked(found);
      }
    } catch (const std::exception&) {
      // Not a heartbeat of this runner's: only the expectation changes.
    }
  }
  if (foreign_format) {
    HX_LOG(ctx, "heartbeat write not acknowledged; \"hb\" holds a value of another format, so "
                "the next heartbeat is written unconditionally");
  } else {
    HX_LOG(ctx, "heartbeat write not acknowledged; \"hb\" holds another value (" +
                    std::to_string(stored->size()) +
                    " bytes), so the next heartbeat is written unconditionally");
  }
  return false;
}

void Runner::broadcast(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock,
                       const BroadcastCoalesceMode& mode) {
  const std::shared_ptr<State> current = membership_.current();
  // A breakout room publishes no list that holds someone its master meeting
  // does not; a bootstrap skips the check.
  verifyBreakoutRoomParticipants(ctx, *current);
  const bool links_due = shouldCreateLink();

  // --- Build, on copies: nothing of the runner changes until the writes
  // are acknowledged.
  std::shared_ptr<State> built;  // the list after this broadcast's links
  std::string tail = tail_link_hash_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> links;  // key, stored value
  std::vector<std::string> pack_keys;
  if (links_due) {
    built = std::make_shared<State>(*current);
    built->v += 1;
    const std::shared_ptr<State>& taken = membership_.pending();
    auto pending = taken ? std::make_shared<State>(*taken) : std::make_shared<State>();
    // Every link's annex carries the totals as they are after this
    // broadcast.
    pending->total_left += current->total_left;
    pending->total_kicked += current->total_kicked;
    pending->is_locked = current->is_locked;
    applyChanges(*pending, *built);
    if (built->v % coalesce_modulus_ == 0 || mode == BroadcastCoalesceMode::Always) {
      // A new chain, carrying the whole list.
      tail.clear();
      pending = std::make_shared<State>(*built);
      for (const auto& r : built->left) {
        // From the store's cache alone, as the mutex is held: a departed
        // participant whose pack it does not hold keeps its value; nothing
        // else depends on it.
        if (const auto hash = cachedPkpHashForParticipant(*key_packs_, r)) {
          pack_keys.push_back(pkpHashToMeetingValueKey(*hash));
        }
      }
    }
    do {
      client::LPLState piece;
      toState(ctx, *key_packs_, pending, built->v, leader_.record, &piece, true);
      client::LPLChainLink link = MakeChainLink(tail, piece);
      std::array<uint8_t, 32> hash = dizu::DizuHash(link.state());
      tail = createTail(link, hash);
      links.emplace_back(linkKey(tail), zlibDeflate(bytesOf(link.SerializeAsString())));
    } while (pending->participant_size() != 0);
  }

  const uint32_t v = links_due ? built->v : current->v;
  const int64_t t = current->t + 1;
  client::LPLHeartbeat heartbeat;
  heartbeat.set_leader_pkp_hash(
      hashToProtoBytes(pkpHashForParticipant(ctx, *key_packs_, leader_.record)));
  own_pack_hash_ = heartbeat.leader_pkp_hash();
  std::optional<tarnik::Hash32> previous_hash;
  if (last_verified_heartbeat_) previous_hash = last_verified_heartbeat_->get_hash();
  *heartbeat.mutable_data() =
      MakeHeartbeatData(tail, v, static_cast<uint32_t>(t), current->mk_seqno,
                        MakeHeartbeatAnnex(gctx_->GetClock()->MonotonicTime(), previous_hash));
  client::LPLHeartbeatSigMaterial material;
  *material.mutable_binding() = PopulateLPLBinding(leader_);
  *material.mutable_data() = heartbeat.data();
  const tarnik::signing::DetachedSig sig = signHeartbeat(material);
  heartbeat.set_signature(std::string(sig.begin(), sig.end()));
  // The write expects what "hb" holds: this runner's last heartbeat, or
  // what a read-back found there after a write was refused.
  std::vector<uint8_t> previous_value;
  if (stored_heartbeat_) {
    previous_value = *stored_heartbeat_;
  } else if (last_verified_heartbeat_) {
    previous_value = bytesOf(last_verified_heartbeat_->get_hb().SerializeAsString());
  }

  // --- The links. The pending changes are taken out, so that those made
  // while the mutex is released wait for the next broadcast.
  std::shared_ptr<State> taken;
  if (links_due) taken = std::exchange(membership_.pending(), nullptr);
  lock.unlock();
  size_t stored = 0;
  try {
    for (const auto& link : links) {
      setter_->SetMeetingValue(ctx, meeting_, link.first, link.second);
      ++stored;
    }
  } catch (...) {
    lock.lock();
    for (size_t i = 0; i < stored; ++i) addKey(link_keys_, links[i].first);
    if (taken) {
      std::shared_ptr<State>& later = membership_.pending();
      if (later) mergeLater(*taken, *later);
      later = taken;
    }
    throw;
  }
  lock.lock();

  // Every link is stored: the list moves on, whatever becomes of the
  // heartbeat. Its count rises too, so that a heartbeat the store took after
  // its write timed out is never followed by one with the same count.
  if (links_due) {
    const std::shared_ptr<State>& now = membership_.current();
    // What others may have set meanwhile stays theirs.
    built->mk_seqno = now->mk_seqno;
    built->is_locked = now->is_locked;
    built->hb_fails = now->hb_fails;
    built->hb_fail_msg = now->hb_fail_msg;
    built->hb_last_fail_msg = now->hb_last_fail_msg;
    built->hb_fail_reasons = now->hb_fail_reasons;
    built->hb_fail_since = now->hb_fail_since;
    built->hb_fatal = now->hb_fatal;
    membership_.current() = built;
    if (taken) {
      auto index = [&](const auto& list) {
        for (const auto& r : list) membership_.users()[r.ToMapKey()] = r.get_uid();
      };
      index(taken->keyed);
      index(taken->left);
      index(taken->kicked);
      for (const auto& r : taken->left) departed_.Track(r);
      membership_.TrimUsers();
    }
    tail_link_hash_ = tail;
    force_link_ = false;
    for (const auto& key : pack_keys) addKey(keys_to_delete_, key);
    if (shouldCoalesce()) {
      // The replaced chain goes once a heartbeat names the new one.
      for (const auto& key : link_keys_) {
        const bool rewritten = std::any_of(links.begin(), links.end(),
                                           [&](const auto& link) { return link.first == key; });
        if (!rewritten) addKey(keys_to_delete_, key);
      }
      link_keys_.clear();
    }
    for (const auto& link : links) addKey(link_keys_, link.first);
  }
  membership_.current()->t = t;

  // --- The heartbeat.
  own_heartbeats_.emplace_back(heartbeat);
  if (own_heartbeats_.size() > kMaxOwnHeartbeats) own_heartbeats_.pop_front();
  const std::vector<uint8_t> written = bytesOf(heartbeat.SerializeAsString());
  lock.unlock();
  std::exception_ptr unacknowledged;
  try {
    setter_->SetMeetingValue(ctx, meeting_, constants::kMeetingValueKeyHeartbeat, written,
                             previous_value, kHeartbeatWriteTimeout);
  } catch (const SetMeetingValueException&) {
    unacknowledged = std::current_exception();
  } catch (...) {
    lock.lock();
    throw;
  }
  lock.lock();
  // A store that holds this very heartbeat took the write; only its echo is
  // late.
  if (unacknowledged && !readBackHeartbeatLocked(ctx, written, lock)) {
    wake_ = true;
    std::rethrow_exception(unacknowledged);
  }
  stored_heartbeat_.reset();
  own_heartbeats_.clear();
  try {
    recordOwnHeartbeatLocked(heartbeat);
  } catch (const std::exception&) {
    // Another heartbeat was recorded meanwhile; the next one chains on it.
  }
  membership_.current()->reset_fails(gctx_->GetClock()->MonotonicTime());
  heartbeats_.clear();
  // The leader's host hears of the list it published, as a follower's hears
  // of the list it applied.
  sender_.Send(*membership_.current(), leader_.record);

  // --- Clean-up, in order. A refusal (the meeting is shut down) ends it.
  const std::vector<std::string> keys = std::exchange(keys_to_delete_, {});
  for (const auto& key : keys) gctx_->GetVa()->DeleteMeetingValue(ctx, meeting_, key);
}

}  // namespace lpl
}  // namespace halcyx
