// The fake key server on its own: the forms it refuses, the tokens and
// signatures it checks, what it keeps and what it signs.
#include "support/core/fake_key_server.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "protocol/device_key_api/device_key_api.h"
#include "protocol/request_auth/device_key_auth.h"
#include "protocol/server_keys_api/server_keys_api.h"
#include "support/foundation/manual_clock.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace test {
namespace {

namespace ks = halcyxd::v1;
namespace ws = halcyx_web_service;

std::string Str(tarnik::ByteSpan b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string Arg(const google::protobuf::MessageLite& m) {
  return base64::encode_url(m.SerializeAsString());
}

class FakeKeyServerTest : public ::testing::Test {
 protected:
  FakeKeyServerTest() : server_(&clock_) {
    server_.SetViolationReporter([this](const std::string& text) { violations_.push_back(text); });
    server_.AddUser("u1", "token-1");
    server_.SetUnknownTokenCode(4242);
  }

  Reply Send(const std::string& method, const std::string& path,
             const std::optional<std::string>& payload = std::nullopt,
             const std::map<std::string, std::string>& headers = {}) {
    ws::HTTPRequest request;
    request.set_req_id("hx|test");
    request.set_method(method);
    request.set_url(server_.Address() + path);
    for (const auto& h : headers) (*request.mutable_request_headers())[h.first] = h.second;
    if (payload) request.set_payload(*payload);
    return server_.Backend()(request);
  }

  ManualClock clock_;
  FakeKeyServer server_;
  std::vector<std::string> violations_;
};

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
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Send(c.method, c.path, c.payload, c.headers);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(violations_.size(), ++expected);
  }
  EXPECT_TRUE(server_.Events().empty());

  // The good forms pass.
  EXPECT_EQ(Send("GET", "/keyserver/1.0/serverKeys?arg=" + arg + "&client_trace=t").status, 200u);
  EXPECT_EQ(Send("POST", "/keyserver/1.0/event?client_trace=t&retry=1", event_body).status, 200u);
  EXPECT_EQ(violations_.size(), expected);
  EXPECT_EQ(server_.Requests().size(), expected + 2);
}

TEST_F(FakeKeyServerTest, DeviceTokensHoldOnlyForTheirRequest) {
  const tarnik::signing::KeyPair key = tarnik::signing::generate_keypair();
  FakeKeyServer::DeviceRecord record;
  record.device_key = Str(key.public_key.bytes());
  server_.PutDevice("u1", "hw", record);

  ks::GetIDPAttestationRequest get;
  get.mutable_meeting_user_id()->set_value("mu");
  const std::string path = "/keyserver/1.2/attestation?arg=" + Arg(get) + "&client_trace=abc";
  const auto token_for = [&](const std::string& p, const std::string& uid) {
    request_auth::Request r{"GET", p, {}, &get};
    return *request_auth::MakeDeviceKeyAuthToken(r, request_auth::ArgumentHash::kWhenNotEmpty,
                                                 clock_.UTCnow(), uid, &key);
  };
  const std::string token = token_for(path, "u1");
  // Accepted: nothing is posted for that participant yet.
  EXPECT_EQ(Send("GET", path, std::nullopt, {{"x-halcyx-auth", token}}).status, 404u);
  EXPECT_TRUE(server_.Requests().back().auth_ok);
  EXPECT_EQ(server_.Requests().back().auth_user, "u1");

  struct Case {
    const char* name;
    std::string path;
    std::string token;
  };
  const std::string other_path = "/keyserver/1.2/attestation?arg=" + Arg(get) + "&client_trace=abd";
  const Case refused[] = {
      {"over another path", other_path, token},
      {"no token", path, ""},
      {"another user", path, token_for(path, "u2")},
      {"not base64", path, "!!"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers;
    if (!c.token.empty()) headers["x-halcyx-auth"] = c.token;
    const Reply reply = Send("GET", c.path, std::nullopt, headers);
    EXPECT_EQ(reply.status, 401u);
    EXPECT_NE(reply.body.find("\"code\":401"), std::string::npos);
  }

  // A token made too long before the fake's time, and one of a revoked key.
  clock_.Advance(SecondsToNanos(301));
  EXPECT_EQ(Send("GET", path, std::nullopt, {{"x-halcyx-auth", token}}).status, 401u);
  const std::string fresh = token_for(path, "u1");
  EXPECT_EQ(Send("GET", path, std::nullopt, {{"x-halcyx-auth", fresh}}).status, 404u);
  record.revoked = true;
  server_.PutDevice("u1", "hw", record);
  EXPECT_EQ(Send("GET", path, std::nullopt, {{"x-halcyx-auth", fresh}}).status, 401u);
  EXPECT_TRUE(violations_.empty());
}

TEST_F(FakeKeyServerTest, DevicePostsAndKeyWrappingKeys) {
  const tarnik::signing::KeyPair key = tarnik::signing::generate_keypair();
  const tarnik::signing::KeyPair other = tarnik::signing::generate_keypair();
  tarnik::encryption::symmetric::SecretKey kwk;
  for (size_t i = 0; i < kwk.kSize; ++i) kwk.mutable_data()[i] = static_cast<uint8_t>(i);
  const device_key_api::Device device{"u1", "hw"};
  const auto post = [&](const tarnik::signing::KeyPair& signer, const std::string& token) {
    auto request = device_key_api::MakeSignedPostDeviceKeyRequest(device, 5, signer, kwk, token,
                                                                  {true, false});
    ks::PostDeviceKeyRequest m = request.message();
    if (&signer == &other) *m.mutable_device_key()->mutable_value() = Str(key.public_key.bytes());
    return Send("POST", "/keyserver/1.0/deviceKey?client_trace=t", "arg=" + Arg(m));
  };
  const Reply bad = post(other, "token-1");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_NE(bad.body.find("\"code\":400"), std::string::npos);
  EXPECT_FALSE(server_.Device("u1", "hw"));
  const Reply unknown = post(key, "token-2");
  EXPECT_EQ(unknown.status, 401u);
  EXPECT_NE(unknown.body.find("\"code\":4242"), std::string::npos);

  EXPECT_EQ(post(key, "token-1").status, 200u);
  const auto stored = server_.Device("u1", "hw");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device_key, Str(key.public_key.bytes()));
  EXPECT_EQ(stored->kwk, Str(tarnik::ByteSpan(kwk.data(), kwk.kSize)));
  EXPECT_TRUE(stored->is_ephemeral);
  EXPECT_FALSE(stored->is_anonymous);

  const auto fetch = [&](const std::string& device_id) {
    return Send(
        "GET", "/keyserver/1.0/kwk?arg=" +
                   Arg(device_key_api::MakeGetKeyWrappingKeyRequest({"u1", device_id}, "token-1")) +
                   "&client_trace=t");
  };
  const Reply got = fetch("hw");
  ASSERT_EQ(got.status, 200u);
  const auto parsed = device_key_api::ParseKeyWrappingKey(got.body);
  EXPECT_EQ(Str(tarnik::ByteSpan(parsed.data(), parsed.kSize)),
            Str(tarnik::ByteSpan(kwk.data(), kwk.kSize)));
  const Reply none = fetch("hw-2");
  EXPECT_EQ(none.status, 404u);
  EXPECT_NE(none.body.find("\"code\":404"), std::string::npos);
  EXPECT_TRUE(violations_.empty());
}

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
  EXPECT_EQ(verified[0].key, server_.SigningKeys()[0].PublicKey());
  EXPECT_TRUE(verified[0].Covers(clock_.UTCnow()));
}

TEST_F(FakeKeyServerTest, ScriptsComeFirstThenNormalAnswersAndEventsKeepTheirOrder) {
  server_.Script(
      "event",
      {FakeKeyServer::Step::Error(503, 9, "later"), FakeKeyServer::Step::Raw(500, "<html/>"),
       FakeKeyServer::Step::TransportError("reset"), FakeKeyServer::Step::Drop()});
  const auto send = [&](bool lock) {
    ks::PostEventRequest event;
    event.mutable_access_token()->set_value("token-1");
    event.mutable_lock_meeting()->set_lock(lock);
    return Send("POST", "/keyserver/1.0/event?client_trace=t", "arg=" + Arg(event));
  };
  const Reply first = send(true);
  EXPECT_EQ(first.status, 503u);
  EXPECT_EQ(first.body, "{\"code\":9,\"message\":\"later\"}");
  EXPECT_EQ(send(true).body, "<html/>");
  EXPECT_EQ(send(true).kind, Reply::Kind::kError);
  EXPECT_EQ(send(true).kind, Reply::Kind::kDrop);
  EXPECT_EQ(send(true).status, 200u);
  EXPECT_EQ(send(false).status, 200u);
  const auto events = server_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].lock_meeting().lock());
  EXPECT_FALSE(events[1].lock_meeting().lock());
  EXPECT_EQ(server_.RequestsTo("event").size(), 6u);
}

}  // namespace
}  // namespace test
}  // namespace halcyx
