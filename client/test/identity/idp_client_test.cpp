// The identity-provider client against the fake provider, reached through
// the real web transport and the test host's web service, in privacy mode
// through the manager's proxy.
#include "identity/idp_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/json.h"
#include "foundation/proto_bytes.h"
#include "identity/idp_world.h"
#include "protocol/idp/attestation.h"

namespace halcyx {
namespace {

using test::FakeIdentityProvider;
using test::kIdpAccessToken;
using test::kProxy;
using test::ProviderKey;
using Step = FakeIdentityProvider::Step;

constexpr char kDiscovery[] = "/.well-known/openid-configuration";
constexpr char kKeys[] = "/keys";
constexpr char kSnapshot[] = "/idsnapshot";
// Nanoseconds in a millisecond; the recorded waits are in nanoseconds.
constexpr int64_t kMs = 1'000'000;

// Outcome is what a call ended with.
struct Outcome {
  // Stays "ok" when the call returns without throwing, since only the handlers in attempt()
  // replace the Outcome.
  std::string kind = "ok";
  int32_t code = 0;
  int32_t reason = 0;
  // The HTTP status, taken from an HTTPResponseException; the other kinds leave it 0.
  int32_t status = 0;
  std::string message;
  // The full what() text, kept beside the message so that a failure can print it and the leak scan
  // can search it.
  std::string what;
};

// Expected is what a row expects of an Outcome.
struct Expected {
  std::string kind;
  int32_t code;
  int32_t reason;
  int32_t status;
  std::string message;
};

// Runs the call and records which type of exception ended it. Handlers are tried from top to
// bottom, so one for a base type has to stay below those for its derived types, or the recorded
// kind would become the base's. Something thrown that is not one of these types passes through to
// the test.
Outcome attempt(const std::function<void()>& call) {
  Outcome o;
  try {
    call();
  } catch (const HTTPResponseException& e) {
    o = Outcome{"HTTPResponseException",    e.code(),    e.reason(),
                e.http_info()->http_status, e.message(), e.what()};
  } catch (const CurlError& e) {
    o = Outcome{"CurlError", e.code(), e.reason(), 0, e.message(), e.what()};
  } catch (const ContextCanceledException& e) {
    o = Outcome{"ContextCanceledException", e.code(), e.reason(), 0, e.message(), e.what()};
  } catch (const ClientException& e) {
    o = Outcome{"ClientException", e.code(), e.reason(), 0, e.message(), e.what()};
  } catch (const InternalError& e) {
    o = Outcome{"InternalError", e.code(), e.reason(), 0, e.message(), e.what()};
  } catch (const std::exception& e) {
    // A plain standard exception has no code or reason, so both stay 0 and what() serves as the
    // message too.
    o = Outcome{"std::exception", 0, 0, 0, e.what(), e.what()};
  }
  return o;
}

class IdpClientTest : public ::testing::Test {
 protected:
  IdpClientTest() : client_(&world_.gctx, world_.curly) {}

  URL base() const { return URL(world_.provider.BaseURL()); }
  void load() { client_.LoadOpenIDConfiguration(ctx_, base()); }
  // The order matters: setting the path needs a loaded configuration, and a load clears a path set
  // earlier.
  void loadWithPath() {
    load();
    client_.SetIDPSnapshotPath(kSnapshot);
  }
  halcyxd::v1::IdentitySnapshot snapshot() const {
    return idp::MakeIdentitySnapshot(world_.gctx.GetDeviceKey().PublicSigningKey());
  }
  // The serialized snapshot in hex, the form in which both the upload's body and the attestation's
  // "identity_snapshot" claim carry it.
  std::string snapshotHex() const { return hexEncode(protoSerializeToString(snapshot())); }

  // Declared before client_, which is built from parts of it. Members are initialised in this
  // order and destroyed in reverse, so the client is gone before the world it points into.
  test::IdpWorld world_;
  IdpClient client_;
  const std::shared_ptr<Context> ctx_ = test::IdpWorld::Worker();
};

TEST_F(IdpClientTest, LoadsTheDiscoveryDocumentAndKeySetThroughTheProxy) {
  load();
  ASSERT_TRUE(client_.Configuration().has_value());
  const IdpClient::OpenIDConfiguration& config = *client_.Configuration();
  EXPECT_EQ(config.base_url.ToString(), "https://idp.example.test/");
  EXPECT_EQ(config.authorization_endpoint.ToString(), "https://idp.example.test/authorize");
  EXPECT_EQ(config.token_endpoint.ToString(), "https://idp.example.test/token");
  EXPECT_EQ(config.jwks_uri.ToString(), "https://idp.example.test/keys");
  // The discovery document does not supply this path; it stays empty until SetIDPSnapshotPath is
  // called.
  EXPECT_EQ(config.snapshot_path, "");
  EXPECT_EQ(client_.KeyCount(), 2u);

  const auto requests = world_.provider.Requests();
  // One load is two requests in a fixed order, because the key set's URL is read from the
  // discovery document. Later tests count on this.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "https://idp.example.test/.well-known/openid-configuration");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].url, "https://idp.example.test/keys");
  for (const auto& r : requests) {
    EXPECT_TRUE(r.privacy_ok) << r.path;
    EXPECT_EQ(r.tunnel, kProxy);
    // The tunnel is opened at the proxy but names the provider's host, with the https port 443
    // written out although the URL leaves it off.
    EXPECT_EQ(r.tunnel_target, "idp.example.test:443");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_NE(requests[0].req_id, requests[1].req_id);
  EXPECT_TRUE(world_.provider.Violations().empty());
}

TEST_F(IdpClientTest, UploadsTheSnapshotAndFetchesTheAttestation) {
  loadWithPath();
  // The two flags are email and then profile, the reverse of their order in the query.
  const halcyxd::v1::IDPAttestation posted =
      client_.PutIdentitySnapshot(ctx_, kIdpAccessToken, snapshot(), true, true);
  const auto post = world_.provider.RequestsTo(kSnapshot);
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].method, "POST");
  EXPECT_EQ(post[0].query, "userinfo=profile+email");
  // The whole map is compared, so an extra header fails as well. Wrapping the comparison in
  // EXPECT_TRUE keeps the maps, and with them the access token, out of the failure text.
  EXPECT_TRUE(post[0].headers == (std::map<std::string, std::string>{
                                     {"accept", "application/idsnapshot+jwt;charset=UTF-8"},
                                     {"authorization", std::string("Bearer ") + kIdpAccessToken},
                                     {"content-type", "application/json;charset=UTF-8"}}))
      << "the three headers, the access token as bearer";
  // Parsed before comparing, so spacing does not matter, while a second member in the body would
  // still fail.
  EXPECT_EQ(json::parseStringAsObject(post[0].body),
            json::makeObject({{"identity_snapshot", snapshotHex()}}));
  EXPECT_TRUE(post[0].privacy_ok);

  const Json::Value claims = client_.VerifyAttestation(ctx_, posted);
  EXPECT_EQ(claims["identity_snapshot"].asString(), snapshotHex());
  // Compared without printing: the canary must not reach test output.
  EXPECT_TRUE(claims["email"].asString() == test::kEmail);
  EXPECT_EQ(claims["name"].asString(), "Alice Canary");
  EXPECT_EQ(claims["iss"].asString(), "https://idp.example.test");

  const halcyxd::v1::IDPAttestation fetched =
      client_.GetAttestation(ctx_, kIdpAccessToken, true, true);
  // The fetch returns the very token that the upload was answered with, not a newly signed one.
  EXPECT_EQ(fetched.jwt(), posted.jwt());
  const auto get = world_.provider.RequestsTo(kSnapshot);
  ASSERT_EQ(get.size(), 2u);
  EXPECT_EQ(get[1].method, "GET");
  // The GET carries the same three headers as the POST, content type included, although it has no
  // body.
  EXPECT_TRUE(get[1].headers == post[0].headers);
  EXPECT_TRUE(get[1].body.empty());
  EXPECT_EQ(world_.LeakFindings(), 0u);
}

TEST_F(IdpClientTest, TheFlagsChooseTheQuery) {
  loadWithPath();
  const struct {
    bool email;
    bool profile;
    const char* query;
    bool has_email;
    bool has_name;
  } cases[] = {
      {true, true, "userinfo=profile+email", true, true},
      {true, false, "userinfo=email", true, false},
      {false, true, "userinfo=profile", false, true},
      {false, false, "userinfo=", false, false},
  };
  // With both flags off the parameter is still sent, with nothing after the equals sign, and the
  // attestation then holds neither claim.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto att =
        client_.PutIdentitySnapshot(ctx_, kIdpAccessToken, snapshot(), c.email, c.profile);
    // The provider's log grows across the rows, so back() picks the request this row has just
    // sent.
    EXPECT_EQ(world_.provider.RequestsTo(kSnapshot).back().query, c.query);
    const Json::Value claims = client_.VerifyAttestation(ctx_, att);
    EXPECT_EQ(claims.isMember("email"), c.has_email);
    EXPECT_EQ(claims.isMember("name"), c.has_name);
    client_.GetAttestation(ctx_, kIdpAccessToken, c.email, c.profile);
    EXPECT_EQ(world_.provider.RequestsTo(kSnapshot).back().query, c.query);
  }
}

TEST_F(IdpClientTest, EveryAttemptHasItsOwnRequestIdAndTheWaitsDouble) {
  // Four bad answers use up the script and the fifth attempt gets the provider's normal one. A
  // broken transport and a bad status are retried alike, and 204 counts as bad although it is a
  // 2xx status.
  world_.provider.Script(kDiscovery, {Step::Answer(500), Step::TransportError("reset"),
                                      Step::Answer(404), Step::Answer(204)});
  load();
  const auto tries = world_.provider.RequestsTo(kDiscovery);
  ASSERT_EQ(tries.size(), 5u);
  std::set<std::string> ids;
  for (const auto& r : tries) {
    ids.insert(r.req_id);
    EXPECT_TRUE(r.privacy_ok);
  }
  EXPECT_EQ(ids.size(), 5u);
  // One wait between each two attempts, starting at 100 ms and doubling, with none after the
  // success. The waits are recorded per thread, so the load has to run on the test's own thread.
  EXPECT_EQ(world_.clock.TimedWaitsOfThisThread(),
            (std::vector<int64_t>{100 * kMs, 200 * kMs, 400 * kMs, 800 * kMs}));
}

// Operation is the client call of one row.
enum class Operation { kLoad, kPut, kGet };

// One row scripts `steps` as the next answers on `path`, runs the operation and compares how it
// ended. The path is separate from the operation because a load touches two paths, and a row may
// fail either of them.
struct ErrorRow {
  const char* name;
  Operation operation;
  const char* path;
  std::vector<Step> steps;
  size_t attempts;  // requests to `path`
  Expected expected;
};

TEST_F(IdpClientTest, AnswerSequencesEndAsTheTableSays) {
  // Error messages quote at most 256 bytes of an answer's body, so a body of 1000 comes back as
  // the first 256.
  const std::string long_body(1000, 'z');
  const std::string body256(256, 'z');
  // Five is the number of attempts a call makes, so a script of five leaves none for a normal
  // answer.
  const auto five = [](Step s) { return std::vector<Step>(5, s); };
  // How a failure is reported depends on the call. Discovery and attestation fetches let the HTTP
  // or transport exception through as it is. A failed key set is wrapped as ClientException 1/116,
  // with the inner code 5001 and its message in the text. An upload turns a bad status into
  // ClientException 30002 but lets a transport error through as CurlError.
  const std::vector<ErrorRow> rows = {
      {"discovery 404 five times",
       Operation::kLoad,
       kDiscovery,
       five(Step::Answer(404, "gone")),
       5,
       {"HTTPResponseException", 5001, 33, 404, "http bad response code: 404 | gone"}},
      {"discovery 201 counts as failure",
       Operation::kLoad,
       kDiscovery,
       five(Step::Answer(201)),
       5,
       {"HTTPResponseException", 5001, 33, 201, "http bad response code: 201 | "}},
      {"discovery body cut to 256 bytes",
       Operation::kLoad,
       kDiscovery,
       five(Step::Answer(503, long_body)),
       5,
       {"HTTPResponseException", 5001, 33, 503, "http bad response code: 503 | " + body256}},
      {"discovery transport fails five times",
       Operation::kLoad,
       kDiscovery,
       five(Step::TransportError("connection refused")),
       5,
       {"CurlError", 5001, 0, 0, "curl error: connection refused"}},
      {"discovery recovers on the fifth",
       Operation::kLoad,
       kDiscovery,
       {Step::Answer(500), Step::TransportError("x"), Step::Answer(404), Step::Answer(201)},
       5,
       {"ok", 0, 0, 0, ""}},
      {"key set 500 five times",
       Operation::kLoad,
       kKeys,
       five(Step::Answer(500, "down")),
       5,
       {"ClientException", 1, 116, 0,
        "LoadOpenIDConfiguration: can't parse openid configuration: 5001: http bad response "
        "code: 500 | down"}},
      {"key set transport fails",
       Operation::kLoad,
       kKeys,
       five(Step::TransportError("eof")),
       5,
       {"ClientException", 1, 116, 0,
        "LoadOpenIDConfiguration: can't parse openid configuration: 5001: curl error: eof"}},
      {"snapshot 201 five times",
       Operation::kPut,
       kSnapshot,
       five(Step::Answer(201, "made")),
       5,
       {"ClientException", 30002, 0, 0,
        "putIdentitySnapshotBytes: http bad response code: 201 | made"}},
      {"snapshot 401 five times",
       Operation::kPut,
       kSnapshot,
       five(Step::Answer(401, long_body)),
       5,
       {"ClientException", 30002, 0, 0,
        "putIdentitySnapshotBytes: http bad response code: 401 | " + body256}},
      {"snapshot transport fails five times",
       Operation::kPut,
       kSnapshot,
       five(Step::TransportError("tls")),
       5,
       {"CurlError", 5001, 0, 0, "curl error: tls"}},
      {"snapshot recovers on the second",
       Operation::kPut,
       kSnapshot,
       {Step::TransportError("tls")},
       2,
       {"ok", 0, 0, 0, ""}},
      {"attestation 404 five times",
       Operation::kGet,
       kSnapshot,
       five(Step::Answer(404, "none")),
       5,
       {"HTTPResponseException", 5001, 33, 404, "http bad response code: 404 | none"}},
      {"attestation transport fails five times",
       Operation::kGet,
       kSnapshot,
       five(Step::TransportError("dns")),
       5,
       {"CurlError", 5001, 0, 0, "curl error: dns"}},
  };
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new world for each row keeps scripts and request logs apart. base(), snapshot() and ctx_
    // still come from the fixture.
    test::IdpWorld world;
    IdpClient client(&world.gctx, world.curly);
    // Uploads and fetches need a configuration and a path first, and a fetch also needs an
    // attestation to have been uploaded. Load rows start with a client that has neither.
    if (row.operation != Operation::kLoad) {
      client.LoadOpenIDConfiguration(ctx_, base());
      client.SetIDPSnapshotPath(kSnapshot);
      if (row.operation == Operation::kGet) {
        client.PutIdentitySnapshot(ctx_, kIdpAccessToken, snapshot(), true, false);
      }
    }
    // Leaves the setup's requests out of the count. In a fetch row the earlier upload went to the
    // same path, so five attempts take the count from 1 to 6.
    const size_t before = world.provider.RequestsTo(row.path).size();
    // Scripted only after the setup, which would otherwise use up the steps.
    world.provider.Script(row.path, row.steps);
    const Outcome o = attempt([&] {
      switch (row.operation) {
        case Operation::kLoad:
          client.LoadOpenIDConfiguration(ctx_, base());
          break;
        case Operation::kPut:
          client.PutIdentitySnapshot(ctx_, kIdpAccessToken, snapshot(), true, false);
          break;
        case Operation::kGet:
          client.GetAttestation(ctx_, kIdpAccessToken, true, false);
          break;
      }
    });
    EXPECT_EQ(o.kind, row.expected.kind) << o.what;
    EXPECT_EQ(o.code, row.expected.code);
    EXPECT_EQ(o.reason, row.expected.reason);
    EXPECT_EQ(o.status, row.expected.status);
    EXPECT_EQ(o.message, row.expected.message);
    EXPECT_EQ(world.provider.RequestsTo(row.path).size() - before, row.attempts);
    EXPECT_TRUE(world.provider.Violations().empty());
    // The exception's text is searched too, since it quotes part of the provider's answer.
    EXPECT_EQ(world.LeakFindings({o.what}), 0u);
  }
}

TEST_F(IdpClientTest, AnAnswerThatNeverComesIsSentAgainAfterTheDeadline) {
  world_.provider.Script(kDiscovery, {Step::Drop()});
  // The load blocks until the clock moves, so it runs on another thread while this one moves the
  // clock.
  auto loading = std::async(std::launch::async, [&] { load(); });
  // The clock may move only once the load is waiting on it. A deadline set after the advance would
  // lie a whole interval ahead, and nothing here would move the clock again.
  ASSERT_TRUE(world_.transport_clock.WaitForWaiters(1));
  world_.transport_clock.Advance(world_.gctx.GetIdpSettings().attempt_deadline_ns);
  loading.get();
  const auto tries = world_.provider.RequestsTo(kDiscovery);
  // The dropped request and its repeat. The repeat has its own request id, as after any other
  // failed attempt.
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_NE(tries[0].req_id, tries[1].req_id);
  EXPECT_EQ(client_.KeyCount(), 2u);
}

TEST_F(IdpClientTest, TheDiscoveryDocumentMustNameHttpsURLsAndItsOwnIssuer) {
  const std::string prefix = "LoadOpenIDConfiguration: can't parse openid configuration: ";
  // Gives the provider's normal document with one member replaced, or removed when the value is
  // null, so a row built with it can fail only for that member.
  const auto with = [&](const char* member, const Json::Value& value) {
    Json::Value doc = world_.provider.DefaultDiscovery();
    if (value.isNull()) {
      doc.removeMember(member);
    } else {
      doc[member] = value;
    }
    return json::to_string(doc);
  };
  // The issuer may end in a slash, but the host's letter case must match. The last row is one byte
  // over the limit and holds only spaces; it is refused for its size, which shows that the length
  // is checked before the JSON is parsed.
  const struct {
    const char* name;
    std::string body;
    std::string message;  // empty: accepted
  } cases[] = {
      {"issuer with a final slash", with("issuer", "https://idp.example.test/"), ""},
      {"issuer in another spelling", with("issuer", "https://IDP.example.test"),
       prefix + "1: \"issuer\" field is not the provider's URL"},
      {"http key set", with("jwks_uri", "http://idp.example.test/keys"),
       prefix + "1: URL in \"jwks_uri\" field is not an https URL"},
      {"http authorization endpoint", with("authorization_endpoint", "http://idp.example.test/a"),
       prefix + "1: URL in \"authorization_endpoint\" field is not an https URL"},
      {"http token endpoint", with("token_endpoint", "http://idp.example.test/t"),
       prefix + "1: URL in \"token_endpoint\" field is not an https URL"},
      {"another issuer", with("issuer", "https://other.example.test"),
       prefix + "1: \"issuer\" field is not the provider's URL"},
      {"issuer with a path", with("issuer", "https://idp.example.test/tenant"),
       prefix + "1: \"issuer\" field is not the provider's URL"},
      {"no issuer", with("issuer", Json::Value()),
       prefix + "2: JSON error: \"issuer\" field is required"},
      {"no key set URL", with("jwks_uri", Json::Value()),
       prefix + "2: JSON error: \"jwks_uri\" field is required"},
      {"key set URL not a URL", with("jwks_uri", "::"),
       prefix + "1: Failed to parse URL in \"jwks_uri\" field: "},
      {"not an object", "[]", prefix + "1: JSON parse error: input json is not an object"},
      {"over a mebibyte", std::string(IdpClient::kMaxBodyBytes + 1, ' '),
       prefix + "1: answer of 1048577 bytes is over the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::IdpWorld world;
    IdpClient client(&world.gctx, world.curly);
    world.provider.SetDiscoveryBody(c.body);
    const Outcome o = attempt([&] { client.LoadOpenIDConfiguration(ctx_, base()); });
    if (c.message.empty()) {
      EXPECT_EQ(o.kind, "ok") << o.what;
      // An accepted document leads on to the key set, so the two keys show that the whole load
      // went through.
      EXPECT_EQ(client.KeyCount(), 2u);
      continue;
    }
    EXPECT_EQ(o.kind, "ClientException");
    EXPECT_EQ(o.code, 1);
    // The outer code and reason are the same for each refusal; the inner code, 1 or 2, appears
    // only in the message.
    EXPECT_EQ(o.reason, 116);
    // Compared as a prefix because some messages go on with a parser's own wording, as in the row
    // whose URL is "::".
    EXPECT_EQ(o.message.substr(0, c.message.size()), c.message);
    EXPECT_FALSE(client.Configuration().has_value()) << "a refused document configures nothing";
    EXPECT_EQ(world.provider.Hits(kKeys), 0u) << "no key set fetched for a refused document";
  }
}

// An answer far over the bound is the provider's answer, refused by the
// transport before it is decoded: asked once, not five times, on discovery
// and on the key set alike.
TEST_F(IdpClientTest, AnAnswerFarOverTheBoundIsRefusedAtOnce) {
  // The transport limits the encoded text of an answer, not the decoded body. A body as long as
  // that text limit is therefore sure to exceed it once encoded.
  const size_t limit = Curly::MaxAnswerTextBytes(IdpClient::kMaxBodyBytes);
  const std::string huge(limit, 'x');  // its text is a third longer still
  const struct {
    const char* name;
    const char* path;
    std::string prefix;
  } cases[] = {
      {"discovery", kDiscovery, ""},
      {"key set", kKeys, "LoadOpenIDConfiguration: can't parse openid configuration: 5001: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::IdpWorld world;
    IdpClient client(&world.gctx, world.curly);
    world.provider.Script(c.path, {Step::Answer(200, huge)});
    const Outcome o = attempt([&] { client.LoadOpenIDConfiguration(ctx_, base()); });
    EXPECT_EQ(o.message.substr(0, c.prefix.size()), c.prefix) << o.message;
    // The text's actual size is left open here; only the limit is checked as a number.
    EXPECT_NE(o.message.find("answer text of "), std::string::npos) << o.message;
    EXPECT_NE(o.message.find(" bytes is over the limit of " + std::to_string(limit) + " bytes"),
              std::string::npos)
        << o.message;
    EXPECT_EQ(world.provider.Hits(c.path), 1u) << "not retried";
    // The refused request must not stay registered with the transport.
    EXPECT_EQ(world.curly.PendingRequests(), 0u);
  }
}

TEST_F(IdpClientTest, AnUnreadableKeySetKeepsTheNewConfigurationAndTheOldKeys) {
  load();
  ASSERT_EQ(client_.KeyCount(), 2u);
  // Set only so that the second load has a path to clear.
  client_.SetIDPSnapshotPath(kSnapshot);
  // Valid JSON of the wrong shape: the fetch itself succeeds and the failure comes from reading
  // the keys.
  world_.provider.SetKeySetBody("{\"keys\":7}");
  const Outcome o = attempt([&] { load(); });
  EXPECT_EQ(o.kind, "ClientException");
  // Each layer puts its name and the inner error's code in front, so the text reads from the
  // outermost call to the cause.
  EXPECT_EQ(o.message,
            "LoadOpenIDConfiguration: can't parse openid configuration: 1: getJSONWebKeys: can't "
            "extract JSON web keys: 1: LoadJWKSetFromJSON: can't extract JSON web keys: 'keys' "
            "field was not array");
  // The configuration is replaced before the keys are read, and the later throw does not undo
  // that. After such a failure a caller has to set the path again before using the snapshot calls.
  ASSERT_TRUE(client_.Configuration().has_value());
  EXPECT_EQ(client_.Configuration()->snapshot_path, "") << "every load clears the path";
  EXPECT_EQ(client_.KeyCount(), 2u);
}

TEST_F(IdpClientTest, AKeyRotationIsFollowedOnceAMinute) {
  load();
  ASSERT_EQ(world_.provider.Hits(kKeys), 1u);
  // A token of a known key: no fetch.
  client_.VerifyIDToken(ctx_, world_.provider.IdToken());
  EXPECT_EQ(world_.provider.Hits(kKeys), 1u);

  // The provider rotates to a key the client has not seen.
  const ProviderKey next = ProviderKey::Make("ec-2", "ES256");
  world_.provider.SetPublishedKeys({next});
  world_.provider.SetSigningKey(next);
  // The token names a key the client lacks, so verifying it fetches the set and then succeeds with
  // the new key. The clock has not been moved since the load, so the load's own fetch does not use
  // up the minute.
  const Json::Value claims = client_.VerifyIDToken(ctx_, world_.provider.IdToken());
  EXPECT_EQ(claims["iss"].asString(), "https://idp.example.test");
  EXPECT_EQ(world_.provider.Hits(kKeys), 2u);
  // The fetched set replaces the old one instead of being added to it: two keys become one.
  EXPECT_EQ(client_.KeyCount(), 1u);

  // Another unknown key within the minute: judged by the kept keys.
  const ProviderKey stray = ProviderKey::Make("ec-3", "ES256");
  world_.provider.SetSigningKey(stray);
  // Kept in a variable because the same token is verified again after the minute has passed.
  const std::string stray_token = world_.provider.IdToken();
  const Outcome refused = attempt([&] { client_.VerifyIDToken(ctx_, stray_token); });
  EXPECT_EQ(refused.kind, "ClientException");
  EXPECT_EQ(refused.message,
            "Failed to verify JWT signature: None of 1 JSON web key(s) in set matched signing, "
            "algorithm, and public key");
  EXPECT_EQ(world_.provider.Hits(kKeys), 2u);

  // A minute later the set is fetched once more, and a failed fetch keeps
  // the keys.
  world_.clock.Advance(world_.gctx.GetIdpSettings().key_set_refetch_interval_ns);
  world_.provider.Script(kKeys, std::vector<Step>(5, Step::Answer(503)));
  // The caller sees the signature error, not the 503: a failed refetch is swallowed and the token
  // is judged by the kept keys.
  EXPECT_EQ(attempt([&] { client_.VerifyIDToken(ctx_, stray_token); }).message, refused.message);
  // Two earlier fetches plus the five attempts of this one.
  EXPECT_EQ(world_.provider.Hits(kKeys), 7u);
  EXPECT_EQ(client_.KeyCount(), 1u);
  world_.provider.SetSigningKey(next);
  // The key is among the kept ones, so no fetch follows and the count stays at 7.
  EXPECT_NO_THROW(client_.VerifyIDToken(ctx_, world_.provider.IdToken()));
  EXPECT_EQ(world_.provider.Hits(kKeys), 7u);
}

// Shares the fixture but gives the threaded test a suite name of its own.
class IdpClientThreadsTest : public IdpClientTest {};

TEST_F(IdpClientThreadsTest, ThreadsMeetingARotationAtOnceFetchTheKeySetOnce) {
  load();
  const ProviderKey next = ProviderKey::Make("ec-4", "ES256");
  world_.provider.SetPublishedKeys({next});
  world_.provider.SetSigningKey(next);
  // Made once, before the threads start, so that they all meet the same unknown key.
  const std::string token = world_.provider.IdToken();
  std::vector<std::future<Outcome>> verifiers;
  for (int i = 0; i < 6; ++i) {
    verifiers.push_back(std::async(std::launch::async, [&] {
      // Each thread asks for a context of its own instead of sharing ctx_.
      return attempt([&] { client_.VerifyIDToken(test::IdpWorld::Worker(), token); });
    }));
  }
  for (auto& v : verifiers) EXPECT_EQ(v.get().kind, "ok");
  // One fetch by the load and one for the rotation; a fetch by each of the six threads would make
  // 7. The threads that did not fetch must still verify with the new key.
  EXPECT_EQ(world_.provider.Hits(kKeys), 2u);
}

TEST_F(IdpClientTest, TheAttestationTypeIsChecked) {
  load();
  const std::string id_token = world_.provider.IdToken();
  halcyxd::v1::IDPAttestation untyped;
  // An ID token signed with a known key passes the signature check, so the type is the one thing
  // wrong with it.
  untyped.set_jwt(id_token);
  const Outcome o = attempt([&] { client_.VerifyAttestation(ctx_, untyped); });
  EXPECT_EQ(o.kind, "ClientException");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.reason, 116);
  EXPECT_EQ(o.message,
            "VerifyAttestation: Unexpected \"typ\" field in JWT header. Type must be: "
            "\"idsnapshot+jwt\"");
  EXPECT_NO_THROW(client_.VerifyIDToken(ctx_, id_token)) << "ID tokens carry no type";
  halcyxd::v1::IDPAttestation typed;
  typed.set_jwt(world_.provider.Attestation(snapshotHex()));
  EXPECT_EQ(client_.VerifyAttestation(ctx_, typed)["identity_snapshot"].asString(), snapshotHex());
}

TEST_F(IdpClientTest, StateAndTokenChecksComeBeforeAnyRequest) {
  // Each call gets a client that has loaded nothing and does whatever setup its case needs. An
  // empty access token is reported differently by the two operations: 30002 from an upload, 1/116
  // from a fetch.
  const struct {
    const char* name;
    std::function<void(IdpClient&)> call;
    Expected expected;
  } cases[] = {
      {"path before configuration",
       [](IdpClient& c) { c.SetIDPSnapshotPath(kSnapshot); },
       {"ClientException", 1, 116, 0, "SetIDPSnapshotPath: config field is not set"}},
      {"upload before configuration",
       [&](IdpClient& c) { c.PutIdentitySnapshot(ctx_, kIdpAccessToken, snapshot(), true, true); },
       {"ClientException", 1, 116, 0, "getSnapshotURL: config field is not set"}},
      {"fetch before configuration",
       [&](IdpClient& c) { c.GetAttestation(ctx_, kIdpAccessToken, true, true); },
       {"ClientException", 1, 116, 0, "getSnapshotURL: config field is not set"}},
      {"upload without a path",
       [&](IdpClient& c) {
         c.LoadOpenIDConfiguration(ctx_, base());
         // The token is empty here too, yet the missing path is what gets reported, so the URL is
         // checked before the token.
         c.PutIdentitySnapshot(ctx_, "", snapshot(), true, true);
       },
       {"ClientException", 1, 116, 0, "getSnapshotURL: snapshot URL is not set"}},
      {"upload without a token",
       [&](IdpClient& c) {
         c.LoadOpenIDConfiguration(ctx_, base());
         c.SetIDPSnapshotPath(kSnapshot);
         c.PutIdentitySnapshot(ctx_, "", snapshot(), true, true);
       },
       {"ClientException", 30002, 0, 0, "putIdentitySnapshotBytes: IDP access token is empty"}},
      {"fetch without a token",
       [&](IdpClient& c) {
         c.LoadOpenIDConfiguration(ctx_, base());
         c.SetIDPSnapshotPath(kSnapshot);
         c.GetAttestation(ctx_, "", true, true);
       },
       {"ClientException", 1, 116, 0, "GetAttestation: IDP access token is empty"}},
      {"verify with no keys",
       [&](IdpClient& c) { c.VerifyIDToken(ctx_, world_.provider.IdToken()); },
       {"ClientException", 2, 53, 0,
        "Failed to verify JWT signature: None of 0 JSON web key(s) in set matched signing, "
        "algorithm, and public key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdpClient client(&world_.gctx, world_.curly);
    // The world is shared by the cases, so only the requests added by this one are counted.
    const size_t before = world_.provider.Requests().size();
    const Outcome o = attempt([&] { c.call(client); });
    EXPECT_EQ(o.kind, c.expected.kind) << o.what;
    EXPECT_EQ(o.code, c.expected.code);
    EXPECT_EQ(o.reason, c.expected.reason);
    EXPECT_EQ(o.message, c.expected.message);
    const size_t sent = world_.provider.Requests().size() - before;
    // A load sends two requests, for discovery and the key set; a third would have come from the
    // call that should be refused.
    EXPECT_LE(sent, 2u) << "only the load's own requests";
  }
}

TEST(IdpClientPrivacyTest, NoDeviceTokenOrNoProxyMeansNothingIsSent) {
  {
    test::IdpWorld world;
    // Without a device key no auth token can be made, and the load gives up before it sends.
    world.gctx.setDeviceKey(nullptr);
    IdpClient client(&world.gctx, world.curly);
    const Outcome o = attempt([&] {
      client.LoadOpenIDConfiguration(test::IdpWorld::Worker(), URL("https://idp.example.test"));
    });
    EXPECT_EQ(o.kind, "ClientException");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.reason, 116);
    EXPECT_EQ(o.message, "doPrivateCurlyRequest: cannot create device auth token");
    // Looked up at the web service rather than the provider, so a request that went elsewhere
    // would show as well.
    EXPECT_TRUE(world.web.Requests().empty());
  }
  {
    test::IdpWorld world("");
    IdpClient client(&world.gctx, world.curly);
    const Outcome o = attempt([&] {
      client.LoadOpenIDConfiguration(test::IdpWorld::Worker(), URL("https://idp.example.test"));
    });
    EXPECT_EQ(o.message, "doPrivateCurlyRequest: proxy address is not set in IdpManager");
    EXPECT_TRUE(world.web.Requests().empty());
  }
}

TEST(IdpClientPrivacyTest, TheFakeRefusesARequestOutsideTheProxy) {
  // The argument is the proxy address the client will use, here a different one from the kProxy
  // that the fake expects.
  test::IdpWorld world("other-proxy.example.test:8080");
  std::vector<std::string> violations;
  world.provider.SetViolationReporter([&](const std::string& v) { violations.push_back(v); });
  IdpClient client(&world.gctx, world.curly);
  const Outcome o = attempt([&] {
    client.LoadOpenIDConfiguration(test::IdpWorld::Worker(), URL("https://idp.example.test"));
  });
  EXPECT_EQ(o.kind, "HTTPResponseException");
  // The fake answers with 407, which is retried like other bad statuses. That makes five
  // violations, one for each attempt, and the key set is not reached.
  EXPECT_EQ(o.status, 407);
  ASSERT_EQ(violations.size(), 5u);
  EXPECT_EQ(violations[0], "GET /.well-known/openid-configuration: tunnel is not the proxy");
}

TEST(IdpClientPrivacyTest, ACancelledLoadEndsWithTheCancellation) {
  test::IdpWorld world;
  IdpClient client(&world.gctx, world.curly);
  const auto ctx = test::IdpWorld::Worker();
  // Cancelled before the load starts, so no answer from the provider is needed to end it.
  ctx->Cancel();
  const Outcome o =
      attempt([&] { client.LoadOpenIDConfiguration(ctx, URL("https://idp.example.test")); });
  // The cancellation keeps its own type instead of being wrapped in a ClientException, so callers
  // can tell it from a failed load.
  EXPECT_EQ(o.kind, "ContextCanceledException");
  EXPECT_FALSE(client.Configuration().has_value());
}

}  // namespace
}  // namespace halcyx
