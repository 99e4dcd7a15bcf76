// Heartbeats and chain links fed to a follower that has applied a chain:
// a runner of a meeting whose leader (member 0) keys seven of eight
// members through two links and heartbeat H0 (fixtures/list_world.h), its
// threads stopped, made afresh after every input that moved it on. The input is a sequence of
// steps, each a step byte and its parts (the seed generator writes the
// same layout):
//
//   0 link       flags, a state (sized; taken as an empty state when it
//                does not parse), then per flag: keyed members (count and
//                indices), a departed and a removed member (index each),
//                the annex's totals; written after the newest link (flag
//                0x20: as the start of a chain) and stored
//   1 value      a key choice (the newest link, the first base link, a
//                member's pack, or a sized "lpl_" name) and a sized value,
//                stored as the host would hand it over
//   2 heartbeat  the leader's next heartbeat, signed: a tail choice (the
//                newest link, the base tail, none, or a sized text), t
//                above H0's (16 bits), mk_seqno (8), the monotonic reading
//                in milliseconds from H0's (signed 16), then applied
//   3 raw        a sized heartbeat as sent; the flag byte's low bit has the
//                leader sign it as it stands
//
// Checks: an apply that fails leaves the list, the tail link hash and the
// last verified heartbeat as they were; one that passes makes its
// heartbeat the last verified one and its tail the tail link hash, and
// keeps the leader keyed.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/list_world.h"
#include "fixtures/refusal.h"
#include "foundation/hex.h"
#include "fuzz_support.h"
#include "lpl/runner.h"
#include "protocol/lpl/chain_link.h"
#include "protocol/lpl/state.h"
#include "support/lpl/chain_writer.h"
#include "support/lpl/runner_access.h"

namespace {

using namespace halcyx;  // NOLINT: the target reads as library code
using halcyx_fuzz::Accepted;
using halcyx_fuzz::ListWorld;

constexpr size_t kMaxSteps = 12;

// Snapshot is what a refused apply must leave as it was.
struct Snapshot {
  std::string counters;
  std::vector<std::pair<MeetingParticipant::MapKey, std::string>> keyed;
  std::string tail;
  std::optional<tarnik::Hash32> last_verified;

  bool operator==(const Snapshot& o) const {
    return counters == o.counters && keyed == o.keyed && tail == o.tail &&
           last_verified == o.last_verified;
  }
};

Snapshot Take(lpl::Runner& runner) {
  Snapshot s;
  const lpl::State state = lpl::RunnerTestAccess::Current(runner);
  s.counters = state.printf() + " " + std::to_string(state.total_left) + " " +
               std::to_string(state.total_kicked) + " " + std::to_string(state.is_locked);
  for (const auto& r : runner.GetKeyedParticipants()) {
    s.keyed.emplace_back(r.get_participant().ToMapKey(), r.get_pkp_hash());
  }
  s.tail = lpl::RunnerTestAccess::Tail(runner);
  s.last_verified = lpl::RunnerTestAccess::LastVerified(runner);
  return s;
}

// Session is one input's run on `runner`, which holds H0 as its last
// applied heartbeat; `changed` tells afterwards whether a heartbeat applied.
class Session {
 public:
  Session(ListWorld& world, lpl::Runner& runner)
      : world_(world), writer_(world.WriterAfterH0()), runner_(&runner) {
    world_.ResetStore();
    newest_ = world_.BaseTail();
  }

  bool changed() const { return changed_; }

  void Link(halcyx_fuzz::Input& in) {
    const uint8_t flags = in.Byte();
    client::LPLState state;
    const std::string bytes = in.SizedString();
    if (!state.ParseFromString(bytes)) state.Clear();
    const auto& members = world_.Members();
    if (flags & 0x01) {
      const int n = in.Byte() % 4;
      for (int i = 0; i < n; ++i) {
        ParticipantProfile profile;
        profile.un = "fuzz";
        *state.add_keyed() = lpl::MakeMember(members[in.Byte() % members.size()].hash, profile);
      }
    }
    if (flags & 0x02) *state.add_left() = members[in.Byte() % members.size()].past;
    if (flags & 0x04) *state.add_kicked() = members[in.Byte() % members.size()].past;
    if (flags & 0x08) {
      lpl::StateCounters counters;
      counters.total_left = in.Byte();
      counters.total_kicked = in.Byte();
      counters.is_locked = (flags & 0x10) != 0;
      lpl::AttachStateAnnex(counters, &state);
    }
    const std::string prev = (flags & 0x20) ? std::string() : newest_;
    const lpl::test::WrittenLink link = lpl::test::WriteLink(state, prev);
    store(link.key, std::vector<uint8_t>(link.value.begin() + 1, link.value.end()));
    newest_ = link.hash;
  }

  void Value(halcyx_fuzz::Input& in) {
    const uint8_t choice = in.Byte();
    std::string key;
    switch (choice % 4) {
      case 0:
        key = lpl::ChainLinkKey(newest_);
        break;
      case 1:
        key = world_.BaseChain().front().key;
        break;
      case 2:
        key = ListWorld::PackKey(world_.Members()[(choice >> 2) % ListWorld::kMembers].hash);
        break;
      default:
        key = "lpl_" + in.SizedString();
        break;
    }
    store(key, in.Sized());
  }

  void Heartbeat(halcyx_fuzz::Input& in) {
    std::string tail;
    switch (in.Byte() % 4) {
      case 0:
        tail = newest_;
        break;
      case 1:
        tail = world_.BaseTail();
        break;
      case 2:
        break;
      default:
        tail = in.SizedString();
        break;
    }
    const uint32_t t = 1 + in.U16();
    const uint32_t mk_seqno = in.Byte();
    const int64_t offset_ms = static_cast<int16_t>(in.U16());
    const client::LPLHeartbeat hb =
        writer_->Next(tail, t, mk_seqno, world_.H0Monotonic() + offset_ms * 1'000'000);
    apply(hb);
  }

  void Raw(halcyx_fuzz::Input& in) {
    const uint8_t flags = in.Byte();
    client::LPLHeartbeat hb;
    if (!hb.ParseFromString(in.SizedString())) return;
    if (flags & 1) {
      if (!Accepted([&] { hb = writer_->Sign(hb); })) return;
    }
    apply(hb);
  }

 private:
  void store(const std::string& key, std::vector<uint8_t> value) {
    // Bounded like the host's store: a run never piles up values.
    if (world_.Store().values.size() > 64) return;
    world_.Store().values[key] = std::move(value);
  }

  void apply(const client::LPLHeartbeat& hb) {
    const Snapshot before = Take(*runner_);
    const bool applied = Accepted([&] {
      lpl::RunnerTestAccess::Apply(*runner_, world_.Ctx(), world_.Leader(), hb,
                                   lpl::Runner::MonotonicTimestampOptions::Check);
    });
    const Snapshot after = Take(*runner_);
    if (!applied) {
      FUZZ_CHECK(before == after, "a refused heartbeat changed the follower");
      return;
    }
    // The leader's heartbeat no newer than the list held, or the one applied
    // last heard again, is let go without an error and changes nothing.
    if (before == after) return;
    changed_ = true;
    FUZZ_CHECK(after.tail == hb.data().tail().hash(),
               "an applied heartbeat's tail is not the tail link hash");
    FUZZ_CHECK(after.last_verified &&
                   *after.last_verified ==
                       lpl::Runner::verifiedLastHeartbeatInfo(hb).get_hash(),
               "an applied heartbeat is not the last verified one");
    bool leader_keyed = false;
    for (const auto& k : after.keyed) {
      leader_keyed = leader_keyed || k.first == world_.Leader().record.get_participant().ToMapKey();
    }
    FUZZ_CHECK(leader_keyed, "an applied chain left the leader unkeyed");
  }

  ListWorld& world_;
  std::unique_ptr<lpl::test::HeartbeatWriter> writer_;
  lpl::Runner* runner_;
  std::string newest_;
  bool changed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ListWorld& world = ListWorld::Get();
  // A follower that no heartbeat moved on stays as H0 left it (a refused
  // apply changes nothing, which the session checks), so it serves the next
  // input too; making one costs the threads it starts and stops.
  static std::unique_ptr<lpl::Runner> runner;
  if (!runner) runner = world.Follower();
  FUZZ_CHECK(runner != nullptr, "the follower could not be made");
  halcyx_fuzz::Input in(data, size);
  Session session(world, *runner);
  for (size_t step = 0; step < kMaxSteps && in.remaining() > 0; ++step) {
    switch (in.Byte() % 4) {
      case 0:
        session.Link(in);
        break;
      case 1:
        session.Value(in);
        break;
      case 2:
        session.Heartbeat(in);
        break;
      default:
        session.Raw(in);
        break;
    }
  }
  if (session.changed()) runner.reset();
  return 0;
}
