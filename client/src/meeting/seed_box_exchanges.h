// The X25519 secrets of one meeting's seed boxes, kept per peer so that a
// rekey and the opening of a box repeat no exchange.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <unordered_map>

#include "foundation/records.h"
#include "keys/key_pair.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {

// SeedBoxExchanges keeps, for each peer of one meeting, the secret the
// meeting's own encryption key pair shares with the peer's encryption key:
// on the leader one entry per participant it boxes seeds to, on a follower
// one per leader whose boxes it opened. An entry answers only for the two
// public keys it was made with, so a peer's new pack or another own pair
// makes a fresh exchange, which replaces it. A participant holds one pack
// at a time, so the entries are bounded by the meeting's keyed
// participants.
//
// The secrets are held in the crypto layer's wiping key type and leave
// wiped; the cache prints only its size. The mutex is a leaf lock held to
// look up, insert and remove: an exchange runs outside it, and one that a
// removal overtook is used but not kept, so that nothing of a peer that
// left comes back.
class SeedBoxExchanges {
 public:
  SeedBoxExchanges() = default;
  SeedBoxExchanges(const SeedBoxExchanges&) = delete;
  SeedBoxExchanges& operator=(const SeedBoxExchanges&) = delete;

  // Shared is the secret `own` shares with `peer_key`, the encryption key of
  // `peer`'s pack: the kept one when `peer`'s entry was made for exactly
  // these two keys, else a fresh exchange, kept for `peer` in place of its
  // entry. Throws what Curve25519KeyPair::DiffieHellmanExchange throws (a
  // low-order peer key: CryptoException 21); then nothing is kept and
  // `peer`'s old entry is left as it was.
  tarnik::encryption::symmetric::SecretKey Shared(
      const MeetingParticipant& peer, const Curve25519KeyPair& own,
      const tarnik::encryption::asymmetric::PublicKey& peer_key);
  // Forget wipes `peer`'s entry, if it has one: it left or was removed, or
  // its pack changed.
  void Forget(const MeetingParticipant& peer);
  // ForgetAll wipes every entry: the meeting is left.
  void ForgetAll();

  // Exchanges counts the X25519 exchanges Shared has performed, failed
  // ones included.
  uint64_t Exchanges() const { return exchanges_.load(std::memory_order_relaxed); }
  // Size is the number of entries kept.
  size_t Size() const;

  // Prints the number of entries and "redacted" for the secrets.
  friend std::ostream& operator<<(std::ostream& os, const SeedBoxExchanges& exchanges);

 private:
  struct Entry {
    tarnik::encryption::asymmetric::PublicKey own;
    tarnik::encryption::asymmetric::PublicKey peer;
    tarnik::encryption::symmetric::SecretKey shared;
  };

  mutable std::mutex mutex_;
  std::unordered_map<MeetingParticipant::MapKey, Entry> entries_;  // guarded by mutex_
  // Counts the removals; an exchange started before one is not kept.
  uint64_t removals_ = 0;  // guarded by mutex_
  std::atomic<uint64_t> exchanges_{0};
};

}  // namespace halcyx
