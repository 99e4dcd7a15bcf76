// The per-sender media frame keys and their process-wide cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/records.h"
#include "meeting/frame_iv.h"
#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {

// FrameKey is one cache entry's value: a sender's frame key and the IV
// counter of the frames sealed under it.
struct FrameKey {
  tarnik::encryption::symmetric::SecretKey key;
  FrameIVCounter iv;
};

// CachedDeriveEncryptionKey derives the 32-byte frame key of one sender from
// the meeting key of a generation, the two meeting-information strings, the
// sender's meeting user id and a 32-bit key domain, and keeps the keys it
// derived. There is one process-wide instance, shared by every media crypto
// and by the exported DeriveEncryptionKey.
//
// The cache is bounded. When it is full, a new key evicts a cached one that
// no media crypto holds; when every cached key is held, the new key is handed
// out without being cached. A media crypto gives its keys back when it goes,
// and a key nobody else holds then leaves the cache. Keys leave wiped.
//
// The mutex is a leaf lock held only to look up and insert; a derivation
// runs outside it, and two callers that miss at once keep the first key
// inserted, so every holder of one frame key shares one IV counter.
class CachedDeriveEncryptionKey {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  // Get returns the process-wide instance, made on first use.
  static CachedDeriveEncryptionKey& Get();

  // A cache of at most `capacity` keys, for tests; the library uses Get.
  explicit CachedDeriveEncryptionKey(size_t capacity);
  CachedDeriveEncryptionKey(const CachedDeriveEncryptionKey&) = delete;
  CachedDeriveEncryptionKey& operator=(const CachedDeriveEncryptionKey&) = delete;

  // Acquire returns the frame key and IV counter for these inputs, cached or
  // derived. Fails as deriveEncryptionKey, or with the random source's error
  // for a new IV counter; a failure leaves the cache unchanged.
  std::shared_ptr<FrameKey> Acquire(tarnik::ByteSpan meeting_key,
                                    const std::string& meeting_info_1,
                                    const std::string& meeting_info_2, tarnik::ByteSpan sender,
                                    uint32_t key_domain);
  // Do returns a copy of Acquire's frame key.
  tarnik::encryption::symmetric::SecretKey Do(const std::vector<uint8_t>& meeting_key,
                                              const std::string& meeting_info_1,
                                              const std::string& meeting_info_2,
                                              const MeetingUserID& sender, uint32_t key_domain);
  // Release takes back keys a media crypto held: each one that the cache
  // holds and nobody else leaves the cache, wiped. `held` is emptied.
  void Release(std::vector<std::shared_ptr<FrameKey>>* held);

  // deriveEncryptionKey is HKDF-SHA256 of `meeting_key` with the salt
  // sessionKeyDizu(meeting_info_1, meeting_info_2, sender, key_domain) and the
  // label "Halcyx-1-ClientOnly-KDF-KeySessionKey", without the cache. A
  // meeting key other than exactly 32 bytes throws CryptoException 31.
  static tarnik::encryption::symmetric::SecretKey deriveEncryptionKey(
      const std::vector<uint8_t>& meeting_key, const std::string& meeting_info_1,
      const std::string& meeting_info_2, const MeetingUserID& sender, uint32_t key_domain);

  // sessionKeyDizu is the canonical hash of the session-key record made of
  // the descriptor's two strings (meeting number first, meeting id second),
  // the sender's bytes and the key domain.
  static tarnik::Hash32 sessionKeyDizu(const MeetingDesc& desc, const MeetingUserID& sender,
                                       uint32_t key_domain);

  // Size counts the cached keys.
  size_t Size();

 private:
  // Inputs are one cache entry's key. The meeting key is secret, so it is held
  // in the wiping key type and compared in constant time.
  struct Inputs {
    tarnik::encryption::symmetric::SecretKey meeting_key;
    std::string meeting_info_1;
    std::string meeting_info_2;
    std::vector<uint8_t> sender;
    uint32_t key_domain;

    bool operator==(const Inputs& other) const;
  };
  struct InputsHash {
    size_t operator()(const Inputs& inputs) const;
  };
  using Map = std::unordered_map<Inputs, std::shared_ptr<FrameKey>, InputsHash>;

  static tarnik::encryption::symmetric::SecretKey meetingKeyOf(tarnik::ByteSpan meeting_key);
  static tarnik::encryption::symmetric::SecretKey derive(
      const tarnik::encryption::symmetric::SecretKey& meeting_key,
      const std::string& meeting_info_1, const std::string& meeting_info_2,
      tarnik::ByteSpan sender, uint32_t key_domain);
  // makeRoomLocked evicts one key nobody holds when the cache is full; false
  // when it is full and every key is held.
  bool makeRoomLocked();

  const size_t capacity_;
  std::mutex mutex_;
  Map cache_;  // guarded by mutex_
};

}  // namespace halcyx
