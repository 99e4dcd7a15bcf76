// Frames through the media crypto bound to a meeting with a generation
// keyed: bob's and alice's meeting-bound objects of
// fixtures/keyed_meeting.h, both under generation 1. The input:
//   mode byte, key domain byte, length-field byte (1, 2, 4 or 3), then
//   mode even: a package that bob opens as alice's frame (and as his own,
//              and as a stranger's); whatever opens must open the same
//              again and fit the plaintext estimate;
//   mode odd:  a frame that alice seals and bob opens; it must come back
//              whole, and a package cut by one byte or with one byte
//              flipped (the next byte of the input names which) must not
//              open.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fixtures/keyed_meeting.h"
#include "fuzz_support.h"
#include "meeting/meeting_crypto.h"
#include "support/meeting/meeting_access.h"
#include "tarnik/cpp/media_package.h"

namespace {

using namespace halcyx;  // NOLINT: the target reads as library code
using halcyx_fuzz::KeyedMeeting;

constexpr size_t kMaxFrame = 4096;

// A frame's sender is the participant's meeting user id, as the host names
// it.
std::vector<uint8_t> SenderBytes(const MeetingParticipant& p) {
  return std::vector<uint8_t>(p.u.begin(), p.u.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KeyedMeeting& m = KeyedMeeting::Get();
  static const std::vector<uint8_t> alice = SenderBytes(m.AliceRecord());
  static const std::vector<uint8_t> bob = SenderBytes(m.BobRecord());
  static const std::vector<uint8_t> stranger{0x55, 0x66};
  aesgcm::E2EEMeetingCrypto& bobs = MeetingTestAccess::MediaCrypto(m.BobMeeting());
  aesgcm::E2EEMeetingCrypto& alices = MeetingTestAccess::MediaCrypto(m.AliceMeeting());
  FUZZ_CHECK(bobs.GetEncryptGeneration() >= 1 && alices.GetEncryptGeneration() >= 1,
             "a member has no generation to seal with");

  halcyx_fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const uint32_t domain = in.Byte();
  // The length field takes 1, 2 or 4 bytes; a fourth choice gives a size
  // the package forms do not have.
  static constexpr size_t kLengthFields[] = {1, 2, 4, 3};
  const size_t length_field = kLengthFields[in.Byte() % 4];
  std::vector<uint8_t> out(kMaxFrame + 256);

  if (mode % 2 == 0) {
    std::vector<uint8_t> package = in.Bytes(kMaxFrame);
    for (const std::vector<uint8_t>* sender : {&alice, &bob, &stranger}) {
      size_t n = 0;
      const bool opened = bobs.Decrypt(out.data(), &n, package.data(), package.size(),
                                       sender->data(), sender->size(), domain, length_field);
      if (!opened) continue;
      FUZZ_CHECK(n <= package.size(), "a plaintext longer than its package");
      std::vector<uint8_t> again(out.size());
      size_t n2 = 0;
      FUZZ_CHECK(bobs.Decrypt(again.data(), &n2, package.data(), package.size(), sender->data(),
                              sender->size(), domain, length_field) &&
                     n2 == n && std::memcmp(again.data(), out.data(), n) == 0,
                 "a package opened differently the second time");
    }
    m.Tidy();
    return 0;
  }

  const uint8_t damage = in.Byte();
  const std::vector<uint8_t> frame = in.Bytes(kMaxFrame);
  size_t sealed_len = 0;
  if (!alices.Encrypt(out.data(), &sealed_len, frame.data(), frame.size(), alice.data(),
                      alice.size(), domain, length_field)) {
    // Only an empty frame, or one the length field cannot carry, is refused.
    FUZZ_CHECK(frame.empty() || length_field != 4, "alice could not seal a frame");
    return 0;
  }
  FUZZ_CHECK(length_field != 3, "a frame was sealed with a length field of no form");
  std::vector<uint8_t> package(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sealed_len));
  std::vector<uint8_t> plain(package.size() + 256);
  size_t n = 0;
  FUZZ_CHECK(bobs.Decrypt(plain.data(), &n, package.data(), package.size(), alice.data(),
                          alice.size(), domain, length_field),
             "bob could not open alice's frame");
  FUZZ_CHECK(n == frame.size() && (n == 0 || std::memcmp(plain.data(), frame.data(), n) == 0),
             "alice's frame came back changed");
  FUZZ_CHECK(!bobs.Decrypt(plain.data(), &n, package.data(), package.size() - 1, alice.data(),
                           alice.size(), domain, length_field),
             "a cut package opened");
  std::vector<uint8_t> flipped = package;
  flipped[damage % flipped.size()] ^= 0x01;
  size_t n3 = 0;
  const bool flipped_opened = bobs.Decrypt(plain.data(), &n3, flipped.data(), flipped.size(),
                                           alice.data(), alice.size(), domain, length_field);
  FUZZ_CHECK(!flipped_opened, "a package with a flipped bit opened");
  m.Tidy();
  return 0;
}
