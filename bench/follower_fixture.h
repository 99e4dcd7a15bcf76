// The follower the list benchmarks share: one runner of a meeting whose
// 1,000 members' key packs are fully verified in its store, and, for 10,
// 100 and 1,000 members, a coalesced chain (links of 101 members) stored
// under its tail, with a leader (the first member) that signs heartbeats.
// The runner is shut down once made: no thread of it outlives the set-up.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/global_context.h"
#include "core/meeting_finder.h"
#include "core/vexo_app_adapter.h"
#include "lpl/participant_key_packs.h"
#include "lpl/runner.h"
#include "support/lpl/chain_writer.h"
#include "support/lpl/quiet_listener.h"
#include "support/lpl/trusted_server_keys.h"

namespace halcyx {
namespace bench {

// StoredValues stands in for the host's meeting-value store.
class StoredValues : public VexoAppAdapter {
 public:
  StoredValues() : VexoAppAdapter(nullptr, nullptr, nullptr) {}
  std::vector<uint8_t> GetMeetingValue(const std::shared_ptr<Context>& /*ctx*/,
                                       const MeetingDesc& /*desc*/,
                                       const std::string& key) override {
    const auto found = values.find(key);
    return found == values.end() ? std::vector<uint8_t>() : found->second;
  }
  std::map<std::string, std::vector<uint8_t>> values;  // without the version byte
};

class NoMeetings : public IMeetingFinder {
 public:
  std::shared_ptr<Meeting> GetMeeting(const MeetingDesc& /*desc*/) override { return nullptr; }
  std::shared_ptr<Meeting> GetMeeting(const std::string& /*id*/,
                                      const MeetingType& /*type*/) override {
    return nullptr;
  }
  std::vector<ParticipantInfoUser> GetKeyedParticipants(const std::string& /*id*/,
                                                        const MeetingType& /*type*/) override {
    return {};
  }
};

struct FollowerFixture {
  static constexpr size_t kMaxMembers = 1000;
  static constexpr int kLinkMembers = 101;

  FollowerFixture();
  ~FollowerFixture();

  test::TrustedServerKeys trusted;
  GlobalContext& gctx = trusted.gctx;
  StoredValues store;
  NoMeetings finder;
  lpl::test::QuietListener listener;
  MeetingDesc meeting{"123456789", "bench-meeting", MeetingTypeMaster};
  std::shared_ptr<Context> ctx =
      Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  std::unique_ptr<ParticipantKeyPacks> packs;
  std::unique_ptr<lpl::Runner> runner;
  std::vector<tarnik::Hash32> hashes;      // one per member
  lpl::LeaderInfo leader;                  // the first member
  std::map<size_t, std::string> tails;     // members -> tail of its chain
  tarnik::signing::KeyPair leader_device;  // the first member's device key
  // The leader's heartbeats, each naming the one before.
  std::unique_ptr<lpl::test::HeartbeatWriter> writer;
  bool ok = false;

 private:
  // makePack is the pack of member `i`, bound by `server` for a day.
  client::ParticipantKeyPackP2 makePack(size_t i, const tarnik::signing::KeyPair& server,
                                        int64_t now);
  void setUp();
};

// TheFollowerFixture is made on first use and shared by every benchmark.
FollowerFixture& TheFollowerFixture();

}  // namespace bench
}  // namespace halcyx
