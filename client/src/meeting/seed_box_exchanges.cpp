/*
 * Caches one Diffie-Hellman result per peer, so repeated calls with the same two public keys skip
 * the computation. Shared computes outside the lock and stores its result only if no removal came
 * in between, which the removals_ count reveals.
 */
#include "meeting/seed_box_exchanges.h"

#include <cstring>
#include <ostream>
#include <utility>

namespace halcyx {

namespace sym = tarnik::encryption::symmetric;

namespace {

bool samePublicKey(const tarnik::encryption::asymmetric::PublicKey& a,
                   const tarnik::encryption::asymmetric::PublicKey& b) {
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

sym::SecretKey SeedBoxExchanges::Shared(const MeetingParticipant& peer,
                                        const Curve25519KeyPair& own,
                                        const tarnik::encryption::asymmetric::PublicKey& peer_key) {
  const MeetingParticipant::MapKey key = peer.ToMapKey();
  const tarnik::encryption::asymmetric::PublicKey own_key = own.PublicKey();
  uint64_t removals = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    // Public keys: a plain comparison will do, and costs less than the
    // constant-time one of the key types.
    if (found != entries_.end() && samePublicKey(found->second.own, own_key) &&
        samePublicKey(found->second.peer, peer_key)) {
      return found->second.shared;
    }
    removals = removals_;
  }
  // Threads that miss at the same moment each run the exchange; with equal keys they reach the
  // same secret, so the later store is harmless.
  exchanges_.fetch_add(1, std::memory_order_relaxed);
  sym::SecretKey shared = own.DiffieHellmanExchange(peer_key);
  std::lock_guard<std::mutex> lock(mutex_);
  // If removals_ was 3 at the lookup and Forget made it 4 during the exchange, the secret is
  // returned but not kept. Forgetting another peer has the same effect and costs only a later
  // recomputation.
  if (removals_ == removals) {
    // Assigning over an entry overwrites the secret it held.
    entries_.insert_or_assign(key, Entry{own_key, peer_key, shared});
  }
  return shared;
}

void SeedBoxExchanges::Forget(const MeetingParticipant& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted even when the peer has no entry, since its exchange may still be running.
  ++removals_;
  entries_.erase(peer.ToMapKey());
}

void SeedBoxExchanges::ForgetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++removals_;
  entries_.clear();
}

size_t SeedBoxExchanges::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::ostream& operator<<(std::ostream& os, const SeedBoxExchanges& exchanges) {
  return os << "SeedBoxExchanges(entries=" << exchanges.Size() << ", secrets=redacted)";
}

}  // namespace halcyx
