#include "meeting/frame_key_cache.h"

#include <functional>
#include <string_view>

#include "protocol/pkps/session_key.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {

namespace symmetric = tarnik::encryption::symmetric;

namespace {

// BusyRelease clears the cache's busy flag however the owner leaves.
class BusyRelease {
 public:
  explicit BusyRelease(std::atomic<bool>* busy) : busy_(busy) {}
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;
  ~BusyRelease() { busy_->store(false, std::memory_order_release); }

 private:
  std::atomic<bool>* busy_;
};

bool tryAcquire(std::atomic<bool>* busy) {
  bool expected = false;
  return busy->compare_exchange_strong(expected, true, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

std::string_view viewOf(const std::vector<uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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

CachedDeriveEncryptionKey::CachedDeriveEncryptionKey() { cache_.max_load_factor(1.0f); }

CachedDeriveEncryptionKey& CachedDeriveEncryptionKey::Get() {
  static CachedDeriveEncryptionKey instance;
  return instance;
}

symmetric::SecretKey CachedDeriveEncryptionKey::Do(const std::vector<uint8_t>& meeting_key,
                                                   const std::string& meeting_info_1,
                                                   const std::string& meeting_info_2,
                                                   const MeetingUserID& sender,
                                                   uint32_t key_domain) {
  if (!tryAcquire(&busy_)) {
    return deriveEncryptionKey(meeting_key, meeting_info_1, meeting_info_2, sender, key_domain);
  }
  const BusyRelease release(&busy_);
  Inputs inputs{meetingKeyOf(meeting_key), meeting_info_1, meeting_info_2, sender, key_domain};
  const auto hit = cache_.find(inputs);
  if (hit != cache_.end()) return hit->second;
  symmetric::SecretKey key =
      derive(inputs.meeting_key, meeting_info_1, meeting_info_2, sender, key_domain);
  cache_.emplace(std::move(inputs), key);
  return key;
}

symmetric::SecretKey CachedDeriveEncryptionKey::deriveEncryptionKey(
    const std::vector<uint8_t>& meeting_key, const std::string& meeting_info_1,
    const std::string& meeting_info_2, const MeetingUserID& sender, uint32_t key_domain) {
  return derive(meetingKeyOf(meeting_key), meeting_info_1, meeting_info_2, sender, key_domain);
}

symmetric::SecretKey CachedDeriveEncryptionKey::meetingKeyOf(
    const std::vector<uint8_t>& meeting_key) {
  // The crypto layer would take a longer key whole; a meeting key is exactly
  // 32 bytes, so anything else is refused here.
  return symmetric::SecretKey::from_bytes(tarnik::ByteSpan(meeting_key), "meeting key");
}

symmetric::SecretKey CachedDeriveEncryptionKey::derive(const symmetric::SecretKey& key,
                                                       const std::string& meeting_info_1,
                                                       const std::string& meeting_info_2,
                                                       const MeetingUserID& sender,
                                                       uint32_t key_domain) {
  MeetingDesc desc;
  desc.meeting_number = meeting_info_1;
  desc.mid = meeting_info_2;
  desc.type = MeetingTypeMaster;
  return symmetric::tarnik_derive_key(key.span(), sessionKeyDizu(desc, sender, key_domain),
                                      constants::kLabel1ClientOnlyKDFKeySessionKey);
}

tarnik::Hash32 CachedDeriveEncryptionKey::sessionKeyDizu(const MeetingDesc& desc,
                                                         const MeetingUserID& sender,
                                                         uint32_t key_domain) {
  return pkps::SessionKeySalt(tarnik::ByteSpan(desc.meeting_number), tarnik::ByteSpan(desc.mid),
                              tarnik::ByteSpan(sender), key_domain);
}

size_t CachedDeriveEncryptionKey::Size() {
  if (!tryAcquire(&busy_)) return 0;
  const BusyRelease release(&busy_);
  return cache_.size();
}

}  // namespace halcyx
