#include "meeting/meeting_crypto.h"

namespace halcyx {
namespace aesgcm {

namespace {

std::string stringOf(const unsigned char* bytes, size_t len) {
  if (bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), len);
}

}  // namespace

StandaloneE2EEMeetingCrypto::StandaloneE2EEMeetingCrypto() = default;

StandaloneE2EEMeetingCrypto::~StandaloneE2EEMeetingCrypto() = default;

bool StandaloneE2EEMeetingCrypto::Schedule(const unsigned char* /*key*/, size_t /*key_len*/,
                                           uint32_t /*generation*/, uint64_t /*delay_ms*/) {
  return false;
}

void StandaloneE2EEMeetingCrypto::SetMeetingInfo(const unsigned char* info_1, size_t info_1_len,
                                                 const unsigned char* info_2, size_t info_2_len) {
  meeting_info_1_ = stringOf(info_1, info_1_len);
  meeting_info_2_ = stringOf(info_2, info_2_len);
}

bool StandaloneE2EEMeetingCrypto::Encrypt(unsigned char* /*out*/, size_t* /*out_len*/,
                                          const unsigned char* /*in*/, size_t /*in_len*/,
                                          const unsigned char* /*sender*/, size_t /*sender_len*/,
                                          uint32_t /*key_domain*/, size_t /*length_field_size*/) {
  return false;
}

bool StandaloneE2EEMeetingCrypto::Decrypt(unsigned char* /*out*/, size_t* /*out_len*/,
                                          const unsigned char* /*in*/, size_t /*in_len*/,
                                          const unsigned char* /*sender*/, size_t /*sender_len*/,
                                          uint32_t /*key_domain*/, size_t /*length_field_size*/) {
  return false;
}

uint32_t StandaloneE2EEMeetingCrypto::GetEncryptGeneration() { return 0; }

uint32_t StandaloneE2EEMeetingCrypto::GetLatestGeneration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_generation_;
}

}  // namespace aesgcm
}  // namespace halcyx
