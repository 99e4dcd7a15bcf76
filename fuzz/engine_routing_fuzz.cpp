// The engine's routing of the host's board posts and meeting-value changes
// to a joined meeting: bob's engine in the keyed meeting of
// fixtures/keyed_meeting.h (alice leads, bob follows and holds generation
// 1), fed notices as his host would deliver them, on the main thread, each
// input's handlers run out on the meeting's pool before the next. Layout in
// engine_routing.h; a "lpl_" key takes 64 hex digits from the input.
//
// Checks: no notice throws into the host, bob's engine keeps the meeting
// (the same object) and its encryption generation.
//
// A "pkp" post whose payload names a pack by hash makes the meeting poll
// the host for that pack, for seconds when nobody stored it; such a post
// names alice's or bob's own pack instead, so every input stays fast. The
// pack store's own checks have their target (key_packs).

#include <cstdint>
#include <string>
#include <vector>

#include "engine_routing.h"
#include "fixtures/keyed_meeting.h"
#include "foundation/hex.h"
#include "fuzz_support.h"
#include "lpl/participant_key_packs.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/meeting_seed/key_pack.h"
#include "support/meeting/meeting_access.h"

namespace {

using namespace halcyx;  // NOLINT: the target reads as library code
using halcyx_fuzz::KeyedMeeting;
namespace routing = halcyx_fuzz::engine_routing;

constexpr size_t kMaxSteps = 8;

std::vector<tarnik::Hash32> OwnPackHashes(KeyedMeeting& m) {
  std::vector<tarnik::Hash32> hashes;
  for (Meeting* meeting : {&m.AliceMeeting(), &m.BobMeeting()}) {
    const auto post = MeetingTestAccess::OwnPost(*meeting);
    FUZZ_CHECK(post != nullptr && post->IsResolved(), "a member's own pack was not posted");
    const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
    hashes.push_back(
        ParticipantKeyPacks::MakeHash(post->waitForResolveAndGetWithTimeout(ctx).pack));
  }
  return hashes;
}

std::string KeyOf(halcyx_fuzz::Input& in) {
  const uint8_t choice = in.Byte();
  if (choice >= routing::kKeyCount) return in.SizedString();
  std::string key = routing::kKeys[choice];
  if (key == "lpl_") {
    const std::vector<uint8_t> name = in.Bytes(32);
    key += hexEncode(std::string(name.begin(), name.end()));
  }
  return key;
}

// KeptFast is `payload` for a "pkp" post: one that names a pack by hash
// names one of `known` (the input's byte picks it).
std::vector<uint8_t> KeptFast(std::vector<uint8_t> payload,
                              const std::vector<tarnik::Hash32>& known) {
  if (payload.empty()) return payload;
  client::ParticipantKeyPackMapping mapping;
  if (!mapping.ParseFromArray(payload.data() + 1, static_cast<int>(payload.size() - 1))) {
    return payload;
  }
  if (!mapping.has_pkp_hash()) return payload;
  const tarnik::Hash32& hash = known[payload[0] % known.size()];
  mapping.set_pkp_hash(std::string(hash.begin(), hash.end()));
  const std::string bytes = mapping.SerializeAsString();
  std::vector<uint8_t> out{payload[0]};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KeyedMeeting& m = KeyedMeeting::Get();
  static const std::vector<tarnik::Hash32> known = OwnPackHashes(m);
  static const MeetingParticipant carol = test::HostIdentity::FromName("carol", 77).Participant();
  const MeetingParticipant authors[routing::kAuthorCount] = {m.AliceRecord(), m.BobRecord(), carol};

  halcyx_fuzz::Input in(data, size);
  for (size_t step = 0; step < kMaxSteps && in.remaining() > 0; ++step) {
    const uint8_t kind = in.Byte() % routing::kKinds;
    if (kind == routing::kPost) {
      const uint8_t c = in.Byte();
      const std::string category =
          c < routing::kCategoryCount ? routing::kCategories[c] : in.SizedString();
      const MeetingParticipant& author = authors[in.Byte() % routing::kAuthorCount];
      std::vector<uint8_t> payload = in.Sized();
      if (category == "pkp") payload = KeptFast(std::move(payload), known);
      const BulletinBoardItem item(author, category, std::move(payload));
      m.OnBob([&](Halcyx& engine) {
        try {
          engine.OnBulletinBoardPost(m.Desc(), item);
        } catch (...) {
          FUZZ_CHECK(false, "a board post threw into the host");
        }
      });
    } else {
      const std::string key = KeyOf(in);
      const std::vector<uint8_t> value = kind == routing::kValue ? in.Sized()
                                                                 : std::vector<uint8_t>();
      m.OnBob([&](Halcyx& engine) {
        try {
          if (kind == routing::kValue) {
            engine.OnMeetingValueChanged(m.Desc(), key, value);
          } else {
            engine.OnMeetingValueDeleted(m.Desc(), key);
          }
        } catch (...) {
          FUZZ_CHECK(false, "a value change threw into the host");
        }
      });
    }
  }
  m.SettleBob();
  m.OnBob([&](Halcyx& engine) {
    std::shared_ptr<Meeting> meeting;
    try {
      meeting = engine.GetMeeting(m.Desc());
    } catch (...) {
    }
    FUZZ_CHECK(meeting.get() == &m.BobMeeting(), "bob's engine lost the meeting");
    const auto g = engine.GetLegacyEncryptionGeneration(m.Desc());
    FUZZ_CHECK(g.HasResult() && g.GetResult() >= 1, "bob lost his encryption generation");
  });
  m.Tidy();
  return 0;
}
