#include "meeting/frame_key_cache.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>

#include "protocol/pkps/session_key.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {

namespace symmetric = tarnik::encryption::symmetric;

namespace {

std::string_view viewOf(const std::vector<uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool byAddress(const std::shared_ptr<FrameKey>& a, const std::shared_ptr<FrameKey>& b) {
  return a.get() < b.get();
}

}  // namespace

bool CachedDeriveEncryptionKey::Inputs::operator==(const Inputs& other) const {
  return key_domain == other.key_domain && sender == other.sender &&
         meeting_info_1 == other.meeting_info_1 && meeting_info_2 == other.meeting_info_2 &&
         meeting_key == other.meeting_key;
}

// The meeting key stays out of the hash: the map keeps hash codes in its
// nodes, where they would outlive the wiped key. Entries that differ only in
// their meeting key (the generations of one sender) share a bucket.
size_t CachedDeriveEncryptionKey::InputsHash::operator()(const Inputs& inputs) const {
  const std::hash<std::string_view> text_hash;
  size_t h = text_hash(viewOf(inputs.sender));
  h = h * 31 + std::hash<uint32_t>()(inputs.key_domain);
  h = h * 31 + text_hash(inputs.meeting_info_1);
  h = h * 31 + text_hash(inputs.meeting_info_2);
  return h;
}

CachedDeriveEncryptionKey::CachedDeriveEncryptionKey(size_t capacity) : capacity_(capacity) {
  cache_.max_load_factor(1.0f);
}

CachedDeriveEncryptionKey& CachedDeriveEncryptionKey::Get() {
  static CachedDeriveEncryptionKey instance(kDefaultCapacity);
  return instance;
}

std::shared_ptr<FrameKey> CachedDeriveEncryptionKey::Acquire(tarnik::ByteSpan meeting_key,
                                                             const std::string& meeting_info_1,
                                                             const std::string& meeting_info_2,
                                                             tarnik::ByteSpan sender,
                                                             uint32_t key_domain) {
  Inputs inputs{meetingKeyOf(meeting_key), meeting_info_1, meeting_info_2, sender.to_vector(),
                key_domain};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto hit = cache_.find(inputs);
    if (hit != cache_.end()) return hit->second;
  }
  auto fresh = std::make_shared<FrameKey>();
  fresh->key = derive(inputs.meeting_key, meeting_info_1, meeting_info_2, sender, key_domain);
  std::lock_guard<std::mutex> lock(mutex_);
  // Another caller may have inserted the same key meanwhile; its entry wins,
  // so that the key keeps one IV counter.
  const auto hit = cache_.find(inputs);
  if (hit != cache_.end()) return hit->second;
  if (makeRoomLocked()) cache_.emplace(std::move(inputs), fresh);
  return fresh;
}

bool CachedDeriveEncryptionKey::makeRoomLocked() {
  if (cache_.size() < capacity_) return true;
  // Under the mutex a count of 1 is final: only the cache can hand the key
  // out again, and a holder that copies its own pointer already counts.
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.use_count() == 1) {
      cache_.erase(it);
      return true;
    }
  }
  return false;
}

symmetric::SecretKey CachedDeriveEncryptionKey::Do(const std::vector<uint8_t>& meeting_key,
                                                   const std::string& meeting_info_1,
                                                   const std::string& meeting_info_2,
                                                   const MeetingUserID& sender,
                                                   uint32_t key_domain) {
  return Acquire(tarnik::ByteSpan(meeting_key), meeting_info_1, meeting_info_2,
                 tarnik::ByteSpan(sender), key_domain)
      ->key;
}

void CachedDeriveEncryptionKey::Release(std::vector<std::shared_ptr<FrameKey>>* held) {
  std::sort(held->begin(), held->end(), byAddress);
  held->erase(std::unique(held->begin(), held->end()), held->end());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = cache_.begin(); it != cache_.end();) {
      // Held by the cache and by `held` alone.
      const bool only_ours = it->second.use_count() == 2 &&
                             std::binary_search(held->begin(), held->end(), it->second, byAddress);
      it = only_ours ? cache_.erase(it) : std::next(it);
    }
  }
  // The last holder wipes, outside the lock.
  held->clear();
}

symmetric::SecretKey CachedDeriveEncryptionKey::deriveEncryptionKey(
    const std::vector<uint8_t>& meeting_key, const std::string& meeting_info_1,
    const std::string& meeting_info_2, const MeetingUserID& sender, uint32_t key_domain) {
  return derive(meetingKeyOf(tarnik::ByteSpan(meeting_key)), meeting_info_1, meeting_info_2,
                tarnik::ByteSpan(sender), key_domain);
}

symmetric::SecretKey CachedDeriveEncryptionKey::meetingKeyOf(tarnik::ByteSpan meeting_key) {
  // The crypto layer would take a longer key whole; a meeting key is exactly
  // 32 bytes, so anything else is refused here.
  return symmetric::SecretKey::from_bytes(meeting_key, "meeting key");
}

symmetric::SecretKey CachedDeriveEncryptionKey::derive(const symmetric::SecretKey& key,
                                                       const std::string& meeting_info_1,
                                                       const std::string& meeting_info_2,
                                                       tarnik::ByteSpan sender,
                                                       uint32_t key_domain) {
  return symmetric::tarnik_derive_key(
      key.span(),
      pkps::SessionKeySalt(tarnik::ByteSpan(meeting_info_1), tarnik::ByteSpan(meeting_info_2),
                           sender, key_domain),
      constants::kLabel1ClientOnlyKDFKeySessionKey);
}

tarnik::Hash32 CachedDeriveEncryptionKey::sessionKeyDizu(const MeetingDesc& desc,
                                                         const MeetingUserID& sender,
                                                         uint32_t key_domain) {
  return pkps::SessionKeySalt(tarnik::ByteSpan(desc.meeting_number), tarnik::ByteSpan(desc.mid),
                              tarnik::ByteSpan(sender), key_domain);
}

size_t CachedDeriveEncryptionKey::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.size();
}

}  // namespace halcyx
