// The inputs the media-crypto benchmarks (media_crypto_bench.cpp) and their
// bare-package and plain-EVP baselines (media_package_bench.cpp) share: the
// frame key the media crypto derives for its sender, one frame buffer, one
// package buffer and one set of sealed packages per frame size. Sharing them
// leaves the code path the only difference between the two sides of a ratio:
// the same key means the same cached cipher context in the thread's cipher
// cache, and the same buffers mean the same placement in memory, whatever
// the earlier benchmarks of the process left in the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnik/cpp/aesgcm.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace bench {

constexpr size_t kMediaLengthField = 2;
constexpr uint32_t kMediaGeneration = 256;
constexpr uint32_t kMediaKeyDomain = 7;
// The largest frame the benchmarks seal.
constexpr size_t kMediaMaxFrame = 16384;

// MediaMeetingKey is the meeting key of kMediaGeneration; MediaMeetingNumber
// and MediaMeetingId the two meeting strings; MediaSender the sender's
// meeting user id.
const std::vector<uint8_t>& MediaMeetingKey();
const std::string& MediaMeetingNumber();
const std::string& MediaMeetingId();
const std::vector<uint8_t>& MediaSender();

// MediaFrameKey is the frame key of MediaSender and kMediaKeyDomain under
// the meeting key and strings above, derived as the media crypto derives it.
const tarnik::encryption::symmetric::SecretKey& MediaFrameKey();

// MediaFrame is kMediaMaxFrame bytes of frame content; a frame of n bytes is
// its first n.
const uint8_t* MediaFrame();
// MediaPackageBuffer has room for the package of the largest frame. Its
// offset from MediaFrame is fixed, half a page apart modulo the page, so
// that no store to it aliases a load of the frame.
uint8_t* MediaPackageBuffer();

// NextMediaIv advances `iv` as a sender's counter in its last bytes.
void NextMediaIv(tarnik::encryption::symmetric::aesgcm::InitializationVector& iv);

// MediaPackages are 16 packages of an n-byte frame under MediaFrameKey and
// kMediaGeneration, each with its own IV; made on first use per size.
const std::vector<std::vector<uint8_t>>& MediaPackages(size_t n);

}  // namespace bench
}  // namespace halcyx
