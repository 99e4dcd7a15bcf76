// The fake key server on its own: the forms it refuses, the tokens and
// signatures it checks, what it keeps and what it signs.
#include "support/core/fake_key_server.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "protocol/device_key_api/device_key_api.h"
#include "protocol/idp/attestation.h"
#include "protocol/idp/attestation_requests.h"
#include "protocol/local_records/identity_sharing_token.h"
#include "protocol/request_auth/device_key_auth.h"
#include "protocol/server_keys_api/server_keys_api.h"
#include "support/foundation/manual_clock.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace test {
namespace {

namespace ks = halcyxd::v1;
namespace ws = halcyx_web_service;

// Copies the bytes with an explicit length, so a key that contains a zero byte keeps its full
// size. The result compares directly with the string fields of the protobuf messages and device
// records below.
std::string Str(tarnik::ByteSpan b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The value for an "arg=" parameter: the serialised message in the URL form of base64. The tests
// put it into a path or body as it is, with no further escaping, and the fake refuses the same
// text once a pad is added.
std::string Arg(const google::protobuf::MessageLite& m) {
  return base64::encode_url(m.SerializeAsString());
}

// Each test gets a new fixture, so devices, scripts and recorded requests do not carry over
// between tests. The clock is declared before the server because the server is constructed with
// its address.
class FakeKeyServerTest : public ::testing::Test {
 protected:
  // One user with one access token is the starting state. The code set for unknown tokens differs
  // from the HTTP status on purpose: a test can tell 4242 in the body from the 401 in the status
  // line.
  FakeKeyServerTest() : server_(&clock_) {
    server_.SetViolationReporter([this](const std::string& text) { violations_.push_back(text); });
    server_.AddUser("u1", "token-1");
    server_.SetUnknownTokenCode(4242);
  }

  // Hands the request straight to the fake's backend function, with no network between. Path and
  // headers go in exactly as given, which lets a test send malformed forms as easily as good ones.
  Reply Send(const std::string& method, const std::string& path,
             const std::optional<std::string>& payload = std::nullopt,
             const std::map<std::string, std::string>& headers = {}) {
    ws::HTTPRequest request;
    request.set_req_id("hx|test");
    request.set_method(method);
    request.set_url(server_.Address() + path);
    for (const auto& h : headers) (*request.mutable_request_headers())[h.first] = h.second;
    // No payload and an empty payload are different requests, so the field is set only when the
    // caller gave one. The GET forms that pass leave it out.
    if (payload) request.set_payload(*payload);
    return server_.Backend()(request);
  }

  ManualClock clock_;
  FakeKeyServer server_;
  std::vector<std::string> violations_;
};

// Each case departs from a form the server takes, and each must give one 400 and one violation
// report. The event carries a known access token, so a refused event post cannot be put down to
// its token.
TEST_F(FakeKeyServerTest, FormViolationsAreReportedAndRefused) {
  ks::ServerKeysRequest keys;
  keys.set_flag_2(true);
  const std::string arg = Arg(keys);  // "EAE"
  ks::PostEventRequest event;
  event.mutable_access_token()->set_value("token-1");
  const std::string event_body = "arg=" + Arg(event);
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> payload;
    std::map<std::string, std::string> headers;
  };
  // The last case has a well-formed query whose argument does not parse as the message the
  // endpoint expects. The padded case is the same argument as the good form, "EAE", with one "="
  // added.
  const Case cases[] = {
      {"wrong method", "POST", "/keyserver/1.0/serverKeys?client_trace=t", "arg=" + arg, {}},
      {"wrong version",
       "GET",
       "/keyserver/1.2/serverKeys?arg=" + arg + "&client_trace=t",
       std::nullopt,
       {}},
      {"unknown name",
       "GET",
       "/keyserver/1.0/keys?arg=" + arg + "&client_trace=t",
       std::nullopt,
       {}},
      {"another prefix", "GET", "/v1/serverKeys?arg=" + arg + "&client_trace=t", std::nullopt, {}},
      {"POST with the argument in the query",
       "POST",
       "/keyserver/1.0/event?arg=" + Arg(event) + "&client_trace=t",
       event_body,
       {}},
      {"GET with a body",
       "GET",
       "/keyserver/1.0/serverKeys?arg=" + arg + "&client_trace=t",
       std::string("arg=" + arg),
       {}},
      {"padded argument",
       "GET",
       "/keyserver/1.0/serverKeys?arg=EAE=&client_trace=t",
       std::nullopt,
       {}},
      {"no trace", "GET", "/keyserver/1.0/serverKeys?arg=" + arg, std::nullopt, {}},
      {"trace before the argument",
       "GET",
       "/keyserver/1.0/serverKeys?client_trace=t&arg=" + arg,
       std::nullopt,
       {}},
      {"retry twice",
       "POST",
       "/keyserver/1.0/event?client_trace=t&retry=1&retry=1",
       event_body,
       {}},
      {"a content type",
       "POST",
       "/keyserver/1.0/event?client_trace=t",
       event_body,
       {{"content-type", "application/x-www-form-urlencoded"}}},
      {"a token on 1.0",
       "POST",
       "/keyserver/1.0/event?client_trace=t",
       event_body,
       {{"x-halcyx-auth", "AAAA"}}},
      {"an argument of another type",
       "GET",
       "/keyserver/1.0/serverKeys?arg=_w&client_trace=t",
       std::nullopt,
       {}},
  };
  // The running total of reports. The list is not cleared between cases, so comparing with the
  // incremented total proves that each request added exactly one report, neither none nor two.
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Send(c.method, c.path, c.payload, c.headers);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(violations_.size(), ++expected);
  }
  // Several refused cases carry a complete event in their body, for example the one with retry
  // given twice. None of them may reach the event list: the form is settled before the content
  // takes effect.
  EXPECT_TRUE(server_.Events().empty());

  // The good forms pass.
  EXPECT_EQ(Send("GET", "/keyserver/1.0/serverKeys?arg=" + arg + "&client_trace=t").status, 200u);
  // One retry parameter after the trace is accepted; the case above with two of them was not.
  EXPECT_EQ(Send("POST", "/keyserver/1.0/event?client_trace=t&retry=1", event_body).status, 200u);
  EXPECT_EQ(violations_.size(), expected);
  // Refused requests are kept in the request log along with the accepted ones: 13 cases and the 2
  // good forms make 15 entries.
  EXPECT_EQ(server_.Requests().size(), expected + 2);
}

// Uses the status to see how far a request got. Nothing is ever posted here, so 404 means the
// device token was accepted and the lookup found nothing, while 401 means the token itself was
// refused.
TEST_F(FakeKeyServerTest, DeviceTokensHoldOnlyForTheirRequest) {
  const tarnik::signing::KeyPair key = tarnik::signing::generate_keypair();
  FakeKeyServer::DeviceRecord record;
  record.device_key = Str(key.public_key.bytes());
  // Files the device directly, without a signed post. The server needs this public key to check
  // the tokens made below.
  server_.PutDevice("u1", "hw", record);

  ks::GetIDPAttestationRequest get;
  get.mutable_meeting_user_id()->set_value("mu");
  const std::string path = "/keyserver/1.2/attestation?arg=" + Arg(get) + "&client_trace=abc";
  // Makes a token for a given path and user, signed by the one key of this test and stamped with
  // the fake clock's time. The message is the same each time, so a case varies only the path, the
  // user or the moment of signing.
  const auto token_for = [&](const std::string& p, const std::string& uid) {
    request_auth::Request r{"GET", p, {}, &get};
    return *request_auth::MakeDeviceKeyAuthToken(r, request_auth::ArgumentHash::kWhenNotEmpty,
                                                 clock_.UTCnow(), uid, &key);
  };
  const std::string token = token_for(path, "u1");
  // Accepted: nothing is posted for that participant yet.
  EXPECT_EQ(Send("GET", path, std::nullopt, {{"x-halcyx-auth", token}}).status, 404u);
  // The log entry also keeps the outcome of the token check and the user it was made for, which
  // the 404 alone would not show.
  EXPECT_TRUE(server_.Requests().back().auth_ok);
  EXPECT_EQ(server_.Requests().back().auth_user, "u1");

  struct Case {
    const char* name;
    std::string path;
    std::string token;
  };
  // Differs from the signed path in the last letter of the trace alone, abc against abd. Its
  // refusal shows that the token covers the query string too, not just the endpoint and its
  // argument.
  const std::string other_path = "/keyserver/1.2/attestation?arg=" + Arg(get) + "&client_trace=abd";
  // The token for u2 is signed with u1's key, and u2 has no device on this server. The token that
  // is not base64 must lead to an ordinary 401, not to a violation report.
  const Case refused[] = {
      {"over another path", other_path, token},
      {"no token", path, ""},
      {"another user", path, token_for(path, "u2")},
      {"not base64", path, "!!"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers;
    // An empty token in the table stands for a request without the header, not for a header with
    // an empty value.
    if (!c.token.empty()) headers["x-halcyx-auth"] = c.token;
    const Reply reply = Send("GET", c.path, std::nullopt, headers);
    EXPECT_EQ(reply.status, 401u);
    EXPECT_NE(reply.body.find("\"code\":401"), std::string::npos);
  }

  // A token made too long before the fake's time, and one of a revoked key.
  clock_.Advance(SecondsToNanos(301));
  // The token was made at the clock's start and is now 301 seconds old. Path, user and key are
  // unchanged since it was accepted, so its age is what turns the 404 into a 401.
  EXPECT_EQ(Send("GET", path, std::nullopt, {{"x-halcyx-auth", token}}).status, 401u);
  const std::string fresh = token_for(path, "u1");
  EXPECT_EQ(Send("GET", path, std::nullopt, {{"x-halcyx-auth", fresh}}).status, 404u);
  // Putting the device again under the same user and device id replaces the record. The token just
  // accepted is sent once more without moving the clock, so the refusal comes from the revocation
  // and not from age.
  record.revoked = true;
  server_.PutDevice("u1", "hw", record);
  EXPECT_EQ(Send("GET", path, std::nullopt, {{"x-halcyx-auth", fresh}}).status, 401u);
  EXPECT_TRUE(violations_.empty());
}

// Follows one device through a refused signature, a refused access token and an accepted post,
// then reads the stored record and its key wrapping key back. The refusals come first, while the
// absence of a record can still be checked.
TEST_F(FakeKeyServerTest, DevicePostsAndKeyWrappingKeys) {
  const tarnik::signing::KeyPair key = tarnik::signing::generate_keypair();
  const tarnik::signing::KeyPair other = tarnik::signing::generate_keypair();
  tarnik::encryption::symmetric::SecretKey kwk;
  // Fills the key with 0, 1, 2 and so on, so that a cut or reordered key would not compare equal
  // later on.
  for (size_t i = 0; i < kwk.kSize; ++i) kwk.mutable_data()[i] = static_cast<uint8_t>(i);
  const device_key_api::Device device{"u1", "hw"};
  const auto post = [&](const tarnik::signing::KeyPair& signer, const std::string& token) {
    auto request = device_key_api::MakeSignedPostDeviceKeyRequest(device, 5, signer, kwk, token,
                                                                  {true, false});
    ks::PostDeviceKeyRequest m = request.message();
    // Swaps in the other public key after signing, so the signature no longer belongs to the
    // device key in the message. The comparison is by address, which works because the signer is
    // passed by reference; a copy would skip the swap.
    if (&signer == &other) *m.mutable_device_key()->mutable_value() = Str(key.public_key.bytes());
    return Send("POST", "/keyserver/1.0/deviceKey?client_trace=t", "arg=" + Arg(m));
  };
  // The access token is a known one here, so the 400 is due to the signature. The refused post
  // must leave no device behind.
  const Reply bad = post(other, "token-1");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_NE(bad.body.find("\"code\":400"), std::string::npos);
  EXPECT_FALSE(server_.Device("u1", "hw"));
  // Now the signature is right and the access token is not. The status is 401, but the body
  // carries the 4242 set in the fixture.
  const Reply unknown = post(key, "token-2");
  EXPECT_EQ(unknown.status, 401u);
  EXPECT_NE(unknown.body.find("\"code\":4242"), std::string::npos);

  EXPECT_EQ(post(key, "token-1").status, 200u);
  const auto stored = server_.Device("u1", "hw");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device_key, Str(key.public_key.bytes()));
  EXPECT_EQ(stored->kwk, Str(tarnik::ByteSpan(kwk.data(), kwk.kSize)));
  // These two flags are the pair {true, false} given to the request in the lambda above, in that
  // order.
  EXPECT_TRUE(stored->is_ephemeral);
  EXPECT_FALSE(stored->is_anonymous);
  // The user's devices, and no one else's.
  server_.PutDevice("u0", "hw", FakeKeyServer::DeviceRecord{"other key", "", false, false, false});
  // Together with u0 this surrounds u1 in sorted order, and "u10" also begins with "u1". A lookup
  // by prefix, or a range one step too wide, would return more than the one device expected.
  server_.PutDevice("u10", "hw", FakeKeyServer::DeviceRecord{"other key", "", false, false, false});
  const auto devices = server_.DevicesOf("u1");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_key, stored->device_key);
  EXPECT_TRUE(server_.DevicesOf("u2").empty());

  // This endpoint takes the access token inside the argument, so no device token header is sent.
  const auto fetch = [&](const std::string& device_id) {
    return Send(
        "GET", "/keyserver/1.0/kwk?arg=" +
                   Arg(device_key_api::MakeGetKeyWrappingKeyRequest({"u1", device_id}, "token-1")) +
                   "&client_trace=t");
  };
  const Reply got = fetch("hw");
  ASSERT_EQ(got.status, 200u);
  const auto parsed = device_key_api::ParseKeyWrappingKey(got.body);
  // The key must come back byte for byte as posted, after its way through storage and the response
  // format.
  EXPECT_EQ(Str(tarnik::ByteSpan(parsed.data(), parsed.kSize)),
            Str(tarnik::ByteSpan(kwk.data(), kwk.kSize)));
  const Reply none = fetch("hw-2");
  EXPECT_EQ(none.status, 404u);
  EXPECT_NE(none.body.find("\"code\":404"), std::string::npos);
  EXPECT_TRUE(violations_.empty());
}

// Takes the answer through the same parsing and verifying functions of the protocol library that
// its callers use, with the test root certificate and leaf host name as the trusted chain.
TEST_F(FakeKeyServerTest, ServerKeysVerifyAgainstTheTestPki) {
  ks::ServerKeysRequest request;
  request.set_flag_2(true);
  const Reply reply =
      Send("GET", "/keyserver/1.0/serverKeys?arg=" + Arg(request) + "&client_trace=t");
  ASSERT_EQ(reply.status, 200u);
  const ks::ServerKeysResponse answer = server_keys_api::ParseServerKeysResponse(reply.body);
  const auto verified = server_keys_api::VerifyReplyKeys(
      answer.keys(), nullptr, answer.x509_certificate_chains(),
      server_keys::ChainTrust{TestPki::Shared().RootPem(), {TestPki::kLeafHost}});
  ASSERT_EQ(verified.size(), 1u);
  // Ties the verified key to the one the server holds for signing. The check after it uses the
  // fake clock, so the key's period has to fit the fixture's time and not the time of the machine.
  EXPECT_EQ(verified[0].key, server_.SigningKeys()[0].PublicKey());
  EXPECT_TRUE(verified[0].Covers(clock_.UTCnow()));
}

// Scripted steps are used up one per request to the named endpoint. Once the four are gone, the
// same request gets the normal answer.
TEST_F(FakeKeyServerTest, ScriptsComeFirstThenNormalAnswersAndEventsKeepTheirOrder) {
  server_.Script(
      "event",
      {FakeKeyServer::Step::Error(503, 9, "later"), FakeKeyServer::Step::Raw(500, "<html/>"),
       FakeKeyServer::Step::TransportError("reset"), FakeKeyServer::Step::Drop()});
  // The lock flag marks each event, which makes the order of the stored events visible at the end.
  const auto send = [&](bool lock) {
    ks::PostEventRequest event;
    event.mutable_access_token()->set_value("token-1");
    event.mutable_lock_meeting()->set_lock(lock);
    return Send("POST", "/keyserver/1.0/event?client_trace=t", "arg=" + Arg(event));
  };
  // An Error step takes status, code and message apart: status 503, and a JSON body with code 9. A
  // Raw step sends its body unchanged, even when it is not JSON, and the last two steps show in
  // the kind of the reply.
  const Reply first = send(true);
  EXPECT_EQ(first.status, 503u);
  EXPECT_EQ(first.body, "{\"code\":9,\"message\":\"later\"}");
  EXPECT_EQ(send(true).body, "<html/>");
  EXPECT_EQ(send(true).kind, Reply::Kind::kError);
  EXPECT_EQ(send(true).kind, Reply::Kind::kDrop);
  EXPECT_EQ(send(true).status, 200u);
  EXPECT_EQ(send(false).status, 200u);
  const auto events = server_.Events();
  // The four scripted requests also carried events, yet only the two normally answered ones are
  // stored: lock true, then lock false.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].lock_meeting().lock());
  EXPECT_FALSE(events[1].lock_meeting().lock());
  // The request log counts scripted answers as well: 4 scripted and 2 normal requests.
  EXPECT_EQ(server_.RequestsTo("event").size(), 6u);
}

// --- attestations -------------------------------------------------------------------

// The attestation endpoints need a device token; u1 and u2 each have a
// device whose key also signs their envelopes.
class FakeKeyServerAttestationTest : public FakeKeyServerTest {
 protected:
  // The base constructor has already added u1. Both keys are generated in the initialiser list
  // because the body files their public halves with the server.
  FakeKeyServerAttestationTest()
      : key1_(tarnik::signing::generate_keypair()), key2_(tarnik::signing::generate_keypair()) {
    server_.AddUser("u2", "token-2");
    PutDevice("u1", key1_);
    PutDevice("u2", key2_);
  }

  // The device id is fixed, so a user has one device here and a second call for the same user
  // would replace its key.
  void PutDevice(const std::string& uid, const tarnik::signing::KeyPair& key) {
    FakeKeyServer::DeviceRecord record;
    record.device_key = Str(key.public_key.bytes());
    server_.PutDevice(uid, "hw", record);
  }

  // Envelope is a serialised signed attestation by `key` of a token with
  // `claims` (a JSON object text) as its payload.
  static std::string Envelope(const tarnik::signing::KeyPair& key, const std::string& claims) {
    // Builds header, claims and a third part joined by dots. The third part is the same text for
    // each token and is not computed from the claims; the signature that depends on the key is the
    // device's, added around the whole by the call below.
    ks::IDPAttestation attestation;
    attestation.set_jwt(base64::encode_url("{\"alg\":\"RS256\"}") + "." +
                        base64::encode_url(claims) + ".c2ln");
    return idp::WrapSignedAttestation(idp::MakeSignedAttestation(key, attestation, "corp.example"))
        .attestation_bytes();
  }

  // Sends a message with a device token made for exactly this request. A GET carries the message
  // in its path and a POST in its body, and the token is built from the same path and message, so
  // a change to either must come before this call.
  Reply Authed(const std::string& uid, const tarnik::signing::KeyPair& key,
               const std::string& method, const google::protobuf::MessageLite& m) {
    const bool get = method == "GET";
    const std::string path = get ? "/keyserver/1.2/attestation?arg=" + Arg(m) + "&client_trace=t"
                                 : "/keyserver/1.2/attestation?client_trace=t";
    request_auth::Request r{method, path, {}, &m};
    const std::string token = *request_auth::MakeDeviceKeyAuthToken(
        r, request_auth::ArgumentHash::kWhenNotEmpty, clock_.UTCnow(), uid, &key);
    const Reply reply =
        Send(method, path, get ? std::nullopt : std::optional<std::string>("arg=" + Arg(m)),
             {{"x-halcyx-auth", token}});
    if (reply.status != 200) {
      for (const char* secret : {"token-", "isk-", "@corp.example"}) {
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << "an error names a secret";
      }
    }
    return reply;
  }

  // Posts as u1 or u2. For any other user it would sign with the second key, which belongs to u2.
  // An expiry of 0 with an empty envelope asks the server to reuse what it kept.
  Reply Post(const std::string& uid, const std::string& access_token, const std::string& mu,
             const std::string& isk, int64_t expiry, bool show_email, bool show_name,
             const std::string& envelope) {
    const ks::PostIDPAttestationRequest m = idp::MakePostIDPAttestationRequest(
        MeetingUserID(std::vector<uint8_t>(mu.begin(), mu.end())), isk.empty() ? "x" : isk, expiry,
        show_email, show_name, access_token, envelope);
    ks::PostIDPAttestationRequest sent = m;
    // The message is built with a one-letter key and emptied afterwards. Authed signs the emptied
    // message, so the device token still holds and the server gets as far as refusing the key
    // itself, with 400 and not 401.
    if (isk.empty()) sent.mutable_isk()->clear_value();
    return Authed(uid, uid == "u1" ? key1_ : key2_, "POST", sent);
  }

  // Visibility is the one a participant publishes for its pair.
  static ks::IdentityVisibility Visibility(bool show_email, bool show_name) {
    // Email and name are the pair under which posts are kept. The other fields have the same value
    // for each caller, so two visibilities differ in that pair alone.
    ks::IdentityVisibility v;
    v.set_share_attestation(true);
    v.mutable_identifier()->set_show_email(show_email);
    v.mutable_identifier()->set_show_name(show_name);
    v.mutable_identifier()->set_attestation_flag_3(true);
    v.mutable_identifier()->set_attestation_flag_4(true);
    return v;
  }

  // User and key name the device whose post is wanted, not the one asking; the asker is chosen in
  // Authed. The sharing token is derived from the visibility and the key given here, so a later
  // change to the visibility leaves the token behind.
  static ks::GetIDPAttestationRequest Get(const std::string& uid,
                                          const tarnik::signing::KeyPair& key,
                                          const ks::IdentityVisibility& visibility,
                                          const std::string& isk, const std::string& mu) {
    const auto sharing = local_records::MakeIdentitySharingToken(
        visibility, tarnik::ByteSpan(reinterpret_cast<const uint8_t*>(isk.data()), isk.size()));
    return idp::MakeGetIDPAttestationRequest(
        UserID(uid), key.public_key, sharing,
        MeetingUserID(std::vector<uint8_t>(mu.begin(), mu.end())));
  }

  static ks::VakInfo Info(const std::string& email, const std::string& adn,
                          const std::string& idp_domain) {
    ks::VakInfo info;
    info.set_email(email);
    info.set_adn(adn);
    info.set_idp_domain(idp_domain);
    return info;
  }

  // SameInfo compares without printing: the e-mail addresses stay out of the
  // test output.
  static bool SameInfo(const ks::VakInfo& a, const ks::VakInfo& b) {
    return a.email() == b.email() && a.adn() == b.adn() && a.idp_domain() == b.idp_domain();
  }

  tarnik::signing::KeyPair key1_;
  tarnik::signing::KeyPair key2_;
};

// The cases run in order against one server and build on each other: a reuse succeeds only after
// an earlier case has posted under the same user and visibility pair. Moving or removing a case
// can change the result of those below it.
TEST_F(FakeKeyServerAttestationTest, PostsAnswerAccountsAndReuseWhatTheUserKeptPerVisibility) {
  const std::string e1 = Envelope(
      key1_, R"({"email":"alice@corp.example","iss":"https://idp.example.test/oauth2/v1"})");
  const std::string e2 = Envelope(key1_, R"({"email":"alice@corp.example","name":"A"})");
  const std::string bare = Envelope(key2_, R"({"sub":"x"})");
  const ks::VakInfo derived = Info("alice@corp.example", "corp.example", "idp.example.test");
  // Shares the e-mail and domain with the derived info and differs in the last field, so the
  // answer shows which source was used.
  const ks::VakInfo account = Info("alice@corp.example", "corp.example", "idp.corp.example");
  const ks::VakInfo other = Info("bob@else.example", "else.example", "idp.else.example");

  struct Case {
    const char* name;
    std::function<void()> before;
    std::string uid;
    std::string token;
    std::string mu;
    std::string isk;
    int64_t expiry;
    bool show_email;
    bool show_name;
    std::string envelope;
    uint64_t status;
    std::optional<ks::VakInfo> info;  // nullopt: no info in the answer
    // False for the unknown access token alone. Posts refused with 400 or 404 are still recorded,
    // with their status.
    bool recorded;
  };
  const auto none = [] {};
  // The info comes from the first source that applies: the no-info switch, then the override, then
  // the registered account, then the token's claims. The "no info" case runs with both the
  // override and the account still set, which is what shows the order.
  const std::vector<Case> cases = {
      {"reuse with nothing kept", none, "u1", "token-1", "m1", "isk-1", 0, true, false, "", 404,
       std::nullopt, true},
      {"new post, account read from the token", none, "u1", "token-1", "m1", "isk-1", 1000, true,
       false, e1, 200, derived, true},
      {"reuse of the kept pair", none, "u1", "token-1", "m2", "isk-2", 0, true, false, "", 200,
       derived, true},
      {"reuse of a pair with nothing kept", none, "u1", "token-1", "m2", "isk-2", 0, false, false,
       "", 404, std::nullopt, true},
      {"reuse by another user", none, "u2", "token-2", "m5", "isk-5", 0, true, false, "", 404,
       std::nullopt, true},
      {"unknown access token", none, "u1", "token-9", "m1", "isk-1", 1000, true, false, e1, 401,
       std::nullopt, false},
      {"empty identity sharing key", none, "u1", "token-1", "m1", "", 1000, true, false, e1, 400,
       std::nullopt, true},
      {"an expiry without an envelope", none, "u1", "token-1", "m1", "isk-1", 1000, true, false, "",
       400, std::nullopt, true},
      {"registered account", [&] { server_.SetAccount("u1", account); }, "u1", "token-1", "m3",
       "isk-3", 2000, false, true, e2, 200, account, true},
      {"override", [&] { server_.SetVakInfoAnswer("u1", other); }, "u1", "token-1", "m3", "isk-3",
       0, false, true, "", 200, other, true},
      {"no info", [&] { server_.AnswerNoInfo("u1", true); }, "u1", "token-1", "m3", "isk-3", 0,
       false, true, "", 200, std::nullopt, true},
      {"defaults again",
       [&] {
         // Lifts both settings of the cases before. The account registered earlier is still there,
         // so the answer returns to it and not to the claims of the kept token.
         server_.AnswerNoInfo("u1", false);
         server_.SetVakInfoAnswer("u1", std::nullopt);
       },
       "u1", "token-1", "m3", "isk-3", 0, false, true, "", 200, account, true},
      {"a token without the claims", none, "u2", "token-2", "m4", "isk-4", 1000, true, true, bare,
       200, Info("", "", ""), true},
  };
  // Points into the case list, which is const and outlives these pointers.
  std::vector<const Case*> recorded;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const Reply reply =
        Post(c.uid, c.token, c.mu, c.isk, c.expiry, c.show_email, c.show_name, c.envelope);
    EXPECT_EQ(reply.status, c.status);
    if (c.recorded) recorded.push_back(&c);
    if (reply.status != 200) {
      // A 401 here comes from the access token, since Authed supplies a good device token, and so
      // it carries the 4242 of the fixture. The other refusals repeat their status as the code.
      const int32_t code = c.status == 401 ? 4242 : static_cast<int32_t>(c.status);
      EXPECT_NE(reply.body.find("\"code\":" + std::to_string(code)), std::string::npos);
      continue;
    }
    ks::PostIDPAttestationResponse answer;
    ASSERT_TRUE(answer.ParseFromString(reply.body));
    // An info with empty fields is not the same as no info. The last case expects the first of
    // these: its token has neither e-mail nor issuer, yet the field is present.
    EXPECT_EQ(answer.has_info(), c.info.has_value());
    if (c.info) {
      EXPECT_TRUE(SameInfo(answer.info(), *c.info)) << "info of the answer";
    }
  }

  const auto posted = server_.PostedAttestations();
  // Stops the test on a mismatch, because the loop pairs the two lists by index. Of the 13 cases,
  // 12 are expected.
  ASSERT_EQ(posted.size(), recorded.size());
  for (size_t i = 0; i < posted.size(); ++i) {
    const Case& c = *recorded[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(posted[i].user, c.uid);
    EXPECT_EQ(posted[i].meeting_user_id, c.mu);
    EXPECT_EQ(posted[i].show_email, c.show_email);
    EXPECT_EQ(posted[i].show_name, c.show_name);
    EXPECT_EQ(posted[i].expiry, c.expiry);
    // Both conditions are needed: the case with expiry 1000 and no envelope is refused as a bad
    // post and does not count as a reuse.
    EXPECT_EQ(posted[i].reuse, c.expiry == 0 && c.envelope.empty());
    // Compares inside EXPECT_TRUE, so a failure does not print the envelope with the e-mail
    // address in it.
    EXPECT_TRUE(posted[i].envelope == c.envelope) << "the envelope as posted";
    EXPECT_EQ(posted[i].status, c.status);
  }
  EXPECT_TRUE(violations_.empty());
}

// Separates two refusals. A sharing token that does not fit the participant's key or the
// visibility gives 403; a fitting token for which no post matches the user, device key, pair or
// participant gives 404.
TEST_F(FakeKeyServerAttestationTest, FetchesNeedTheMeetingTokenAndThePostersDeviceAndVisibility) {
  const std::string e1 =
      Envelope(key1_, R"({"email":"alice@corp.example","iss":"https://idp.example.test:8443/x"})");
  // The issuer carries port 8443 here, and the domain is expected without it.
  const ks::VakInfo derived = Info("alice@corp.example", "corp.example", "idp.example.test");
  ASSERT_EQ(Post("u1", "token-1", "m1", "isk-1", 1000, true, false, e1).status, 200u);
  // A reuse files the kept envelope under the new meeting user identifier
  // and key.
  ASSERT_EQ(Post("u1", "token-1", "m2", "isk-2", 0, true, false, "").status, 200u);
  // The override is the post's answer alone.
  server_.SetVakInfoAnswer("u1", Info("bob@else.example", "else.example", "idp.else.example"));

  const ks::IdentityVisibility shown = Visibility(true, false);
  const ks::GetIDPAttestationRequest good = Get("u1", key1_, shown, "isk-1", "m1");
  struct Case {
    const char* name;
    ks::GetIDPAttestationRequest request;
    uint64_t status;
  };
  // Changes a copy of the good request after its sharing token was made, so the token stays as it
  // was unless the change touches it.
  const auto changed = [&](std::function<void(ks::GetIDPAttestationRequest*)> change) {
    ks::GetIDPAttestationRequest r = good;
    change(&r);
    return r;
  };
  // Two cases ask for the name as well. Changing the visibility alone breaks its token and gives
  // 403; signing the wider pair properly passes that check and gives 404, because u1 posted under
  // email without name.
  const std::vector<Case> cases = {
      {"the poster's own fetch", good, 200},
      {"through a reuse", Get("u1", key1_, shown, "isk-2", "m2"), 200},
      {"a token under another key", Get("u1", key1_, shown, "isk-2", "m1"), 403},
      {"a token of another kind", changed([](ks::GetIDPAttestationRequest* r) {
         r->mutable_meeting_token()->set_token_type(ks::SigchainToken::VAK);
       }),
       403},
      {"the token in upper case", changed([](ks::GetIDPAttestationRequest* r) {
         std::string t = r->meeting_token().token();
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF. The refusal shows that the token text is compared with regard to case.
         for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         r->mutable_meeting_token()->set_token(t);
       }),
       403},
      {"a visibility the token does not cover", changed([](ks::GetIDPAttestationRequest* r) {
         r->mutable_id_visibility()->mutable_identifier()->set_show_name(true);
       }),
       403},
      {"another visibility pair, truly signed",
       Get("u1", key1_, Visibility(true, true), "isk-1", "m1"), 404},
      {"another device key", Get("u1", key2_, shown, "isk-1", "m1"), 404},
      {"another user", Get("u2", key1_, shown, "isk-1", "m1"), 404},
      {"an unknown participant", Get("u1", key1_, shown, "isk-1", "m9"), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // u2 asks: any member of the meeting may fetch.
    const Reply reply = Authed("u2", key2_, "GET", c.request);
    EXPECT_EQ(reply.status, c.status);
    if (c.status != 200) {
      EXPECT_NE(reply.body.find("\"code\":" + std::to_string(c.status)), std::string::npos);
      continue;
    }
    ks::GetIDPAttestationResponse answer;
    ASSERT_TRUE(answer.ParseFromString(reply.body));
    EXPECT_TRUE(answer.signed_attestation().attestation_bytes() == e1) << "the posted envelope";
    ASSERT_TRUE(answer.has_info());
    // The override set above names another e-mail and domain. Getting the derived info here shows
    // that it does not reach a fetch.
    EXPECT_TRUE(SameInfo(answer.info(), derived)) << "info read from the token";
  }

  // A registered account is the fetch's answer too.
  const ks::VakInfo account = Info("alice@corp.example", "corp.example", "idp.corp.example");
  server_.SetAccount("u1", account);
  const Reply reply = Authed("u2", key2_, "GET", good);
  ASSERT_EQ(reply.status, 200u);
  ks::GetIDPAttestationResponse answer;
  ASSERT_TRUE(answer.ParseFromString(reply.body));
  EXPECT_TRUE(SameInfo(answer.info(), account)) << "info of the account";

  // An altered attestation: the fetch of m1 answers the envelope with the
  // first byte of the device signature flipped, m2 and the kept record stay
  // as posted, and turning it off answers the posted one again.
  const auto fetched = [&](const ks::GetIDPAttestationRequest& request) {
    // Returns the envelope bytes of a fetch that is meant to succeed. It uses EXPECT, since the
    // ASSERT macros return without a value and cannot stand in a lambda that returns one.
    const Reply got = Authed("u2", key2_, "GET", request);
    EXPECT_EQ(got.status, 200u);
    ks::GetIDPAttestationResponse out;
    EXPECT_TRUE(out.ParseFromString(got.body));
    return out.signed_attestation().attestation_bytes();
  };
  server_.AlterAttestation("m1", true);
  ks::SignedIDPAttestation posted;
  ASSERT_TRUE(posted.ParseFromString(e1));
  ks::SignedIDPAttestation altered;
  ASSERT_TRUE(altered.ParseFromString(fetched(good)));
  // Must hold before the first byte is read and the rest compared.
  ASSERT_EQ(altered.sig().value().size(), posted.sig().value().size());
  // Flipping the lowest bit turns 0x40 into 0x41, for example. The xor yields an int, so it is
  // cast back to char for the comparison.
  EXPECT_EQ(altered.sig().value()[0], static_cast<char>(posted.sig().value()[0] ^ 0x01));
  EXPECT_TRUE(altered.sig().value().substr(1) == posted.sig().value().substr(1));
  EXPECT_TRUE(altered.device_key().value() == posted.device_key().value());
  // Signature aside, the altered envelope must still carry the posted key and attestation, so a
  // reader that rejects it does so because of the signature.
  EXPECT_TRUE(altered.attestation().SerializeAsString() ==
              posted.attestation().SerializeAsString());
  EXPECT_TRUE(fetched(Get("u1", key1_, shown, "isk-2", "m2")) == e1) << "another meeting user";
  server_.AlterAttestation("m1", false);
  // The flip was made on the way out. Had it been written to the kept record, this fetch would
  // still differ from the posted envelope.
  EXPECT_TRUE(fetched(good) == e1) << "the posted envelope again";
  EXPECT_TRUE(violations_.empty());
}

}  // namespace
}  // namespace test
}  // namespace halcyx
