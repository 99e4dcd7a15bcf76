// The host's sharing calls on the test host: through the engine and the
// meeting to the meeting's identity poster, whose token reaches the meeting
// server's board and whose report reaches the host for the meeting.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "support/core/fake_dns.h"
#include "support/tarnik/independent_crypto.h"

namespace halcyx {
namespace {

using test::MeetingBench;
using test::Member;
using test::TestHost;

using Sharing = ErrorOrResult<std::nullptr_t, ErrorDesc>;

constexpr char kMid[] = "m1";
const std::string kIsk = "identity-sharing-key-canary-7d2e94b1";
const std::string kAccessToken = "idp-access-token-canary-3c81f5a0";

// tokensOf are the "ist" payloads `author` posted to meeting `mid`, as the
// host posted them (version byte first).
std::vector<std::vector<uint8_t>> tokensOf(MeetingBench& bench, const MeetingParticipant& author) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& post : bench.Host().Server().Board(kMid)) {
    if (post.item.category == "ist" && post.item.sender == author) {
      out.push_back(post.item.payload);
    }
  }
  return out;
}

size_t reportsOf(MeetingBench& bench, Member& m, const std::string& prefix) {
  size_t n = 0;
  for (const auto& call : bench.Host().Journal().Calls(m.p->Name())) {
    if (call.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

TEST(IdentitySharingThreadsTest, TheHostsSharingCallsReachThePosterAndItsReportTheHost) {
  MeetingBench bench;
  // The account domain delegates to no provider, so the provider road
  // fails at its first step, without a wait.
  test::FakeDns dns(&bench.Host().Routes());
  dns.SetRecords("example.test", {});
  bench.Keys().SetIdentitySharingKey(kIsk);
  bench.Host().Canary().Register("identity sharing key", kIsk);
  bench.Host().Canary().Register("provider access token", kAccessToken);
  Member& alice = bench.Add("alice");
  // Sharing needs the user's identity-provider texts.
  InitUserPersistentAuthOptions options = alice.gctx->GetInitAuthOptions();
  options.login_email = "alice@example.test";
  options.idp_domain = "idp.example.test";
  options.adn = "example.test";
  options.idp_extra = "/snapshot";
  alice.gctx->setInitAuthOptions(options);
  const MeetingDesc desc = TestHost::Meeting(kMid);
  const std::shared_ptr<Meeting> meeting = bench.Join(alice, desc);
  ASSERT_NE(meeting, nullptr);

  // Asked before the key server has bound alice's key to the meeting: the
  // token waits for the binding's identity sharing key.
  std::optional<Sharing> unshared;
  bench.Main(alice, [&](Halcyx& engine, const std::shared_ptr<Context>&) {
    unshared.emplace(engine.UnshareIDPAttestation(desc));
  });
  ASSERT_TRUE(unshared.has_value());
  EXPECT_TRUE(unshared->HasResult());
  bench.Host().Server().SetLeader(kMid, alice.p->Record());
  ASSERT_TRUE(bench.Posted(*meeting));
  ASSERT_TRUE(
      bench.Host().PumpUntil([&] { return tokensOf(bench, alice.p->Record()).size() == 1; }));
  // Version byte, field 1 the empty visibility, field 2 its MAC under the
  // key: HMAC-SHA256 of the SHA-256 of the empty canonical map (a0).
  const std::vector<uint8_t> mac = test::HmacSha256Of(
      std::vector<uint8_t>(kIsk.begin(), kIsk.end()), test::Sha256Of(std::string("\xa0")));
  EXPECT_EQ(hexEncode(tokensOf(bench, alice.p->Record())[0]), "010a001220" + hexEncode(mac));

  // Sharing runs the provider road, which fails here: the host hears it
  // for the meeting, and the token stays.
  std::optional<Sharing> shared;
  bench.Main(alice, [&](Halcyx& engine, const std::shared_ptr<Context>&) {
    shared.emplace(engine.ShareIDPAttestation(desc, /*show_name=*/false, /*show_email=*/true,
                                              kAccessToken, std::string()));
  });
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(shared->HasResult());
  const std::string report =
      std::string("OnIdentityAttestationPostResultForMeeting(") + kMid + ",error 30005)";
  ASSERT_TRUE(bench.Host().PumpUntil([&] { return reportsOf(bench, alice, report) == 1; }));
  bench.Settle(*meeting);
  EXPECT_EQ(reportsOf(bench, alice, report), 1u);
  EXPECT_EQ(reportsOf(bench, alice, "OnIdentityAttestationPostResult(error 30005)"), 1u);
  EXPECT_EQ(dns.Hits("example.test"), 1u);
  EXPECT_EQ(tokensOf(bench, alice.p->Record()).size(), 1u);
  EXPECT_TRUE(bench.Errors(alice).empty()) << "the failure reaches the host only as the report";
  EXPECT_EQ(bench.Host().Canary().Check(bench.Host().Journal()), 0u);
}

}  // namespace
}  // namespace halcyx
