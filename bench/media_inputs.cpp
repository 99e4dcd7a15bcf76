/*
 * Builds the shared benchmark inputs on first use and afterwards hands out the same objects. The
 * fixed meeting key, strings and sender give the frame key; that key, the frame and a counting IV
 * give the sealed packages. The inputs live in function-local statics, so callers need no setup
 * call and may ask in whichever order they like.
 */
#include "media_inputs.h"

#include <map>
#include <utility>

#include "foundation/records.h"
#include "meeting/frame_key_cache.h"
#include "tarnik/cpp/media_package.h"

namespace halcyx {
namespace bench {

namespace {

namespace aesgcm = tarnik::encryption::symmetric::aesgcm;

constexpr size_t kPage = 4096;
constexpr size_t kPackages = 16;

// One block for the frame and the package buffer: the frame at its start,
// the package buffer whole pages plus half a page after it.
struct Buffers {
  alignas(kPage) uint8_t frame[kMediaMaxFrame];
  // The frame fills four whole pages (16384 / 4096), so this gap puts the package at offset 18432,
  // which is 2048 modulo the page.
  uint8_t gap[kPage / 2];
  uint8_t package[kMediaMaxFrame + kPage];
};

Buffers& TheBuffers() {
  static Buffers buffers;
  static const bool filled = [] {
    for (uint8_t& byte : buffers.frame) byte = 0x5A;
    return true;
  }();
  (void)filled;
  return buffers;
}

}  // namespace

void NextMediaIv(aesgcm::InitializationVector& iv) {
  // Big-endian increment whose carry stops at index 8, leaving the first eight bytes alone: an
  // ending of 00 FF becomes 01 00.
  for (size_t i = iv.size(); i-- > 8;) {
    if (++iv[i] != 0) break;
  }
}

const std::vector<uint8_t>& MediaMeetingKey() {
  static const std::vector<uint8_t> key(32, 0x42);
  return key;
}

const std::string& MediaMeetingNumber() {
  static const std::string number = "123456789";
  return number;
}

const std::string& MediaMeetingId() {
  static const std::string id = "bench-meeting-id==";
  return id;
}

const std::vector<uint8_t>& MediaSender() {
  static const std::vector<uint8_t> sender = {0x00, 'b', 'e', 'n', 'c', 'h'};
  return sender;
}

const tarnik::encryption::symmetric::SecretKey& MediaFrameKey() {
  static const tarnik::encryption::symmetric::SecretKey key =
      CachedDeriveEncryptionKey::deriveEncryptionKey(MediaMeetingKey(), MediaMeetingNumber(),
                                                     MediaMeetingId(), MeetingUserID(MediaSender()),
                                                     kMediaKeyDomain);
  return key;
}

const uint8_t* MediaFrame() { return TheBuffers().frame; }

uint8_t* MediaPackageBuffer() { return TheBuffers().package; }

const std::vector<std::vector<uint8_t>>& MediaPackages(size_t n) {
  // Map nodes do not move when another size is added, so references returned earlier stay valid. n
  // must not exceed kMediaMaxFrame, because the copy below reads n bytes of the frame.
  static std::map<size_t, std::vector<std::vector<uint8_t>>> made;
  auto found = made.find(n);
  if (found != made.end()) return found->second;
  std::vector<std::vector<uint8_t>> packages(kPackages);
  const std::vector<uint8_t> frame(MediaFrame(), MediaFrame() + n);
  aesgcm::InitializationVector iv{};
  for (auto& package : packages) {
    NextMediaIv(iv);
    aesgcm::encrypt_and_package_e2ee(kMediaLengthField, package, frame, MediaFrameKey(), iv,
                                     kMediaGeneration);
  }
  return made.emplace(n, std::move(packages)).first->second;
}

}  // namespace bench
}  // namespace halcyx
