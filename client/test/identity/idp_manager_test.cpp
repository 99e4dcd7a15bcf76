/*
 * Tests the manager that holds a user's provider tokens, decides whether an account domain
 * delegates to a provider, and hands out provider clients. Delegations come from DNS and clients
 * from a discovery document plus a key set; both are cached, so the tests count requests at the
 * fakes to tell a kept answer from a fresh one. Time is manual: world_.clock covers cache
 * lifetimes, pauses and the whole fill, world_.transport_clock the single attempt. Scripted steps
 * are used up first, then the lasting answer applies. Look-ups that must hang run on a second
 * thread while the test moves the clocks.
 */
#include "identity/idp_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/errors.h"
#include "identity/idp_client.h"
#include "identity/idp_manager_access.h"
#include "identity/idp_world.h"
#include "identity/thrown.h"
#include "protocol/idp/attestation.h"
#include "support/foundation/recorders.h"

namespace halcyx {

namespace {

static_assert(std::is_base_of<IIdpManager, IdpManager>::value,
              "the user's context holds the manager as an IIdpManager");

// The manager sends nothing yet; a transport that is used fails the test.
class UnusedCurly : public ICurly {
 public:
  std::shared_ptr<AsyncValue<CurlyResponse>> Do(const CurlyHTTPRequest&) override {
    // ADD_FAILURE does not stop the caller, so the code under test goes on with a null result once
    // the failure is recorded.
    ADD_FAILURE() << "the manager sent a request";
    return nullptr;
  }
  std::shared_ptr<AsyncValue<std::vector<std::string>>> Do(
      const CurlyDNSTXTLookupRequest&) override {
    ADD_FAILURE() << "the manager looked a name up";
    return nullptr;
  }
};

class IdpManagerTest : public ::testing::Test {
 protected:
  IdpManagerTest() {
    gctx_.SetLog(&log_);
    gctx_.setUID(UserID("u1"));
  }

  // The manager is given the fixture's gctx_ and curly_, so it must not outlive the test; the
  // tests keep it as a local.
  std::unique_ptr<IdpManager> make(const std::string& proxy) {
    return std::make_unique<IdpManager>(&gctx_, curly_, proxy);
  }

  // gctx_ is given a pointer to log_ and is declared after it, so it is destroyed first. Keep this
  // order when adding members.
  test::LockingLogger log_;
  UnusedCurly curly_;
  GlobalContext gctx_;
};

// An empty access token counts as none, so setting "" clears the flag again. The ID token has no
// influence in either direction, and the log must stay empty throughout, so no token can turn up
// there.
TEST_F(IdpManagerTest, TheAccessTokenFlagFollowsTheLastAccessToken) {
  const auto manager = make("proxy.example.test:3128");
  EXPECT_FALSE(manager->HasIdpAccessToken());
  manager->SetIdpIDToken("id-token");
  EXPECT_FALSE(manager->HasIdpAccessToken()) << "the ID token is not the access token";
  manager->SetIdpAccessToken("access-token");
  EXPECT_TRUE(manager->HasIdpAccessToken());
  manager->SetIdpIDToken("");
  EXPECT_TRUE(manager->HasIdpAccessToken());
  manager->SetIdpAccessToken("");
  EXPECT_FALSE(manager->HasIdpAccessToken());
  EXPECT_TRUE(log_.Lines().empty());
}

// The third address has a blank at both ends and a trailing slash, so trimming or normalising
// would show. Setting a token must leave the address alone as well.
TEST_F(IdpManagerTest, TheProxyAddressIsKeptExactly) {
  for (const std::string proxy : {"", "proxy.example.test:3128", " http://p:1/ "}) {
    SCOPED_TRACE("'" + proxy + "'");
    const auto manager = make(proxy);
    EXPECT_EQ(manager->GetProxyAddress(), proxy);
    manager->SetIdpAccessToken("t");
    EXPECT_EQ(manager->GetProxyAddress(), proxy);
  }
}

// --- delegations and provider clients through the fake DNS and provider ---------

using Access = IdpManagerTestAccess;
using DnsStep = test::FakeDns::Step;
using ProviderStep = test::FakeIdentityProvider::Step;
// Nanoseconds in a millisecond, the unit of the settings ending in _ns. It is 64 bits wide because
// 30'000 * kMs, or 30 s, is already 30,000,000,000 and would overflow an int32_t.
constexpr int64_t kMs = 1'000'000;

// The domain is inserted as given, so a test can pass mixed case and see the parser fold it.
std::string delegation(const std::string& domain) {
  return "v=vexoadn net.vexo.id.commercial=" + domain;
}

using test::Thrown;
using test::thrown;

// Fixture for the cached look-ups, with a fresh world and so empty caches for each test. ctx_ is
// the context for calls that need none of their own; a test that cancels one makes a separate
// context, so that ctx_ stays usable.
class IdpDelegationTest : public ::testing::Test {
 protected:
  IdpManager& manager() { return *world_.manager; }
  // The provider goes through FQDN, so its letter case does not matter. A look-up that fails
  // leaves as an exception; false means that DNS answered and named no such delegation.
  bool valid(uint32_t cloud, const std::string& provider) {
    return manager().isValidDelegation(ctx_, cloud, adn_, FQDN(provider));
  }

  test::IdpWorld world_;
  const std::shared_ptr<Context> ctx_ = test::IdpWorld::Worker();
  const FQDN adn_{test::kAdn};
};

// Two delegations remain of seven records. The second and fourth differ only in letter case and
// fold into one. The unrelated record, the one without an equals sign, the one with an upper-case
// prefix and the one for another cloud are passed over without spoiling the rest.
TEST_F(IdpDelegationTest, TheRecordsOfAnAccountDomainAreReadOnceAndKept) {
  world_.dns.SetRecords(test::kAdn, {
                                        "google-site-verification=abc",
                                        delegation("IdP.Example.Test"),
                                        delegation("other.example.test"),
                                        delegation("idp.example.test"),
                                        "v=vexoadn broken",
                                        "V=VEXOADN net.vexo.id.commercial=shouted.example.test",
                                        "v=vexoadn net.vexo.id.government=gov.example.test",
                                    });
  EXPECT_EQ(Access::Delegations(manager(), ctx_, adn_),
            (IdpManager::IdpDelegations{{0, "idp.example.test"}, {0, "other.example.test"}}));
  EXPECT_TRUE(valid(0, "idp.example.test"));
  EXPECT_TRUE(valid(0, "OTHER.example.test"));
  EXPECT_FALSE(valid(2, "idp.example.test")) << "a record names the commercial cloud only";
  EXPECT_FALSE(valid(0, "shouted.example.test"));
  EXPECT_FALSE(valid(0, "gov.example.test"));
  EXPECT_FALSE(valid(0, "example.test"));
  // Seven look-ups so far, negative results included, have cost one DNS request.
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 1u);
  EXPECT_NO_THROW(Access::CheckDelegation(manager(), ctx_, 0, adn_, FQDN("idp.example.test")));
  // The provider is delegated to, but under cloud 0 and not 2. checkValidDelegation turns that
  // negative result into an exception, and answers from the cache, as the unchanged hit count
  // below shows.
  const Thrown refused =
      thrown([&] { Access::CheckDelegation(manager(), ctx_, 2, adn_, FQDN("idp.example.test")); });
  EXPECT_EQ(refused.kind, "ClientException");
  EXPECT_EQ(refused.code, 30005);
  EXPECT_EQ(refused.reason, 0);
  EXPECT_EQ(refused.message, "checkValidDelegation: couldn't validate IDP delegation DNS record");
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 1u);
}

// Records that carry the prefix but cannot be parsed do not make the look-up fail; they leave an
// empty set, which is cached like any other answer. The clock stands still here, so the record
// published afterwards goes unseen.
TEST_F(IdpDelegationTest, AnAnswerWithoutDelegationsIsAnAnswerAndKept) {
  world_.dns.SetRecords(test::kAdn, {"v=vexoadn ", "v=vexoadn a=b=c"});
  EXPECT_FALSE(valid(0, "idp.example.test"));
  world_.dns.SetRecords(test::kAdn, {delegation("idp.example.test")});
  EXPECT_FALSE(valid(0, "idp.example.test")) << "no refresh";
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 1u);
  // A name with no TXT records at all is also an answer: false, without an exception or a retry.
  world_.dns.SetRecords("empty.example.test", {});
  EXPECT_FALSE(
      manager().isValidDelegation(ctx_, 0, FQDN("empty.example.test"), FQDN("idp.example.test")));
  EXPECT_EQ(world_.dns.Hits("empty.example.test"), 1u);
}

TEST_F(IdpDelegationTest, AnAnswerWithoutDelegationsIsAskedAgainAfterItsTime) {
  // The keep time is 300,000 ms, or five minutes, counted on the user's clock from an answer that
  // named no delegation.
  const int64_t keep = world_.gctx.GetIdpSettings().no_delegation_keep_ns;
  EXPECT_EQ(keep, 300'000 * kMs);
  world_.dns.SetRecords(test::kAdn, {"google-site-verification=abc"});
  EXPECT_FALSE(valid(0, "idp.example.test"));
  // The domain publishes its record a moment later.
  world_.dns.SetRecords(test::kAdn, {delegation("idp.example.test")});
  // The boundary is exact: one nanosecond before the five minutes the empty answer still holds,
  // and at five minutes it has expired and DNS is asked a second time.
  world_.clock.Advance(keep - 1);
  EXPECT_FALSE(valid(0, "idp.example.test")) << "believed for its time";
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 1u);
  world_.clock.Advance(1);
  EXPECT_TRUE(valid(0, "idp.example.test"));
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 2u);
  // An answer that names a delegation is kept for good.
  world_.dns.SetRecords(test::kAdn, {});
  // Ten keep times are 50 minutes. The record is gone from DNS by now, so only the cache can still
  // say yes.
  world_.clock.Advance(10 * keep);
  EXPECT_TRUE(valid(0, "idp.example.test"));
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 2u);
}

// However long the host stays silent, a look-up ends by the fill deadline:
// with 30 s per attempt and a minute in all, two attempts instead of five.
TEST_F(IdpDelegationTest, AllAttemptsOfALookUpEndByOneDeadline) {
  const IdpSettings settings = world_.gctx.GetIdpSettings();
  // The count of two attempts below rests on these two values; if either changes, the loop and the
  // expected hits must change with it.
  ASSERT_EQ(settings.attempt_deadline_ns, 30'000 * kMs);
  ASSERT_EQ(settings.fill_deadline_ns, 60'000 * kMs);
  world_.dns.Script(test::kAdn, std::vector<DnsStep>(5, DnsStep::NoAnswer()));
  // The look-up blocks its caller until a manual clock moves, so it runs on its own thread, and
  // thrown carries its exception back to this one.
  auto asking =
      std::async(std::launch::async, [&] { return thrown([&] { valid(0, "idp.example.test"); }); });
  // The user's clock tells the fill's time, the transport's the attempt's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(world_.transport_clock.WaitForWaiters(1));
    // This clock must move before the transport's. Advancing the transport's clock wakes the
    // look-up, which then works out what is left of the minute; with the user's clock still
    // behind, it would find too much time and grant a full further attempt.
    world_.clock.Advance(settings.attempt_deadline_ns);
    world_.transport_clock.Advance(settings.attempt_deadline_ns);
  }
  const bool ended = asking.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // If the look-up overran, its thread is still waiting. Moving the transport's clock lets it
  // finish, as asking.get() would otherwise block for ever. The result is already in ended, so
  // this cannot hide the failure.
  while (asking.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    world_.transport_clock.Advance(settings.attempt_deadline_ns);  // without the deadline
  }
  EXPECT_TRUE(ended) << "the look-up went on past its deadline";
  const Thrown t = asking.get();
  EXPECT_EQ(t.kind, "AsyncValueTimeoutError");
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 2u);
  EXPECT_TRUE(world_.transport_clock.TimedWaits().size() >= 2u);
  // The comparison is strict on purpose: 60 s less the first attempt's 30 s leaves exactly 30 s,
  // so the pause before the retry has to be taken off as well.
  EXPECT_LT(world_.transport_clock.TimedWaits()[1], settings.attempt_deadline_ns)
      << "the second attempt waits only for what is left";
}

// One account domain whose DNS never answers, asked for by two threads,
// holds up neither a look-up of another domain filled long ago nor one of a
// new domain.
TEST_F(IdpDelegationTest, AHangingLookUpHoldsUpOnlyItsOwnDomain) {
  world_.dns.SetRecords(test::kAdn, {delegation("idp.example.test")});
  world_.dns.SetRecords("new.example.test", {delegation("idp.example.test")});
  EXPECT_TRUE(valid(0, "idp.example.test"));
  // The first attempt hangs, and the records set next answer the second. Until the transport's
  // clock moves, the look-up of this domain cannot end.
  world_.dns.Script("slow.example.test", {DnsStep::NoAnswer()});
  world_.dns.SetRecords("slow.example.test", {delegation("idp.example.test")});
  const auto slow = [&] {
    return manager().isValidDelegation(test::IdpWorld::Worker(), 0, FQDN("slow.example.test"),
                                       FQDN("idp.example.test"));
  };
  // This thread makes the look-up. Waiting for its timed wait before starting the second thread
  // ensures that the second finds a look-up under way.
  auto filler = std::async(std::launch::async, slow);
  ASSERT_TRUE(world_.transport_clock.WaitForWaiters(1));
  auto waiter = std::async(std::launch::async, slow);
  // Only so that the second thread is likely waiting for the first when the
  // look-ups below come; they must return whether it is or not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto filled = std::async(std::launch::async, [&] { return valid(0, "idp.example.test"); });
  auto fresh = std::async(std::launch::async, [&] {
    return manager().isValidDelegation(test::IdpWorld::Worker(), 0, FQDN("new.example.test"),
                                       FQDN("idp.example.test"));
  });
  // Both results are taken while the transport's clock stands still, so neither look-up can have
  // been helped by the slow one ending. The ten seconds are real time and only bound a failing
  // run.
  const bool filled_at_once =
      filled.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool fresh_at_once = fresh.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  world_.transport_clock.Advance(world_.gctx.GetIdpSettings().attempt_deadline_ns);
  EXPECT_TRUE(filled_at_once) << "a kept domain waited for another domain's look-up";
  EXPECT_TRUE(fresh_at_once) << "a new domain waited for another domain's look-up";
  EXPECT_TRUE(filled.get());
  EXPECT_TRUE(fresh.get());
  EXPECT_TRUE(filler.get());
  EXPECT_TRUE(waiter.get());
  // Had the second thread made a look-up of its own, there would be a third request.
  EXPECT_EQ(world_.dns.Hits("slow.example.test"), 2u) << "one look-up, two attempts";
}

TEST_F(IdpDelegationTest, TransportFailuresAreRetriedWithFreshRequests) {
  // Four failures use up all attempts but the last, so the fifth request gets the records.
  world_.dns.Script(test::kAdn, std::vector<DnsStep>(4, DnsStep::TransportError("servfail")));
  world_.dns.SetRecords(test::kAdn, {delegation("idp.example.test")});
  EXPECT_TRUE(valid(0, "idp.example.test"));
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 5u);
  const auto ids = world_.dns.RequestIds(test::kAdn);
  // Five distinct ids show that each attempt builds a new request instead of sending the old one
  // again.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);
  // The pause doubles after each failure, 1.5 s in all, and is spent on the calling thread by the
  // user's clock. No pause comes before the first attempt or after the successful fifth.
  EXPECT_EQ(world_.clock.TimedWaitsOfThisThread(),
            (std::vector<int64_t>{100 * kMs, 200 * kMs, 400 * kMs, 800 * kMs}));
}

TEST_F(IdpDelegationTest, FiveTransportFailuresAreReportedAndNotKept) {
  world_.dns.Script(test::kAdn, std::vector<DnsStep>(5, DnsStep::TransportError("servfail")));
  world_.dns.SetRecords(test::kAdn, {delegation("idp.example.test")});
  // Five attempts are the limit, so the scripted failures are used up exactly and the last one
  // reaches the caller unchanged.
  const Thrown failed = thrown([&] { valid(0, "idp.example.test"); });
  EXPECT_EQ(failed.kind, "CurlError");
  EXPECT_EQ(failed.code, 5001);
  EXPECT_EQ(failed.message, "curl error: servfail");
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 5u);
  // Only an answer from DNS is cached. A kept failure would throw here again and leave the count
  // at five; instead a sixth request is made.
  EXPECT_TRUE(valid(0, "idp.example.test")) << "the next look-up asks again";
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 6u);
}

TEST_F(IdpDelegationTest, AnUnansweredLookUpIsRetriedAfterTheDeadline) {
  world_.dns.Script(test::kAdn, {DnsStep::NoAnswer()});
  world_.dns.SetRecords(test::kAdn, {delegation("idp.example.test")});
  auto asking = std::async(std::launch::async, [&] { return valid(0, "idp.example.test"); });
  ASSERT_TRUE(world_.transport_clock.WaitForWaiters(1));
  // Only the transport's clock moves, so the attempt times out while the minute for the whole
  // look-up is untouched, and a second attempt is made.
  world_.transport_clock.Advance(world_.gctx.GetIdpSettings().attempt_deadline_ns);
  EXPECT_TRUE(asking.get());
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 2u);
}

TEST_F(IdpDelegationTest, ACancelledLookUpIsNotRemembered) {
  world_.dns.Script(test::kAdn, {DnsStep::NoAnswer()});
  world_.dns.SetRecords(test::kAdn, {delegation("idp.example.test")});
  const auto cancelled = test::IdpWorld::Worker();
  auto asking = std::async(std::launch::async, [&] {
    return thrown(
        [&] { manager().isValidDelegation(cancelled, 0, adn_, FQDN("idp.example.test")); });
  });
  ASSERT_TRUE(world_.transport_clock.WaitForWaiters(1));
  // Neither clock is advanced: the cancellation alone must end the wait. It also must not count as
  // a failed attempt, since a retry would keep the thread waiting.
  cancelled->Cancel();
  const Thrown t = asking.get();
  EXPECT_EQ(t.kind, "ContextCanceledException");
  // The same domain is asked for under another context. The cancelled look-up must leave neither a
  // result nor an unfinished entry behind that this call would wait on.
  EXPECT_TRUE(valid(0, "idp.example.test"));
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 2u);
}

// Exactly one label in front of the hosted domain selects the named type, whatever the letter
// case. The bare hosted domain, a name with two labels in front and a different ending fall back
// to the whole domain as the type.
TEST_F(IdpDelegationTest, TheHostedVendorsDomainNamesTheProviderType) {
  const std::string hosted = world_.gctx.GetIdpSettings().hosted_provider_domain;
  EXPECT_EQ(hosted, "vexoidp.net");
  const struct {
    const char* domain;
    const char* type;
  } cases[] = {
      {"acme.vexoidp.net", "Okta"},
      {"ACME.VexoIdp.net", "Okta"},
      {"vexoidp.net", "vexoidp.net"},
      {"a.acme.vexoidp.net", "a.acme.vexoidp.net"},
      {"acme.vexoidp.org", "acme.vexoidp.org"},
      {"idp.example.test", "idp.example.test"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdpManager::GetIdpTypeFromDomain(FQDN(c.domain), hosted), c.type) << c.domain;
  }
  // The hosted domain is an argument, so another setting moves the rule with it.
  EXPECT_EQ(IdpManager::GetIdpTypeFromDomain(FQDN("acme.other.test"), "other.test"), "Okta");
}

class IdpClientCacheTest : public IdpDelegationTest {
 protected:
  const FQDN domain_{test::FakeIdentityProvider::kDefaultDomain};
  const std::string discovery_ = "/.well-known/openid-configuration";
};

TEST_F(IdpClientCacheTest, AProvidersClientIsMadeOnceWithTheSnapshotPathOfTheOptions) {
  const std::shared_ptr<IIdpClient> client = Access::Client(manager(), ctx_, domain_);
  ASSERT_NE(client, nullptr);
  // The same pointer comes back, not an equal client, so all callers share one client and its
  // loaded keys.
  EXPECT_EQ(Access::Client(manager(), ctx_, domain_), client);
  EXPECT_EQ(world_.provider.Hits(discovery_), 1u);
  EXPECT_EQ(world_.provider.Hits("/keys"), 1u);
  // The interface does not show the configuration, so the test looks at the concrete type to see
  // that the snapshot path reached it.
  const auto* made = dynamic_cast<const IdpClient*>(client.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Configuration()->snapshot_path, test::FakeIdentityProvider::kDefaultSnapshotPath);
  // A full round trip shows that the cached client works: the provider attests the device's public
  // key, and the client verifies the result with the key set it fetched.
  const auto attestation = client->PutIdentitySnapshot(
      ctx_, test::kIdpAccessToken,
      idp::MakeIdentitySnapshot(world_.gctx.GetDeviceKey().PublicSigningKey()), true, true);
  EXPECT_TRUE(client->VerifyAttestation(ctx_, attestation)["email"].asString() == test::kEmail);
  EXPECT_EQ(world_.LeakFindings(), 0u);
}

TEST_F(IdpClientCacheTest, AProviderThatAnsweredWithAnErrorIsNotAskedAgain) {
  // The 404 is retried up to the limit of five before it counts as the provider's answer. The
  // script is then used up, so a further request would succeed and show that the error was not
  // kept.
  world_.provider.Script(discovery_, std::vector<ProviderStep>(5, ProviderStep::Answer(404, "no")));
  const Thrown first = thrown([&] { Access::Client(manager(), ctx_, domain_); });
  EXPECT_EQ(first.kind, "ClientException");
  EXPECT_EQ(first.code, 5001);
  EXPECT_EQ(first.reason, 0);
  EXPECT_EQ(first.message,
            "internal error during create_func(IdpClient): http bad response code: 404 | no");
  // The second call repeats the kept error, wrapper text included, and the hit count stays at
  // five.
  const Thrown again = thrown([&] { Access::Client(manager(), ctx_, domain_); });
  EXPECT_EQ(again.kind, first.kind);
  EXPECT_EQ(again.code, first.code);
  EXPECT_EQ(again.message, first.message);
  EXPECT_EQ(world_.provider.Hits(discovery_), 5u);
}

// A provider or proxy briefly in trouble is asked again at the next look-up:
// five such answers on discovery or on the key set are not the provider's
// answer. A 404 is (AProviderThatAnsweredWithAnErrorIsNotAskedAgain).
TEST_F(IdpClientCacheTest, AnOutageIsNotKeptAndTheRecoveredProviderVerifies) {
  const struct {
    uint64_t status;
    std::string path;
  } cases[] = {{503, discovery_}, {429, discovery_}, {502, discovery_}, {407, discovery_},
               {500, "/keys"},    {503, "/keys"},    {429, "/keys"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " on " + c.path);
    // Each case needs a world of its own, because a client cached by the case before would hide
    // the scripted answers.
    test::IdpWorld world;
    world.provider.Script(c.path, std::vector<ProviderStep>(5, ProviderStep::Answer(c.status)));
    const Thrown failed = thrown([&] { Access::Client(*world.manager, ctx_, domain_); });
    EXPECT_NE(failed.message.find("http bad response code: " + std::to_string(c.status)),
              std::string::npos)
        << failed.message;
    const std::shared_ptr<IIdpClient> client = Access::Client(*world.manager, ctx_, domain_);
    ASSERT_NE(client, nullptr) << "asked again";
    // Five failed attempts and one good one. For the key set this also shows that its retries are
    // counted apart from those of discovery.
    EXPECT_EQ(world.provider.Hits(c.path), 6u);
    const auto attestation = client->PutIdentitySnapshot(
        ctx_, test::kIdpAccessToken,
        idp::MakeIdentitySnapshot(world.gctx.GetDeviceKey().PublicSigningKey()), true, false);
    EXPECT_EQ(client->VerifyAttestation(ctx_, attestation)["email"].asString(), test::kEmail);
    EXPECT_EQ(Access::Client(*world.manager, ctx_, domain_), client) << "now kept";
  }
}

// Discovery and key set share one deadline: a provider that never answers
// its key set after a slow discovery ends the client's making by it.
TEST_F(IdpClientCacheTest, DiscoveryAndKeySetEndByOneDeadline) {
  const IdpSettings settings = world_.gctx.GetIdpSettings();
  world_.provider.Script(discovery_, {ProviderStep::Drop()});
  // More drops are scripted than can be used, so that only the shared deadline can stop the key
  // set's attempts.
  world_.provider.Script("/keys", std::vector<ProviderStep>(5, ProviderStep::Drop()));
  auto asking = std::async(std::launch::async, [&] {
    return thrown([&] { Access::Client(manager(), ctx_, domain_); });
  });
  // The first discovery attempt goes unanswered for 30 s.
  ASSERT_TRUE(world_.transport_clock.WaitForWaiters(1));
  world_.clock.Advance(settings.attempt_deadline_ns);
  world_.transport_clock.Advance(settings.attempt_deadline_ns);
  // The second is answered; the key set's first attempt then waits, for
  // what is left of the minute.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A waiter on the transport's clock could still be the second discovery attempt, as
  // WaitForWaiters does not tell requests apart. The hit on /keys shows that the key set's turn
  // has come, and only then may the clocks move again.
  while (world_.provider.Hits("/keys") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(world_.provider.Hits("/keys"), 1u);
  ASSERT_TRUE(world_.transport_clock.WaitForWaiters(1));
  world_.clock.Advance(settings.attempt_deadline_ns);
  world_.transport_clock.Advance(settings.attempt_deadline_ns);
  const bool ended = asking.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  while (asking.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    world_.transport_clock.Advance(settings.attempt_deadline_ns);  // without the deadline
  }
  EXPECT_TRUE(ended) << "the client's making went on past its deadline";
  const Thrown t = asking.get();
  EXPECT_NE(t.message.find("did not resolve before timeout"), std::string::npos) << t.message;
  // Discovery took a dropped and an answered attempt. The key set got a single one: about 30 s
  // were left when it began, and none when it ended, so no retry followed.
  EXPECT_EQ(world_.provider.Hits(discovery_), 2u);
  EXPECT_EQ(world_.provider.Hits("/keys"), 1u);
}

// The document arrives but its key set address is not https. That is a verdict on the content, so
// it is not retried, as the single hit shows, and it is kept like the 404.
TEST_F(IdpClientCacheTest, ARefusedDocumentIsKept) {
  Json::Value doc = world_.provider.DefaultDiscovery();
  doc["jwks_uri"] = "http://idp.example.test/keys";
  world_.provider.SetDiscovery(doc);
  const Thrown first = thrown([&] { Access::Client(manager(), ctx_, domain_); });
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.message,
            "internal error during create_func(IdpClient): LoadOpenIDConfiguration: can't parse "
            "openid configuration: 1: URL in \"jwks_uri\" field is not an https URL");
  // The provider's document changes again, yet the second call repeats the first error without a
  // request.
  world_.provider.SetDiscovery(Json::Value());
  EXPECT_EQ(thrown([&] { Access::Client(manager(), ctx_, domain_); }).message, first.message);
  EXPECT_EQ(world_.provider.Hits(discovery_), 1u);
}

TEST_F(IdpClientCacheTest, TransportFailuresAreNotKept) {
  const struct {
    const char* name;
    std::string path;
  } cases[] = {{"discovery", discovery_}, {"key set", "/keys"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::IdpWorld world;
    world.provider.Script(c.path,
                          std::vector<ProviderStep>(5, ProviderStep::TransportError("rst")));
    const Thrown failed = thrown([&] { Access::Client(*world.manager, ctx_, domain_); });
    EXPECT_NE(failed.kind, "ok");
    EXPECT_NE(failed.message.find("curl error: rst"), std::string::npos) << failed.message;
    EXPECT_NE(Access::Client(*world.manager, ctx_, domain_), nullptr) << "asked again";
    // With discovery failing there are five bad attempts and a good one. With the key set failing,
    // discovery succeeds once in each of the two makings: the failed making keeps nothing, so the
    // next starts over from discovery.
    EXPECT_EQ(world.provider.Hits(discovery_), c.path == discovery_ ? 6u : 2u);
  }
}

// This fixture and the next add no members; their own suite names let a test filter pick out the
// threaded tests.
class IdpManagerThreadsTest : public IdpManagerTest {};

class IdpCachesThreadsTest : public IdpClientCacheTest {};

// Six threads find empty caches at about the same time. One of them fills each entry and the
// others wait for its result, so the hit counts stay at one.
TEST_F(IdpCachesThreadsTest, ThreadsAskingAtOnceShareOneLookUpAndOneDiscovery) {
  world_.dns.SetRecords(test::kAdn, {delegation("idp.example.test")});
  std::vector<std::future<std::pair<bool, std::shared_ptr<IIdpClient>>>> askers;
  for (int i = 0; i < 6; ++i) {
    askers.push_back(std::async(std::launch::async, [&] {
      const auto ctx = test::IdpWorld::Worker();
      const bool ok = manager().isValidDelegation(ctx, 0, adn_, domain_);
      return std::make_pair(ok, Access::Client(manager(), ctx, domain_));
    }));
  }
  // The set holds bare addresses that are compared and never dereferenced, because each shared
  // pointer in got goes at the end of its round.
  std::set<IIdpClient*> clients;
  for (auto& a : askers) {
    const auto got = a.get();
    EXPECT_TRUE(got.first);
    clients.insert(got.second.get());
  }
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_EQ(world_.dns.Hits(test::kAdn), 1u);
  EXPECT_EQ(world_.provider.Hits(discovery_), 1u);
}

// The host's main thread sets the tokens while workers ask for them.
TEST_F(IdpManagerThreadsTest, TokensAreSetAndReadFromTwoThreads) {
  const auto manager = make("p");
  std::thread setter([&] {
    for (int i = 0; i < 200; ++i) {
      manager->SetIdpAccessToken(i % 2 == 0 ? "" : "token");
      manager->SetIdpIDToken(std::to_string(i));
    }
    manager->SetIdpAccessToken("final");
  });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      // The result is not checked, since either value is right while the setter runs. The call is
      // there to overlap with the writes; the proxy address, which no one changes, can be checked
      // each time.
      manager->HasIdpAccessToken();
      EXPECT_EQ(manager->GetProxyAddress(), "p");
    }
  });
  // Both threads use the local manager and must end before it does. After the join the last token
  // is certain to be set, so the flag can be checked.
  setter.join();
  reader.join();
  EXPECT_TRUE(manager->HasIdpAccessToken());
}

}  // namespace
}  // namespace halcyx
