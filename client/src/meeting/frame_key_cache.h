// The per-sender media frame keys and their process-wide cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/records.h"
#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {

// CachedDeriveEncryptionKey derives the 32-byte frame key of one sender from
// the meeting key of a generation, the two meeting-information strings, the
// sender's meeting user id and a 32-bit key domain, and keeps every key it
// derived for the life of the process. There is one instance, shared by every
// media crypto and by the exported DeriveEncryptionKey.
//
// The cache is guarded by a try-lock: a caller that finds it busy derives
// without it instead of waiting, so no caller ever blocks on another. The
// result is the same either way.
class CachedDeriveEncryptionKey {
 public:
  // Get returns the process-wide instance, made on first use.
  static CachedDeriveEncryptionKey& Get();

  // Do returns the frame key for these inputs, from the cache or derived and
  // cached. Fails as deriveEncryptionKey; a failed derivation leaves the
  // cache unchanged and free.
  tarnik::encryption::symmetric::SecretKey Do(const std::vector<uint8_t>& meeting_key,
                                              const std::string& meeting_info_1,
                                              const std::string& meeting_info_2,
                                              const MeetingUserID& sender, uint32_t key_domain);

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

  // Size counts the cached keys; it waits for nothing and reads 0 while the
  // cache is busy elsewhere. For tests.
  size_t Size();

 private:
  CachedDeriveEncryptionKey();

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

  static tarnik::encryption::symmetric::SecretKey meetingKeyOf(
      const std::vector<uint8_t>& meeting_key);
  static tarnik::encryption::symmetric::SecretKey derive(
      const tarnik::encryption::symmetric::SecretKey& meeting_key,
      const std::string& meeting_info_1, const std::string& meeting_info_2,
      const MeetingUserID& sender, uint32_t key_domain);

  std::atomic<bool> busy_{false};  // true while one caller owns the cache
  std::unordered_map<Inputs, tarnik::encryption::symmetric::SecretKey, InputsHash>
      cache_;  // guarded by busy_
};

}  // namespace halcyx
