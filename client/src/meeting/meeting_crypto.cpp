#include "meeting/meeting_crypto.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/context.h"
#include "meeting/meeting.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {
namespace aesgcm {

namespace {

std::string stringOf(const unsigned char* bytes, size_t len) {
  if (bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), len);
}

}  // namespace

StandaloneE2EEMeetingCrypto::StandaloneE2EEMeetingCrypto()
    : eks_(encryptKeySchedulerFactory(&clock_)) {}

StandaloneE2EEMeetingCrypto::StandaloneE2EEMeetingCrypto(std::unique_ptr<EncryptKeyScheduler> eks)
    : eks_(std::move(eks)) {}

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

E2EEMeetingCrypto::E2EEMeetingCrypto(Meeting* meeting, std::unique_ptr<EncryptKeyScheduler> eks)
    : StandaloneE2EEMeetingCrypto(std::move(eks)), meeting_(meeting) {
  init();
}

E2EEMeetingCrypto::~E2EEMeetingCrypto() = default;

void E2EEMeetingCrypto::init() {
  const MeetingDesc desc = meeting_->GetMeetingDesc();
  StandaloneE2EEMeetingCrypto::SetMeetingInfo(
      reinterpret_cast<const unsigned char*>(desc.meeting_number.data()),
      desc.meeting_number.size(), reinterpret_cast<const unsigned char*>(desc.mid.data()),
      desc.mid.size());
}

bool E2EEMeetingCrypto::Schedule(const unsigned char* /*key*/, size_t /*key_len*/,
                                 uint32_t generation, uint64_t delay_ms) {
  try {
    const auto ctx = Context::NewAnyThreadContext(Context::SourceApplication::kDefault);
    std::vector<uint8_t> key = meeting_->getMeetingKey(ctx, generation);
    const bool scheduled =
        StandaloneE2EEMeetingCrypto::Schedule(key.data(), key.size(), generation, delay_ms);
    tarnik::wipe_bytes(&key);
    return scheduled;
  } catch (const std::exception&) {
    return false;
  }
}

void E2EEMeetingCrypto::SetMeetingInfo(const unsigned char* /*info_1*/, size_t /*info_1_len*/,
                                       const unsigned char* /*info_2*/, size_t /*info_2_len*/) {
  init();
}

void destroyMeetingCrypto(IE2EEMeetingCrypto** crypto) {
  if (crypto == nullptr || *crypto == nullptr) return;
  delete *crypto;
  *crypto = nullptr;
}

}  // namespace aesgcm
}  // namespace halcyx
