// Seed-box ("mk") posts fed to a meeting that holds seeds: bob's meeting of
// fixtures/keyed_meeting.h, which opened alice's box of generation 1. Each
// input is one post from alice to bob, delivered to bob's engine as his
// host would (behind the version byte) and run out on the meeting's pool
// through the dispatch, which keeps a post it cannot open for the next
// leader and reports the failure. The input's first byte chooses the box:
//   0  the rest of the input as it stands;
//   1  alice's box with the rest of the input laid over it from the front
//      (a byte 0 leaves the box's byte, any other is XORed in);
//   2  alice's box cut to the length in the next two bytes, followed by the
//      rest.
// Checks: nothing throws into the host, bob's newest generation stays 1
// (only alice can box, and she boxed only that one), and the kept unopened
// posts stay bounded.

#include <cstdint>
#include <vector>

#include "fixtures/keyed_meeting.h"
#include "fuzz_support.h"
#include "support/meeting/meeting_access.h"

namespace {

using namespace halcyx;  // NOLINT: the target reads as library code
using halcyx_fuzz::KeyedMeeting;

// Newest kept unopened seed posts, at most.
constexpr size_t kKeptPosts = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KeyedMeeting& m = KeyedMeeting::Get();
  if (size < 1) return 0;
  halcyx_fuzz::Input in(data + 1, size - 1);
  const std::vector<uint8_t>& box = m.AliceBox();
  std::vector<uint8_t> payload;
  switch (data[0] % 3) {
    case 0:
      payload = in.Rest();
      break;
    case 1: {
      payload = box;
      const std::vector<uint8_t> overlay = in.Rest();
      for (size_t i = 0; i < overlay.size() && i < payload.size(); ++i) payload[i] ^= overlay[i];
      break;
    }
    default: {
      const size_t cut = in.U16();
      payload.assign(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(
                                                    cut < box.size() ? cut : box.size()));
      const std::vector<uint8_t> rest = in.Rest();
      payload.insert(payload.end(), rest.begin(), rest.end());
      break;
    }
  }
  std::vector<uint8_t> versioned{0x01};
  versioned.insert(versioned.end(), payload.begin(), payload.end());
  const BulletinBoardItem item(m.AliceRecord(), "mk", std::move(versioned));
  m.OnBob([&](Halcyx& engine) {
    try {
      engine.OnBulletinBoardPost(m.Desc(), item);
    } catch (...) {
      FUZZ_CHECK(false, "a seed post threw into the host");
    }
  });
  m.SettleBob();
  bool holds = false;
  size_t kept = 0;
  MeetingTestAccess::OnPool(m.BobMeeting(), [&] {
    holds = MeetingTestAccess::LegacySeeds(m.BobMeeting()).GetLatestGeneration() == 1;
    kept = MeetingTestAccess::PendingSeedPosts(m.BobMeeting()).size();
  });
  FUZZ_CHECK(holds, "bob's newest generation is not alice's 1");
  FUZZ_CHECK(kept <= kKeptPosts, "unopened seed posts pile up");
  m.Tidy();
  return 0;
}
