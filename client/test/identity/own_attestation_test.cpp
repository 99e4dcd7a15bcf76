// The user's own attestation road against the fake identity provider, the
// scripted DNS answers, the fake key server and the host's secret store: a
// full post that a peer's check accepts, the short cut of a later run, the
// retries around the provider, the key server's account check, the
// visibility promise, a secret-store write that never ends and a
// cancellation in the middle of the attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/manager.h"
#include "core/vexo_app_adapter.h"
#include "foundation/base64.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "identity/idp_manager.h"
#include "identity/idp_world.h"
#include "identity/thrown.h"
#include "identity/user_for_idp_verification.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/halcyxd/v1/halcyxd_idp.pb.h"
#include "protocol/idp/attestation.h"
#include "protocol/idp/attestation_requests.h"
#include "protocol/local_records/identity_sharing_token.h"
#include "protocol/signed_material/storage_names.h"
#include "support/core/heartbeat_driver.h"
#include "support/core/task_pump.h"
#include "support/core/test_main_thread.h"

namespace halcyx {
namespace {

using test::kAdn;
using test::kEmail;
using test::kIdpHardwareId;
using test::kIdpUid;
using ProviderStep = test::FakeIdentityProvider::Step;
using ServerStep = test::FakeKeyServer::Step;

constexpr char kIsk[] = "isk-of-the-meeting-0123456789";

using Outcome = test::Thrown;

// TaskHold runs the manager's queue until `hold` says to stop: a host whose
// main thread stops running the library's tasks.
class TaskHold : public test::HeartbeatDriver::Client {
 public:
  TaskHold(test::TaskPump* pump, std::function<bool()> hold)
      : pump_(pump), hold_(std::move(hold)) {}
  void RunRound() override {
    if (hold_ && hold_()) pump_->run_tasks = false;
    pump_->RunRound();
  }

 private:
  test::TaskPump* pump_;
  std::function<bool()> hold_;
};

// OwnRoadWorld is one user on one device with provider options, an access
// token, a delegation of the account domain to the provider and a host
// whose main thread runs the library's secret-store tasks.
struct OwnRoadWorld {
  OwnRoadWorld() {
    idp.gctx.setManager(main.manager());
    idp.gctx.setVa(&adapter);
    main.app().SecretStore().WatchWith(&idp.canary);
    idp.dns.SetRecords(kAdn, {"v=vexoadn net.vexo.id.commercial=" + idp.provider.Domain()});
    idp.manager->SetIdpAccessToken(test::kIdpAccessToken);
    self.u = MeetingUserID({0x6d, 0x75, 0x01});
    self.hwid = kIdpHardwareId;
    driver.Add(&hold);
    driver.Start();
  }
  ~OwnRoadWorld() { driver.Stop(); }

  Outcome Post(bool show_email, bool show_name, const CachedIDPAttestationTypes& cached = {},
               const std::shared_ptr<Context>& ctx = test::IdpWorld::Worker()) {
    details.reset();
    return test::thrown([&] {
      EXPECT_TRUE(idp.manager->ObtainAndPostAttestationDeviceKeyOnly(
          ctx, self, kIsk, show_email, show_name, cached, &details));
    });
  }

  static std::string RecordKey() {
    return getSecretStoreKeyForIdpDetails(UserID(kIdpUid), kIdpHardwareId);
  }
  std::optional<client::IdpDetailsInSecretStore> Record() {
    const auto stored = main.app().SecretStore().Peek(RecordKey());
    if (!stored) return std::nullopt;
    client::IdpDetailsInSecretStore out;
    EXPECT_TRUE(out.ParseFromString(
        base64::decode_standard_strict(std::string(stored->begin(), stored->end()))));
    return out;
  }
  void PutRecord(const std::string& email, const std::string& adn, const std::string& domain) {
    client::IdpDetailsInSecretStore r;
    r.set_email(email);
    r.set_adn(adn);
    r.set_idp_domain(domain);
    const std::string text = base64::encode_standard(r.SerializeAsString());
    main.app().SecretStore().Put(RecordKey(), std::vector<uint8_t>(text.begin(), text.end()));
  }
  size_t SecretStoreWrites() {
    size_t n = 0;
    for (const auto& call : main.app().Calls()) n += call.rfind("Set(", 0) == 0 ? 1 : 0;
    return n;
  }

  std::vector<halcyxd::v1::PostIDPAttestationRequest> Posts() const {
    std::vector<halcyxd::v1::PostIDPAttestationRequest> out;
    for (const auto& r : idp.server.RequestsTo("attestation")) {
      if (r.method != "POST") continue;
      out.emplace_back();
      out.back().ParseFromString(r.arg);
    }
    return out;
  }
  size_t Uploads() const {
    size_t n = 0;
    for (const auto& r : idp.provider.RequestsTo(test::FakeIdentityProvider::kDefaultSnapshotPath)) {
      n += r.method == "POST" ? 1 : 0;
    }
    return n;
  }

  // SnapshotHexOf is the hex of the snapshot naming `key` that a provider
  // puts in its token.
  static std::string SnapshotHexOf(const tarnik::signing::PublicKey& key) {
    return hexEncode(idp::MakeIdentitySnapshot(key).SerializeAsString());
  }
  std::string OwnSnapshotHex() const {
    return SnapshotHexOf(idp.gctx.GetDeviceKey().PublicSigningKey());
  }
  // AnswerPost makes the key server answer the next `times` posts with
  // `info` (none when null).
  void AnswerPost(const halcyxd::v1::VakInfo* info, int times = 1) {
    halcyxd::v1::PostIDPAttestationResponse response;
    if (info != nullptr) *response.mutable_info() = *info;
    std::vector<ServerStep> steps(static_cast<size_t>(times),
                                  ServerStep::Raw(200, response.SerializeAsString()));
    idp.server.Script("attestation", steps);
  }
  void ExpectNoLeaks(const std::vector<std::string>& texts = {}) {
    EXPECT_EQ(idp.LeakFindings(texts), 0u);
    EXPECT_EQ(idp.canary.Check(main.app().Journal()), 0u);
  }

  test::IdpWorld idp;
  test::TestMainThread main;
  VexoAppAdapter adapter{&main.app(), &main.app(), main.manager()};
  test::TaskPump pump{&adapter, main.manager(), main.ctx()};
  // hold_after_read stops the main thread's tasks once the secret store
  // has been read.
  std::atomic<bool> hold_after_read{false};
  TaskHold hold{&pump, [this] {
                  if (!hold_after_read) return false;
                  for (const auto& call : main.app().Calls()) {
                    if (call.rfind("Get(", 0) == 0) return true;
                  }
                  return false;
                }};
  test::HeartbeatDriver driver{&main.app().Main()};
  MeetingParticipant self;
  std::optional<IIdpManager::PostDetails> details;
};

halcyxd::v1::VakInfo accountOf(const std::string& email, const std::string& adn,
                               const std::string& domain) {
  halcyxd::v1::VakInfo info;
  info.set_email(email);
  info.set_adn(adn);
  info.set_idp_domain(domain);
  return info;
}

CachedIDPAttestationTypes cachedFor(bool email, bool name) {
  CachedIDPAttestationTypes types;
  types.SetIsCached(email, name, true);
  return types;
}

class OwnAttestationThreadsTest : public ::testing::Test {
 protected:
  OwnRoadWorld w_;
};

// The whole road: the provider attests the device key, the device signs the
// answer, the key server gets the envelope with the token's expiry, and a
// peer's check of what the key server hands out accepts it. The secret store
// then names exactly the options posted with.
TEST_F(OwnAttestationThreadsTest, APostedAttestationPassesAPeersCheckAndIsRemembered) {
  const Outcome o = w_.Post(true, true);
  ASSERT_EQ(o.kind, "ok") << o.message;
  ASSERT_TRUE(w_.details.has_value());
  EXPECT_EQ(w_.details->idp_domain, w_.idp.provider.Domain());
  EXPECT_EQ(w_.details->adn, kAdn);
  EXPECT_EQ(w_.Uploads(), 1u);

  const auto posts = w_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const halcyxd::v1::PostIDPAttestationRequest& post = posts[0];
  EXPECT_EQ(post.isk().value(), kIsk);
  EXPECT_TRUE(post.id_visibility().identifier().show_email());
  EXPECT_TRUE(post.id_visibility().identifier().show_name());
  EXPECT_GT(post.attestation_exp().unix_nanos(), 0);
  ASSERT_TRUE(idp::UnwrapSignedAttestation(post.signed_attestation()).has_value());

  // A peer fetches it with the meeting token of the poster's sharing post
  // and checks it against the account the key server names.
  halcyxd::v1::IdentityVisibility visibility;
  visibility.set_share_attestation(true);
  visibility.mutable_identifier()->set_show_email(true);
  visibility.mutable_identifier()->set_show_name(true);
  const std::string isk = kIsk;
  const tarnik::signing::PublicKey device_key = w_.idp.gctx.GetDeviceKey().PublicSigningKey();
  const halcyxd::v1::GetIDPAttestationResponse fetched =
      w_.idp.key_server_client->GetAttestation(
          test::IdpWorld::Worker(),
          idp::MakeGetIDPAttestationRequest(
              UserID(kIdpUid), device_key,
              local_records::MakeIdentitySharingToken(visibility, tarnik::ByteSpan(isk)),
              w_.self.u));
  const auto envelope = idp::UnwrapSignedAttestation(fetched.signed_attestation());
  ASSERT_TRUE(envelope.has_value());
  ASSERT_TRUE(fetched.has_info());
  UserForIdpVerificationWithoutSigchains peer_view(
      *envelope, UserID(kIdpUid), device_key, FQDN(fetched.info().idp_domain()),
      FQDN(fetched.info().adn()), fetched.info().email(), 0);
  const IdentityAttestationData data =
      w_.idp.manager->VerifyIAT(test::IdpWorld::Worker(), peer_view);
  EXPECT_EQ(data.email, kEmail);
  EXPECT_EQ(data.name, "Alice Canary");
  EXPECT_EQ(data.exp, post.attestation_exp().unix_nanos());

  const auto record = w_.Record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->email(), kEmail);
  EXPECT_EQ(record->adn(), kAdn);
  EXPECT_EQ(record->idp_domain(), w_.idp.provider.Domain());
  w_.ExpectNoLeaks();
}

// With the record of the same options and a key-server copy of the asked
// visibility, a run only asks the key server to reuse its copy: expiry 0,
// empty envelope, no upload, no second write. Anything else runs the whole
// road. Each row starts after a full post, whose record it then replaces.
TEST_F(OwnAttestationThreadsTest, TheShortCutNeedsTheSameOptionsAndACopyOfTheSameVisibility) {
  const std::string domain = w_.idp.provider.Domain();
  struct Row {
    const char* name;
    std::string email, adn, domain;
    bool cached_email, cached_name;
    bool short_cut;
  };
  const std::vector<Row> rows = {
      {"same options, same visibility", kEmail, kAdn, domain, true, false, true},
      {"other e-mail", "bob@example.test", kAdn, domain, true, false, false},
      {"other ADN", kEmail, "other.test", domain, true, false, false},
      {"other provider", kEmail, kAdn, "idp2.example.test", true, false, false},
      {"copy of another visibility", kEmail, kAdn, domain, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnRoadWorld w;
    ASSERT_EQ(w.Post(true, false).kind, "ok");
    w.PutRecord(row.email, row.adn, row.domain);
    const size_t writes_before = w.SecretStoreWrites();
    const Outcome o = w.Post(true, false, cachedFor(row.cached_email, row.cached_name));
    ASSERT_EQ(o.kind, "ok") << o.message;
    const auto posts = w.Posts();
    ASSERT_EQ(posts.size(), 2u);
    const auto& post = posts[1];
    if (row.short_cut) {
      EXPECT_EQ(w.Uploads(), 1u);
      EXPECT_EQ(post.attestation_exp().unix_nanos(), 0);
      EXPECT_TRUE(post.has_signed_attestation());
      EXPECT_TRUE(post.signed_attestation().attestation_bytes().empty());
      EXPECT_EQ(w.SecretStoreWrites(), writes_before);
      EXPECT_FALSE(w.details.has_value());
      const auto posted = w.idp.server.PostedAttestations();
      ASSERT_EQ(posted.size(), 2u);
      EXPECT_TRUE(posted[1].reuse);
      EXPECT_EQ(posted[1].status, 200u);
    } else {
      EXPECT_EQ(w.Uploads(), 2u);
      EXPECT_GT(post.attestation_exp().unix_nanos(), 0);
      EXPECT_EQ(w.SecretStoreWrites(), writes_before + 1);
      ASSERT_TRUE(w.Record().has_value());
      EXPECT_EQ(w.Record()->email(), kEmail);
    }
  }
}

// The key server's account must repeat the options: provider domain, then
// ADN, then e-mail, each "empty" or "unexpected". A mismatch ends the road
// at once, on the full post and on the short cut, and nothing is
// remembered. An answer without account information is not checked.
TEST_F(OwnAttestationThreadsTest, TheKeyServersAccountMustRepeatTheOptionsInOrder) {
  const std::string domain = w_.idp.provider.Domain();
  struct Row {
    std::optional<halcyxd::v1::VakInfo> info;
    std::string detail;  // "" for success
  };
  const std::vector<Row> rows = {
      {accountOf(kEmail, kAdn, ""), "empty idp domain"},
      {accountOf("", "", "idp2.example.test"), "unexpected idp_domain"},
      {accountOf("", "", domain), "empty adn"},
      {accountOf("", "other.test", domain), "unexpected adn"},
      {accountOf("", kAdn, domain), "empty email"},
      {accountOf("bob@example.test", kAdn, domain), "unexpected email"},
      {std::nullopt, ""},
      {accountOf(kEmail, kAdn, domain), ""},
  };
  for (const bool short_cut : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(short_cut ? "short cut: " : "full post: ") +
                   (row.detail.empty() ? "accepted" : row.detail));
      OwnRoadWorld w;
      if (short_cut) w.PutRecord(kEmail, kAdn, domain);
      const size_t writes_before = w.SecretStoreWrites();
      w.AnswerPost(row.info ? &*row.info : nullptr);
      const Outcome o = w.Post(false, false, cachedFor(false, false));
      if (row.detail.empty()) {
        EXPECT_EQ(o.kind, "ok") << o.message;
        continue;
      }
      EXPECT_EQ(o.kind, "VakInfoError");
      EXPECT_EQ(o.code, 30004);
      EXPECT_EQ(o.reason, 0);
      EXPECT_EQ(o.message, "IDP options error: " + row.detail);
      EXPECT_EQ(w.Posts().size(), 1u) << "retried after an account mismatch";
      EXPECT_EQ(w.SecretStoreWrites(), writes_before);
      EXPECT_EQ(w.Uploads(), short_cut ? 0u : 1u);
    }
  }
}

// A provider that keeps attesting another key: five uploads, a 100 ms pause
// after each, then the road gives up.
TEST_F(OwnAttestationThreadsTest, ASnapshotOfAnotherKeyIsAskedForFiveTimesThenRefused) {
  const DeviceKey other = DeviceKey::KeyGen();
  const std::string token =
      w_.idp.provider.Attestation(OwnRoadWorld::SnapshotHexOf(other.PublicSigningKey()));
  w_.idp.provider.Script(test::FakeIdentityProvider::kDefaultSnapshotPath,
                         std::vector<ProviderStep>(6, ProviderStep::Answer(200, token)));
  const int64_t before = w_.idp.clock.MonotonicTime();
  const Outcome o = w_.Post(false, false);
  EXPECT_EQ(o.kind, "ClientException");
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.reason, 116);
  EXPECT_EQ(o.message, "ObtainAndPostAttestationDeviceKeyOnly: Snapshot from idp does not match user");
  EXPECT_EQ(w_.Uploads(), 5u);
  EXPECT_GE(w_.idp.clock.MonotonicTime() - before, 5 * 100 * int64_t{1000000});
  EXPECT_TRUE(w_.Posts().empty());
  EXPECT_FALSE(w_.Record().has_value());
}

// A failed attempt is followed by the next at once; the fifth failure
// reaches the caller as it is. Failures of each step of an attempt: the
// upload, the check of the provider's answer, the visibility promise, the
// key server's post.
TEST_F(OwnAttestationThreadsTest, EachStepOfAnAttemptIsRetriedAtOnceUntilTheFifth) {
  struct Row {
    const char* name;
    std::function<void(OwnRoadWorld&, int failures)> fail;
    bool show_email;
    Outcome last;  // what the fifth failure gives
    // The provider client itself tries an upload that is answered with an
    // error five times, with its own pauses.
    int uploads_per_failure;
  };
  const std::vector<Row> rows = {
      {"upload refused",
       [](OwnRoadWorld& w, int n) {
         w.idp.provider.Script(test::FakeIdentityProvider::kDefaultSnapshotPath,
                               std::vector<ProviderStep>(static_cast<size_t>(5 * n),
                                                         ProviderStep::Answer(400, "{}")));
       },
       false, Outcome{"ClientException", 0, 0, ""}, 5},
      {"answer signed by an unknown key",
       [](OwnRoadWorld& w, int n) {
         const std::string token = w.idp.provider.Attestation(w.OwnSnapshotHex());
         // The signature's last characters changed: no published key verifies it.
         std::string bad = token.substr(0, token.size() - 4) + (token.back() == 'A' ? "BBBB" : "AAAA");
         w.idp.provider.Script(test::FakeIdentityProvider::kDefaultSnapshotPath,
                               std::vector<ProviderStep>(static_cast<size_t>(n),
                                                         ProviderStep::Answer(200, bad)));
       },
       false, Outcome{"ClientException", 0, 0, ""}, 1},
      {"e-mail shown though hidden",
       [](OwnRoadWorld& w, int n) {
         Json::Value claims;
         claims["email"] = kEmail;
         const std::string token = w.idp.provider.Attestation(w.OwnSnapshotHex(), claims);
         w.idp.provider.Script(test::FakeIdentityProvider::kDefaultSnapshotPath,
                               std::vector<ProviderStep>(static_cast<size_t>(n),
                                                         ProviderStep::Answer(200, token)));
       },
       false,
       Outcome{"ClientException", 30003, 0,
               "checkVisibilitySettings: identity attestation visibility settings: email "
               "unexpectedly present"},
       1},
      {"post refused",
       [](OwnRoadWorld& w, int n) {
         w.idp.server.Script("attestation",
                             std::vector<ServerStep>(static_cast<size_t>(n),
                                                     ServerStep::Error(400, 15, "refused")));
       },
       false, Outcome{"ClientException", 0, 0, ""}, 1},
  };
  for (const Row& row : rows) {
    for (const int failures : {4, 5}) {
      SCOPED_TRACE(std::string(row.name) + ", failures: " + std::to_string(failures));
      OwnRoadWorld w;
      row.fail(w, failures);
      const int64_t before = w.idp.clock.MonotonicTime();
      const Outcome o = w.Post(row.show_email, false);
      // No pause between failed attempts: only the mismatch of a key waits.
      if (row.uploads_per_failure == 1) {
        EXPECT_LT(w.idp.clock.MonotonicTime() - before, 100 * int64_t{1000000});
      }
      if (failures == 4) {
        EXPECT_EQ(o.kind, "ok") << o.message;
        EXPECT_TRUE(w.Record().has_value());
        continue;
      }
      EXPECT_NE(o.kind, "ok");
      if (row.last.code != 0) {
        EXPECT_EQ(o.kind, row.last.kind);
        EXPECT_EQ(o.code, row.last.code);
        EXPECT_EQ(o.message, row.last.message);
      }
      EXPECT_EQ(w.Uploads(), 5u * static_cast<size_t>(row.uploads_per_failure));
      EXPECT_FALSE(w.Record().has_value());
      w.ExpectNoLeaks({o.message});
    }
  }
}

// Hidden e-mail and shown name: the provider answers as asked, and a token
// without the asked-for name breaks the promise with "absent".
TEST_F(OwnAttestationThreadsTest, AnAbsentNameThatWasAskedForBreaksThePromise) {
  const std::string token = w_.idp.provider.Attestation(w_.OwnSnapshotHex());
  w_.idp.provider.Script(test::FakeIdentityProvider::kDefaultSnapshotPath,
                         std::vector<ProviderStep>(5, ProviderStep::Answer(200, token)));
  const Outcome o = w_.Post(false, true);
  EXPECT_EQ(o.kind, "ClientException");
  EXPECT_EQ(o.code, 30003);
  EXPECT_EQ(o.message,
            "checkVisibilitySettings: identity attestation visibility settings: name unexpectedly "
            "absent");
  EXPECT_TRUE(w_.Posts().empty());
}

// What comes before any request, in order: the main thread, the options,
// the names, the access token; then the delegation before any provider
// request.
TEST_F(OwnAttestationThreadsTest, PreconditionsFailInOrderBeforeAnyRequest) {
  struct Row {
    const char* name;
    std::function<void(OwnRoadWorld&)> set_up;
    std::function<std::shared_ptr<Context>(OwnRoadWorld&)> ctx;
    int code;
    int reason;
    std::string message;
    bool dns_asked;
  };
  const auto worker = [](OwnRoadWorld&) { return test::IdpWorld::Worker(); };
  const auto options = [](OwnRoadWorld& w, const std::function<void(InitUserPersistentAuthOptions&)>& edit) {
    InitUserPersistentAuthOptions o = w.idp.gctx.GetInitAuthOptions();
    edit(o);
    w.idp.gctx.setInitAuthOptions(o);
  };
  const std::vector<Row> rows = {
      {"main thread", [](OwnRoadWorld&) {},
       [](OwnRoadWorld& w) { return w.main.ctx(); }, 1, 0,
       "ObtainAndPostAttestationDeviceKeyOnly: ObtainAndPostAttestationDeviceKeyOnly must run on "
       "a worker thread",
       false},
      {"no snapshot path, no token",
       [&](OwnRoadWorld& w) {
         options(w, [](InitUserPersistentAuthOptions& o) { o.idp_extra.clear(); });
         w.idp.manager->SetIdpAccessToken("");
       },
       worker, 30001, 0, "ObtainAndPostAttestationDeviceKeyOnly: IDP init auth options are not set",
       false},
      {"bad provider domain, no token",
       [&](OwnRoadWorld& w) {
         options(w, [](InitUserPersistentAuthOptions& o) { o.idp_domain = "bad domain"; });
         w.idp.manager->SetIdpAccessToken("");
       },
       worker, 0, 0, "", false},
      {"no access token", [](OwnRoadWorld& w) { w.idp.manager->SetIdpAccessToken(""); }, worker, 2,
       116, "ObtainAndPostAttestationDeviceKeyOnly: OAuth2 access token is not set.", false},
      {"no delegation",
       [](OwnRoadWorld& w) { w.idp.dns.SetRecords(kAdn, {"v=vexoadn net.vexo.id.commercial=x.test"}); },
       worker, 30005, 0, "checkValidDelegation: couldn't validate IDP delegation DNS record", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnRoadWorld w;
    row.set_up(w);
    const Outcome o = w.Post(false, false, {}, row.ctx(w));
    EXPECT_NE(o.kind, "ok");
    if (row.code != 0) {
      EXPECT_EQ(o.code, row.code);
      EXPECT_EQ(o.reason, row.reason);
      EXPECT_EQ(o.message, row.message);
    } else {
      EXPECT_NE(o.message.find("Failed to parse current user's IDP domain"), std::string::npos)
          << o.message;
    }
    EXPECT_EQ(w.idp.dns.Hits(kAdn), row.dns_asked ? 1u : 0u);
    EXPECT_TRUE(w.idp.provider.Requests().empty());
    EXPECT_TRUE(w.Posts().empty());
  }
}

// The provider's ID token only adds a check: one that names another e-mail
// refuses the road without either address in the text; one that does not
// verify, names none or an empty one is passed over.
TEST_F(OwnAttestationThreadsTest, TheIdTokensEmailMustBeTheLoginEmail) {
  struct Row {
    const char* name;
    std::function<std::string(OwnRoadWorld&)> token;
    bool refused;
  };
  const auto with_email = [](const std::string& email) {
    return [email](OwnRoadWorld& w) {
      Json::Value claims;
      claims["email"] = email;
      return w.idp.provider.IdToken(claims);
    };
  };
  const std::vector<Row> rows = {
      {"other e-mail", with_email("mallory.canary@example.test"), true},
      {"login e-mail", with_email(kEmail), false},
      {"empty e-mail", with_email(""), false},
      {"no e-mail", [](OwnRoadWorld& w) { return w.idp.provider.IdToken(); }, false},
      {"does not verify",
       [](OwnRoadWorld& w) {
         Json::Value claims;
         claims["email"] = "mallory.canary@example.test";
         const std::string t = w.idp.provider.IdToken(claims);
         return t.substr(0, t.size() - 4) + (t.back() == 'A' ? "BBBB" : "AAAA");
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnRoadWorld w;
    w.idp.canary.Register("other e-mail", std::string("mallory.canary@example.test"));
    const std::string token = row.token(w);
    w.idp.canary.Register("ID token", token);
    w.idp.manager->SetIdpIDToken(token);
    const Outcome o = w.Post(false, false);
    if (row.refused) {
      EXPECT_EQ(o.kind, "ClientException");
      EXPECT_EQ(o.code, 30006);
      EXPECT_EQ(o.reason, 149);
      EXPECT_EQ(o.message, "Unexpected IDP email: <redacted>, while login email was: <redacted>");
      EXPECT_EQ(w.Uploads(), 0u);
    } else {
      EXPECT_EQ(o.kind, "ok") << o.message;
    }
    w.ExpectNoLeaks({o.message});
  }
}

// The host's main thread stops running the library's tasks after the
// record was read: the write of the record never ends. The post is made, so
// the road returns after the bounded wait, having remembered nothing.
TEST_F(OwnAttestationThreadsTest, ASecretStoreWriteThatNeverEndsIsWaitedForOnlySoLong) {
  w_.main.manager()->SetHostReadTimeoutForTesting(std::chrono::milliseconds(300));
  w_.hold_after_read = true;
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = w_.Post(false, false);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.kind, "ok") << o.message;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(w_.Posts().size(), 1u);
  EXPECT_FALSE(w_.Record().has_value());
  bool logged = false;
  for (const auto& line : w_.idp.log.Lines()) {
    logged |= line.find("storing the provider details timed out") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  w_.hold_after_read = false;
  w_.pump.run_tasks = true;
}

// The context is cancelled while the provider answers the first upload with
// a snapshot of another key: the road ends with the cancellation, without
// a second upload.
TEST_F(OwnAttestationThreadsTest, ACancellationEndsTheAttemptsAtOnce) {
  const auto ctx = test::IdpWorld::Worker();
  const DeviceKey other = DeviceKey::KeyGen();
  const std::string token =
      w_.idp.provider.Attestation(OwnRoadWorld::SnapshotHexOf(other.PublicSigningKey()));
  w_.idp.provider.Script(test::FakeIdentityProvider::kDefaultSnapshotPath,
                         std::vector<ProviderStep>(5, ProviderStep::Answer(200, token)));
  test::HttpBackend provider = w_.idp.provider.Backend();
  w_.idp.routes.AddHttp(
      w_.idp.provider.BaseURL() + test::FakeIdentityProvider::kDefaultSnapshotPath,
      [provider, ctx](const halcyx_web_service::HTTPRequest& request) {
        test::Reply reply = provider(request);
        ctx->Cancel();
        return reply;
      });
  const Outcome o = w_.Post(false, false, {}, ctx);
  EXPECT_EQ(o.kind, "ContextCanceledException") << o.message;
  EXPECT_EQ(w_.Uploads(), 1u);
  EXPECT_TRUE(w_.Posts().empty());
}

}  // namespace
}  // namespace halcyx
