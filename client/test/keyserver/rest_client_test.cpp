// The key-server client against the fake key server: the bytes of every
// request, the attempt loop, the checks of the answers and the guards.
// Every suite runs the web service's responder thread.
#include "keyserver/rest_halcyxd_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "keyserver/key_server_world.h"
#include "protocol/device_key_records/device_key_records.h"
#include "protocol/idp/attestation.h"
#include "protocol/idp/attestation_requests.h"
#include "protocol/local_records/identity_sharing_token.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/phone_binding/phone_binding.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

namespace ks = halcyxd::v1;
using test::ArgOf;
using test::FakeKeyServer;
using test::KeyServerWorld;
using Step = FakeKeyServer::Step;

// Nanoseconds in a millisecond, for turning the recorded waits into the units of the expected
// lists.
constexpr int64_t kMs = 1'000'000;

// A signature of the right size with meaningless content, for calls whose expected outcome does
// not depend on its verifying.
tarnik::signing::DetachedSig SomeSig() {
  tarnik::signing::DetachedSig sig{};
  sig.fill(7);
  return sig;
}

// Outcome is how a call ended, in the terms the tests compare.
struct Outcome {
  std::string kind = "ok";  // "ok" or the exception's class
  int32_t code = 0;
  // Filled in two ways: the server's own code for an HTTP or sigchain error, the local reason
  // otherwise. An HTTP answer without a readable code gives -1.
  int32_t server_code = 0;
  // Stays 0 unless the exception is an HTTPResponseException, even when the server did answer with
  // an error status.
  uint64_t status = 0;
  std::string message;
  std::string what;
};

// kindOf names the most derived of the classes the tests tell apart.
std::string kindOf(const InternalError& e) {
  // The first match wins, so a derived class must stand above its base; that is why
  // ClientException comes last. A new class placed below its own base would be reported under the
  // base's name.
  const std::pair<const char*, bool> kinds[] = {
      {"HTTPResponseException", dynamic_cast<const HTTPResponseException*>(&e) != nullptr},
      {"SigchainServerError", dynamic_cast<const SigchainServerError*>(&e) != nullptr},
      {"VakExpiredException", dynamic_cast<const VakExpiredException*>(&e) != nullptr},
      {"InvalidClientVersionException",
       dynamic_cast<const InvalidClientVersionException*>(&e) != nullptr},
      {"KeyserverRateLimitExceeded",
       dynamic_cast<const KeyserverRateLimitExceeded*>(&e) != nullptr},
      {"CurlError", dynamic_cast<const CurlError*>(&e) != nullptr},
      {"ContextCanceledException", dynamic_cast<const ContextCanceledException*>(&e) != nullptr},
      {"AsyncValueTimeoutError", dynamic_cast<const AsyncValueTimeoutError*>(&e) != nullptr},
      {"ProtobufParseException", dynamic_cast<const ProtobufParseException*>(&e) != nullptr},
      {"ProtobufMissingFieldException",
       dynamic_cast<const ProtobufMissingFieldException*>(&e) != nullptr},
      {"ClientException", dynamic_cast<const ClientException*>(&e) != nullptr},
  };
  for (const auto& k : kinds) {
    if (k.second) return k.first;
  }
  return "InternalError";
}

// Attempt runs `call`; for a client or plain internal error, server_code
// holds the reason.
Outcome Attempt(const std::function<void()>& call) {
  // Starts as "ok" and is replaced only by the two handlers. An exception of another type passes
  // through, which fails a test body but would end the program if it left a plain thread.
  Outcome out;
  try {
    call();
  } catch (const InternalError& e) {
    // The values follow the order of the fields in Outcome. The reason goes into server_code
    // first, and the branches below overwrite it for the two classes that carry a server's code.
    out = Outcome{kindOf(e), e.code(), e.reason(), 0, e.message(), e.what()};
    if (const auto* http = dynamic_cast<const HTTPResponseException*>(&e)) {
      out.server_code = http->http_info()->server_code;
      out.status = static_cast<uint64_t>(http->http_info()->http_status);
    } else if (const auto* sigchain = dynamic_cast<const SigchainServerError*>(&e)) {
      out.server_code = sigchain->server_code();
    }
  } catch (const tarnik::CryptoException& e) {
    out = Outcome{"CryptoException", static_cast<int32_t>(e.code()), 0, 0, e.what(), e.what()};
  }
  return out;
}

// --- request forms -----------------------------------------------------------------

class RestRequestFormThreadsTest : public ::testing::Test {
 protected:
  RestRequestFormThreadsTest() {
    // The world has already registered the device with its public key. The record is copied,
    // extended and put back so that the key is kept while GetKeyWrappingKey gets something to
    // return; 32 bytes is the length the client accepts.
    FakeKeyServer::DeviceRecord record = *world_.server.Device(test::kUid, test::kHardwareId);
    record.kwk = std::string(32, '\x5a');
    world_.server.PutDevice(test::kUid, test::kHardwareId, record);
  }

  const DeviceKey& Key() const { return *key_; }

  // User, hardware id and signing key are those the fake server has on record, so a binding signed
  // with Key() matches the registered device.
  ks::MeetingBindingRequestDIZU BindingRequest() {
    meeting_binding::BindingParty party{
        test::kUid, test::kHardwareId, world_.gctx.GetDeviceKey().PublicSigningKey(),
        "m1",       "uuid-1",          "\x01\x02"};
    return meeting_binding::MakeBindingRequest(party);
  }

  KeyServerWorld world_;
  // Must follow world_, whose context it reads. Being a copy, it stays usable after a test takes
  // the device key out of the context.
  std::optional<DeviceKey> key_ = world_.gctx.GetDeviceKeyAllowNone();
};

// Runs one call per endpoint and inspects the single request each leaves at the fake server: its
// name, method, version, where the argument travels, and how the caller identifies itself.
TEST_F(RestRequestFormThreadsTest, EveryEndpointAsTheServerReadsIt) {
  const auto ctx = KeyServerWorld::Worker();
  RESTHalcyxdClient& c = *world_.client;
  const tarnik::signing::PublicKey pub = Key().PublicSigningKey();
  const tarnik::signing::PublicKey other = DeviceKey::KeyGen().PublicSigningKey();
  const std::string token = test::kAccessToken;

  struct Case {
    const char* endpoint;
    std::function<void()> call;
    const char* method;
    const char* version;
    bool device_token;
    // token_of reads the access token field of the argument, "<absent>"
    // when the field is not there.
    std::function<std::string(const FakeKeyServer::Received&)> token_of;
  };
  // The signature covers this time, so the same value must be passed to PostDeviceKey below.
  const int64_t post_time = 42;
  const auto post_sig = device_key_records::SignPostDeviceKey(
      Key().GetSigningKeyPair().GetKeyPair(), test::kUid, test::kHardwareId, post_time);
  const ks::MeetingBindingRequestDIZU binding = BindingRequest();
  const auto binding_sig =
      meeting_binding::SignBindingRequest(Key().GetSigningKeyPair().GetKeyPair(), binding);
  const ks::PhoneCallBindingRequestDIZU call = phone_binding::MakeBindingRequest(
      phone_binding::CallParty{pub, test::kUid, test::kHardwareId, "call-1"});
  const auto call_sig =
      phone_binding::SignBindingRequest(Key().GetSigningKeyPair().GetKeyPair(), call);
  MeetingParticipant me;
  me.u = MeetingUserID({0x0a, 0x0b});
  // The fetch that follows the post: the key server answers it only with the
  // poster's user and device and a meeting token under the posted key.
  ks::IDPAttestation attestation;
  attestation.set_jwt("h.p.s");
  // The attestation is signed with the device's own key and sent as serialized bytes, which the
  // post passes on as its last argument.
  const std::string envelope =
      idp::WrapSignedAttestation(idp::MakeSignedAttestation(Key().GetSigningKeyPair().GetKeyPair(),
                                                            attestation, "example.com"))
          .attestation_bytes();
  // The same bytes go into the post and into the sharing token of the fetch.
  const std::string isk = "isk-bytes";
  ks::IdentityVisibility visibility;
  visibility.mutable_identifier()->set_show_email(true);
  visibility.mutable_identifier()->set_show_name(false);
  const ks::GetIDPAttestationRequest get_attestation = idp::MakeGetIDPAttestationRequest(
      UserID(test::kUid), pub,
      local_records::MakeIdentitySharingToken(
          visibility, tarnik::ByteSpan(reinterpret_cast<const uint8_t*>(isk.data()), isk.size())),
      me.u);
  ks::PostEventRequest event;
  event.mutable_guest_retry_success()->mutable_uid()->set_value(test::kUid);
  // A value that must not arrive: the last case expects the client's own token in this field, so
  // the client has to overwrite what the caller set.
  event.mutable_access_token()->set_value("set by the caller");

  // The order counts. The closures run one after another in the loop below, and the fetch of the
  // attestation depends on the post just before it. They capture by reference, so everything they
  // use has to live until the loop ends.
  const std::vector<Case> cases = {
      {"revokeDeviceKey", [&] { c.RevokeDeviceKey(ctx, pub, other, SomeSig(), 7); }, "POST", "1.0",
       false,
       [](const FakeKeyServer::Received& r) {
         // Reading the token needs a function per case because the field differs between messages:
         // here it is accesstoken, elsewhere access_token, and the attestation carries it in
         // sigchain_token.
         const auto a = ArgOf<ks::RevokeDeviceKeyRequest>(r);
         return a.has_accesstoken() ? a.accesstoken().value() : "<absent>";
       }},
      {"deviceKey",
       [&] {
         // The temporary string that holds the key bytes lives until this whole call has returned,
         // so the pointer into it stays valid for the call.
         c.PostDeviceKey(ctx, pub, post_time, post_sig,
                         SecretKeySeedBase(
                             reinterpret_cast<const uint8_t*>(std::string(32, '\x11').data()), 32),
                         true, false);
       },
       "POST", "1.0", false,
       [](const FakeKeyServer::Received& r) {
         const auto a = ArgOf<ks::PostDeviceKeyRequest>(r);
         return a.has_access_token() ? a.access_token().value() : "<absent>";
       }},
      {"kwk", [&] { c.GetKeyWrappingKey(ctx); }, "GET", "1.0", false,
       [](const FakeKeyServer::Received& r) {
         const auto a = ArgOf<ks::GetKeyWrappingKeyRequest>(r);
         return a.has_access_token() ? a.access_token().value() : "<absent>";
       }},
      {"serverKeys", [&] { c.ServerKeys(ctx); }, "GET", "1.0", false,
       [](const FakeKeyServer::Received&) { return std::string("<absent>"); }},
      {"signKeyForMeeting", [&] { c.SignKeyForMeeting(ctx, binding, binding_sig, true); }, "POST",
       "1.0", false, [](const FakeKeyServer::Received&) { return std::string("<absent>"); }},
      {"signKeyForPhoneCall", [&] { c.SignKeyForPhoneCall(ctx, call, call_sig, false); }, "POST",
       "1.0", false, [](const FakeKeyServer::Received&) { return std::string("<absent>"); }},
      {"attestation", [&] { c.PostIDPAttestation(ctx, me, isk, 5, true, false, envelope); }, "POST",
       "1.2", true,
       [](const FakeKeyServer::Received& r) {
         const auto a = ArgOf<ks::PostIDPAttestationRequest>(r);
         return a.has_sigchain_token() ? a.sigchain_token().token() : "<absent>";
       }},
      {"attestation", [&] { c.GetAttestation(ctx, get_attestation); }, "GET", "1.2", true,
       [](const FakeKeyServer::Received&) { return std::string("<absent>"); }},
      {"event", [&] { c.PostEvent(ctx, event); }, "POST", "1.0", false,
       [](const FakeKeyServer::Received& r) {
         const auto a = ArgOf<ks::PostEventRequest>(r);
         return a.has_access_token() ? a.access_token().value() : "<absent>";
       }},
  };
  // Matched to the cases by index, so a case added or moved above needs the same change here.
  // "<absent>" means the field is not in the message, which differs from a field that is present
  // and empty.
  const std::vector<std::string> expected_tokens = {
      token, token, token, "<absent>", "<absent>", "<absent>", token, "<absent>", token};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(std::string(k.method) + " " + k.endpoint);
    // Requests accumulate over the cases, so each one is measured against the count before it.
    // Exactly one more also shows that the call succeeded without a retry.
    const size_t before = world_.server.Requests().size();
    const Outcome outcome = Attempt(k.call);
    EXPECT_EQ(outcome.kind, "ok") << outcome.what;
    const auto requests = world_.server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const FakeKeyServer::Received& r = requests.back();
    EXPECT_EQ(r.endpoint, k.endpoint);
    EXPECT_EQ(r.method, k.method);
    EXPECT_EQ(r.version, k.version);
    // A GET carries its argument in the query and a POST in the body; both flags are checked, so
    // an argument sent in both places would fail.
    EXPECT_EQ(r.arg_in_query, std::string(k.method) == "GET");
    EXPECT_EQ(r.arg_in_body, std::string(k.method) == "POST");
    EXPECT_FALSE(r.retry);
    EXPECT_EQ(r.client_trace, ctx->LogTrace());
    // Just the two attestation calls are signed by the device; the other endpoints must go out
    // without that header.
    EXPECT_EQ(r.has_auth, k.device_token);
    EXPECT_EQ(r.auth_ok, k.device_token);
    EXPECT_EQ(r.headers.size(), k.device_token ? 1u : 0u) << "no other header, no content type";
    EXPECT_EQ(k.token_of(r), expected_tokens[i]);
  }
  EXPECT_TRUE(world_.server.Violations().empty());
  EXPECT_EQ(world_.LeakFindings(), 0u);
}

// The fields whose presence the key server reads.
TEST_F(RestRequestFormThreadsTest, TokenFieldsAndReplacedEventToken) {
  const auto ctx = KeyServerWorld::Worker();
  RESTHalcyxdClient& c = *world_.client;
  const tarnik::signing::PublicKey pub = Key().PublicSigningKey();
  // The fake now answers a token it does not know with 77, a value the test can recognize. With
  // the client's token emptied and a single attempt allowed, each call below sends one request.
  world_.server.SetUnknownTokenCode(77);
  world_.client->UpdateAccessToken("");
  world_.client->SetMaxAttempts(1);
  const SecretKeySeedBase kwk(reinterpret_cast<const uint8_t*>(std::string(32, '\x11').data()), 32);

  EXPECT_EQ(Attempt([&] { c.PostDeviceKey(ctx, pub, 1, SomeSig(), kwk, false, true); }).server_code,
            77);
  const auto post = ArgOf<ks::PostDeviceKeyRequest>(world_.server.RequestsTo("deviceKey").back());
  // PostDeviceKey treats an empty token differently from the three other calls checked below,
  // which send the field present but empty.
  EXPECT_FALSE(post.has_access_token()) << "an empty token leaves field 8 out";
  // A false flag must still be sent as present, so that the server can tell it from a flag that
  // was never set.
  EXPECT_TRUE(post.has_is_ephemeral() && !post.is_ephemeral());
  EXPECT_TRUE(post.has_is_anonymous() && post.is_anonymous());
  EXPECT_EQ(post.kwk().value(), std::string(32, '\x11'));

  // How these calls end is of no interest, so the outcomes are dropped; the checks read the
  // requests that the fake recorded.
  Attempt([&] { c.RevokeDeviceKey(ctx, pub, pub, SomeSig(), 1); });
  Attempt([&] { c.GetKeyWrappingKey(ctx); });
  ks::PostEventRequest event;
  event.mutable_access_token()->set_value("the caller's");
  Attempt([&] { c.PostEvent(ctx, event); });
  const auto revoke =
      ArgOf<ks::RevokeDeviceKeyRequest>(world_.server.RequestsTo("revokeDeviceKey").back());
  const auto get = ArgOf<ks::GetKeyWrappingKeyRequest>(world_.server.RequestsTo("kwk").back());
  const auto sent = ArgOf<ks::PostEventRequest>(world_.server.RequestsTo("event").back());
  EXPECT_TRUE(revoke.has_accesstoken() && revoke.accesstoken().value().empty());
  EXPECT_TRUE(get.has_access_token() && get.access_token().value().empty());
  EXPECT_TRUE(sent.has_access_token() && sent.access_token().value().empty());
}

TEST_F(RestRequestFormThreadsTest, WithoutADeviceKeyAttestationsGoWithoutTheHeader) {
  const auto ctx = KeyServerWorld::Worker();
  world_.gctx.setDeviceKey(nullptr);
  // Whether the calls succeed does not matter here; a single attempt keeps the count at one
  // request for each.
  world_.client->SetMaxAttempts(1);
  MeetingParticipant me;
  Attempt([&] { world_.client->PostIDPAttestation(ctx, me, "isk", 0, false, false, ""); });
  Attempt([&] { world_.client->GetAttestation(ctx, ks::GetIDPAttestationRequest()); });
  const auto requests = world_.server.RequestsTo("attestation");
  ASSERT_EQ(requests.size(), 2u);
  // A missing device key does not stop the call: the request goes out, merely without the
  // authentication header.
  for (const auto& r : requests) EXPECT_FALSE(r.has_auth);

  // An empty identity sharing key is refused before anything is sent.
  const Outcome empty_isk =
      Attempt([&] { world_.client->PostIDPAttestation(ctx, me, "", 0, false, false, ""); });
  EXPECT_EQ(empty_isk.kind, "ClientException");
  EXPECT_EQ(empty_isk.message, "passed empty ISK");
  // Still the two from above, so the refusal came before the transport.
  EXPECT_EQ(world_.server.RequestsTo("attestation").size(), 2u);
}

// From the second attempt on: "&retry=1", a fresh request id and a fresh
// token over the new path.
TEST_F(RestRequestFormThreadsTest, RetryForm) {
  const auto ctx = KeyServerWorld::Worker();
  MeetingParticipant me;
  // Two failures are scripted and the third attempt gets the fake's normal answer, which gives one
  // first request and two repeats to compare.
  world_.server.Script("attestation", {Step::Error(500, 1, "a"), Step::Error(500, 1, "b")});
  EXPECT_EQ(
      Attempt([&] { world_.client->PostIDPAttestation(ctx, me, "isk", 5, 0, 0, "envelope"); }).kind,
      "ok");
  const auto r = world_.server.RequestsTo("attestation");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[0].retry);
  EXPECT_TRUE(r[1].retry && r[2].retry);
  // The marker is added to the original path, not to the previous attempt's, so the third path
  // equals the second and does not carry it twice.
  EXPECT_EQ(r[1].path, r[0].path + "&retry=1");
  EXPECT_EQ(r[2].path, r[1].path);
  EXPECT_NE(r[0].req_id, r[1].req_id);
  EXPECT_NE(r[1].req_id, r[2].req_id);
  EXPECT_TRUE(r[0].auth_ok && r[1].auth_ok && r[2].auth_ok);
  // The token signs the path and the time, and both have changed. Sending the first token again
  // would not match the new path.
  EXPECT_NE(r[0].headers.at("x-halcyx-auth"), r[1].headers.at("x-halcyx-auth"));
  EXPECT_EQ(r[0].arg, r[1].arg);
}

// --- the attempt loop -----------------------------------------------------------------

class RestAttemptLoopThreadsTest : public ::testing::Test {
 protected:
  KeyServerWorld world_;
};

TEST_F(RestAttemptLoopThreadsTest, ScriptedSequences) {
  // The page holds 70 * 1024 = 71,680 characters of message, above the limit of 65,536 bytes. It
  // carries code 15 on purpose: if it were parsed, the call would end as VakExpiredException after
  // one request.
  const std::string big_page = "{\"code\":15,\"message\":\"" + std::string(70 * 1024, 'x') + "\"}";
  // Forty nested arrays inside an object, again with code 15, so that parsing it by mistake would
  // change the kind of exception and the number of requests.
  const std::string deep =
      "{\"code\":15,\"m\":" + std::string(40, '[') + std::string(40, ']') + "}";
  // Every byte has its continuation bit set, so the first number never ends and no protobuf
  // message can be read from it.
  const std::string garbled("\xff\xff\xff", 3);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int32_t attempts;  // the client's limit
    // The class follows the code in the body before the HTTP status: 15, 16, 18, 27 and 56 each
    // lead to an exception of their own and end the call at once. Other codes, and answers whose
    // code is no JSON integer, such as "15" or 15.0, stay an HTTPResponseException.
    std::string kind;
    int32_t code;
    // Compared only for the HTTP and sigchain kinds. For the others Outcome holds a local reason
    // here, which this table does not state.
    int32_t server_code;
    uint64_t status;
    // Server text is kept up to 256 characters, followed by the full length: a page of 2000
    // characters becomes its first 256 and " ... (2000 bytes)".
    std::string message;  // "" to skip
    size_t requests;
    // The back-off waits between attempts, starting at 100 ms and doubling.
    std::vector<int64_t> waits_ms;
  };
  // Five failing attempts have four waits between them, 100 + 200 + 400 + 800 = 1500 ms, and none
  // after the last. A code with its own exception at attempt 3 therefore shows two waits. The 404
  // is the exception: it is not repeated, yet one wait of 100 ms is recorded. Statuses below 400
  // count as success, so an empty 399 fails on its missing keys and not on its status. With a
  // limit of 0 the loop body never runs.
  const std::vector<Case> cases = {
      {"404 ends after one wait",
       {Step::Error(404, 7, "no such")},
       5,
       "HTTPResponseException",
       5001,
       7,
       404,
       "http bad response code: 404 | {\"code\":7,\"message\":\"no such\"}",
       1,
       {100}},
      {"five 500s without a code",
       std::vector<Step>(5, Step::Raw(500, "{\"message\":\"busy\"}")),
       5,
       "HTTPResponseException",
       5001,
       -1,
       500,
       "http bad response code: 500 | {\"message\":\"busy\"}",
       5,
       {100, 200, 400, 800}},
      {"code 15 at attempt 3",
       {Step::Error(500, 1, "a"), Step::Error(502, 3, "b"), Step::Error(401, 15, "expired")},
       5,
       "VakExpiredException",
       15,
       0,
       0,
       "vak expired. server error: expired",
       3,
       {100, 200}},
      {"code as a string is no code",
       std::vector<Step>(5, Step::Raw(500, "{\"code\":\"15\",\"message\":\"x\"}")),
       5,
       "HTTPResponseException",
       5001,
       -1,
       500,
       "",
       5,
       {100, 200, 400, 800}},
      {"code 15.0 is no integer",
       std::vector<Step>(2, Step::Raw(500, "{\"code\":15.0,\"message\":\"x\"}")),
       2,
       "HTTPResponseException",
       5001,
       -1,
       500,
       "",
       2,
       {100}},
      {"503 that is no JSON",
       std::vector<Step>(5, Step::Raw(503, "<html>down</html>")),
       5,
       "HTTPResponseException",
       5001,
       -1,
       503,
       "http bad response code: 503 | <html>down</html>",
       5,
       {100, 200, 400, 800}},
      {"error page over 64 KiB is not parsed",
       std::vector<Step>(2, Step::Raw(500, big_page)),
       2,
       "HTTPResponseException",
       5001,
       -1,
       500,
       "",
       2,
       {100}},
      {"a long error page is cut in the text",
       std::vector<Step>(2, Step::Raw(500, std::string(2000, 'p'))),
       2,
       "HTTPResponseException",
       5001,
       -1,
       500,
       "http bad response code: 500 | " + std::string(256, 'p') + " ... (2000 bytes)",
       2,
       {100}},
      {"a long message of a final code is cut too",
       {Step::Error(401, 15, std::string(1000, 'm'))},
       5,
       "VakExpiredException",
       15,
       0,
       0,
       "vak expired. server error: " + std::string(256, 'm') + " ... (1000 bytes)",
       1,
       {}},
      {"nesting past the limit is not parsed",
       std::vector<Step>(2, Step::Raw(500, deep)),
       2,
       "HTTPResponseException",
       5001,
       -1,
       500,
       "",
       2,
       {100}},
      {"399 is a success",
       {Step::Raw(399, "")},
       5,
       "ProtobufMissingFieldException",
       6002,
       0,
       0,
       "keys is empty",
       1,
       {}},
      {"a garbled success",
       {Step::Raw(200, garbled)},
       5,
       "ProtobufParseException",
       6001,
       0,
       0,
       "parsing message error: halcyxd.v1.ServerKeysResponse",
       1,
       {}},
      {"five transport errors",
       std::vector<Step>(5, Step::TransportError("down")),
       5,
       "CurlError",
       5001,
       0,
       0,
       "curl error: down",
       5,
       {100, 200, 400, 800}},
      {"transport error, error answer, success",
       {Step::TransportError("down"), Step::Error(500, 2, "x")},
       5,
       "ok",
       0,
       0,
       0,
       "",
       3,
       {100, 200}},
      {"code 27",
       {Step::Error(409, 27, "stale")},
       5,
       "SigchainServerError",
       2,
       27,
       0,
       "stale",
       1,
       {}},
      {"code 18",
       {Step::Error(409, 18, "bad link")},
       5,
       "SigchainServerError",
       1,
       18,
       0,
       "bad link",
       1,
       {}},
      {"code 16",
       {Step::Error(400, 16, "old")},
       5,
       "InvalidClientVersionException",
       1,
       0,
       0,
       "Client version invalid, please upgrade to the latest to continue (old)",
       1,
       {}},
      {"code 56",
       {Step::Error(429, 56, "slow down")},
       5,
       "KeyserverRateLimitExceeded",
       8005,
       0,
       0,
       "server error: slow down",
       1,
       {}},
      {"limit 0 sends nothing",
       {},
       0,
       "ClientException",
       2,
       0,
       0,
       "doCurl: RESTHalcyxdClient::doCurl escaped loop",
       0,
       {}},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so that the recorded requests, waits and log lines belong to this
    // case alone.
    KeyServerWorld world;
    world.client->SetMaxAttempts(c.attempts);
    world.server.Script("serverKeys", c.steps);
    const Outcome o = Attempt([&] { world.client->ServerKeys(KeyServerWorld::Worker()); });
    EXPECT_EQ(o.kind, c.kind) << o.what;
    EXPECT_EQ(o.code, c.code);
    if (c.kind == "HTTPResponseException" || c.kind == "SigchainServerError") {
      EXPECT_EQ(o.server_code, c.server_code);
    }
    EXPECT_EQ(o.status, c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(o.message, c.message);
    }
    const auto requests = world.server.Requests();
    EXPECT_EQ(requests.size(), c.requests);
    // The first request must not be marked as a retry and each later one must be.
    for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].retry, i > 0);
    std::vector<int64_t> waits;
    // The user's clock advances itself through each wait and records its length, so the back-off
    // is checked exactly and without real delay.
    for (int64_t w : world.clock.TimedWaits()) waits.push_back(w / kMs);
    EXPECT_EQ(waits, c.waits_ms);
    // The cut page gives 30 characters of prefix, 256 of text and 17 of suffix, 303 together,
    // which leaves room for what the exception adds around the message.
    EXPECT_LE(o.what.size(), 400u) << "a server's text is cut in an exception's";
    // The access token may appear neither in the log nor in the exception's text, whatever way the
    // call ended.
    EXPECT_EQ(world.LeakFindings({o.what}), 0u);
  }
}

// A cancellation ends the loop at once, also in the middle of a wait.
TEST_F(RestAttemptLoopThreadsTest, CancellationEndsTheLoopAtOnce) {
  // Otherwise the back-off would pass by itself and there would be no wait to interrupt.
  world_.clock.SetAutoAdvance(false);
  world_.server.Script("serverKeys", {Step::Error(500, 1, "x")});
  const auto ctx = KeyServerWorld::Worker();
  // The call blocks, so it runs on another thread while this one cancels it.
  auto call = std::async(std::launch::async,
                         [&] { return Attempt([&] { world_.client->ServerKeys(ctx); }); });
  // Makes sure the call is inside its back-off wait; cancelling earlier would test a different
  // point of the loop.
  ASSERT_TRUE(world_.clock.WaitForWaiters(1));
  ctx->Cancel();
  const Outcome o = call.get();
  EXPECT_EQ(o.kind, "ContextCanceledException");
  EXPECT_EQ(world_.server.Requests().size(), 1u);

  // In flight: the transport withdraws the request.
  world_.server.Script("serverKeys", {Step::Drop()});
  // The first context is already cancelled, so the second half needs a new one.
  const auto ctx2 = KeyServerWorld::Worker();
  auto call2 = std::async(std::launch::async,
                          [&] { return Attempt([&] { world_.client->ServerKeys(ctx2); }); });
  // The count includes the request of the first half, so 2 means that the new one has reached the
  // server and is left unanswered.
  ASSERT_TRUE(world_.server.WaitForRequests(2));
  ctx2->Cancel();
  EXPECT_EQ(call2.get().kind, "ContextCanceledException");
  EXPECT_TRUE(world_.web.WaitForCancels(1));
  EXPECT_EQ(world_.server.Requests().size(), 2u);
}

// An attempt waits at most the deadline; the withdrawn request then counts
// as a transport failure.
TEST_F(RestAttemptLoopThreadsTest, AnAttemptWaitsAtMostItsDeadline) {
  // Two requests are left unanswered and the third gets the normal answer, so a limit of three
  // attempts is just enough.
  world_.server.Script("serverKeys", std::vector<Step>(2, Step::Drop()));
  world_.client->SetMaxAttempts(3);
  auto call = std::async(std::launch::async, [&] {
    return Attempt([&] { world_.client->ServerKeys(KeyServerWorld::Worker()); });
  });
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Time may move only once the attempt is waiting. Advanced too early, the clock would have
    // passed before the deadline was set, and the attempt would wait for ever.
    ASSERT_TRUE(world_.transport_clock.WaitForWaiters(1));
    world_.transport_clock.Advance(SecondsToNanos(30));
  }
  EXPECT_EQ(call.get().kind, "ok") << "the third attempt is answered";
  EXPECT_EQ(world_.server.Requests().size(), 3u);
  EXPECT_TRUE(world_.web.WaitForCancels(2));
  std::vector<int64_t> waits;
  // The two clocks keep the two kinds of waiting apart: the deadlines run on the transport's
  // clock, so just the back-off waits show up here.
  for (int64_t w : world_.clock.TimedWaits()) waits.push_back(w / kMs);
  EXPECT_EQ(waits, (std::vector<int64_t>{100, 200}));

  // The last attempt's time-out is the call's failure.
  world_.server.Script("serverKeys", {Step::Drop()});
  world_.client->SetMaxAttempts(1);
  auto last = std::async(std::launch::async, [&] {
    return Attempt([&] { world_.client->ServerKeys(KeyServerWorld::Worker()); });
  });
  ASSERT_TRUE(world_.transport_clock.WaitForWaiters(1));
  world_.transport_clock.Advance(SecondsToNanos(30));
  // With no attempt left the time-out itself reaches the caller, under its own class and not as
  // the CurlError of a failed transport.
  EXPECT_EQ(last.get().kind, "AsyncValueTimeoutError");
}

// --- answers ---------------------------------------------------------------------------

TEST_F(RestAttemptLoopThreadsTest, AnswerChecks) {
  ks::GetKeyWrappingKeyResponse kwk31;
  kwk31.mutable_kwk()->set_value(std::string(31, 'k'));
  ks::GetKeyWrappingKeyResponse kwk32;
  kwk32.mutable_kwk()->set_value(std::string(32, 'k'));
  // Holds a certificate chain but no keys, to show that chains alone do not make a usable answer.
  ks::ServerKeysResponse chains_only;
  (*chains_only.mutable_x509_certificate_chains())["fp"] = FakeKeyServer::GoodChain();
  ks::SignKeyForMeetingResponse full;
  // Calling the mutable accessor is enough to mark a submessage as present. The four stay empty
  // inside, so these cases test presence and not content.
  full.mutable_lifespan();
  full.mutable_sig();
  full.mutable_server_key();
  full.mutable_other_server_keys();
  ks::SignKeyForPhoneCallResponse phone_full;
  phone_full.mutable_lifespan();
  phone_full.mutable_sig();
  phone_full.mutable_server_key();
  phone_full.mutable_other_server_keys();

  const auto ctx = KeyServerWorld::Worker();
  RESTHalcyxdClient& c = *world_.client;
  const auto meeting = [&] {
    c.SignKeyForMeeting(ctx, ks::MeetingBindingRequestDIZU(), SomeSig(), false);
  };
  const auto phone = [&] {
    c.SignKeyForPhoneCall(ctx, ks::PhoneCallBindingRequestDIZU(), SomeSig(), false);
  };
  struct Case {
    const char* name;
    const char* endpoint;
    std::string body;
    std::function<void()> call;
    std::string kind;
    std::string message;
  };
  // Takes the response by value, so `full` stays complete for the next case. The numbers 1 to 4
  // are just this function's way to choose which part is removed.
  const auto without = [](ks::SignKeyForMeetingResponse r, int field) {
    if (field == 1) r.clear_lifespan();
    if (field == 2) r.clear_sig();
    if (field == 3) r.clear_server_key();
    if (field == 4) r.clear_other_server_keys();
    return r.SerializeAsString();
  };
  const std::string missing = "some field(s) in protobuf message are empty";
  ks::SignKeyForPhoneCallResponse phone_without_keys = phone_full;
  phone_without_keys.clear_other_server_keys();
  // An empty body is a valid message with nothing set, so "kwk absent" gets past parsing and fails
  // on the check for the field. A key of 31 bytes is present and fails later, when it is turned
  // into a seed, hence the exception from the crypto library.
  const std::vector<Case> cases = {
      {"kwk absent", "kwk", "", [&] { c.GetKeyWrappingKey(ctx); }, "ClientException",
       "GetKeyWrappingKey: empty kwk"},
      {"kwk 31 bytes", "kwk", kwk31.SerializeAsString(), [&] { c.GetKeyWrappingKey(ctx); },
       "CryptoException", ""},
      {"no server keys, chains only", "serverKeys", chains_only.SerializeAsString(),
       [&] { c.ServerKeys(ctx); }, "ProtobufMissingFieldException", "keys is empty"},
      {"binding without lifespan", "signKeyForMeeting", without(full, 1), meeting,
       "ProtobufMissingFieldException", missing},
      {"binding without sig", "signKeyForMeeting", without(full, 2), meeting,
       "ProtobufMissingFieldException", missing},
      {"binding without server key", "signKeyForMeeting", without(full, 3), meeting,
       "ProtobufMissingFieldException", missing},
      {"binding without other server keys", "signKeyForMeeting", without(full, 4), meeting,
       "ProtobufMissingFieldException", missing},
      {"binding with all four", "signKeyForMeeting", full.SerializeAsString(), meeting, "ok", ""},
      {"phone binding without other server keys", "signKeyForPhoneCall",
       phone_without_keys.SerializeAsString(), phone, "ProtobufMissingFieldException", missing},
      {"phone binding with all four", "signKeyForPhoneCall", phone_full.SerializeAsString(), phone,
       "ok", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    world_.server.Script(k.endpoint, {Step::Raw(200, k.body)});
    const Outcome o = Attempt(k.call);
    EXPECT_EQ(o.kind, k.kind) << o.what;
    if (!k.message.empty()) {
      EXPECT_EQ(o.message, k.message);
    }
  }

  // The counterpart of the 31-byte case: exactly 32 bytes are accepted and come back unchanged.
  world_.server.Script("kwk", {Step::Raw(200, kwk32.SerializeAsString())});
  const SecretKeySeedBase seed = c.GetKeyWrappingKey(ctx);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seed.Seed().data()), 32),
            std::string(32, 'k'));
}

// --- guards ----------------------------------------------------------------------------

TEST_F(RestAttemptLoopThreadsTest, EndpointsRefuseOtherThreadsAndBadAddresses) {
  // The guard goes by the kind of context passed in: this same test thread is refused with a
  // main-thread context and gets further with a worker one below.
  const auto main_ctx = Context::NewMainThreadContext(Context::SourceApplication::kDefault);
  RESTHalcyxdClient& c = *world_.client;
  const tarnik::signing::PublicKey pub = world_.gctx.GetDeviceKey().PublicSigningKey();
  const SecretKeySeedBase kwk(reinterpret_cast<const uint8_t*>(std::string(32, 'k').data()), 32);
  MeetingParticipant me;
  // The first string is the name that the error message begins with, which is not always the
  // method's: ServerKeys reports itself as "ServerKeysExt".
  const std::vector<std::pair<std::string, std::function<void(const std::shared_ptr<Context>&)>>>
      calls = {
          {"RevokeDeviceKey",
           [&](const auto& ctx) { c.RevokeDeviceKey(ctx, pub, pub, SomeSig(), 1); }},
          {"PostDeviceKey",
           [&](const auto& ctx) { c.PostDeviceKey(ctx, pub, 1, SomeSig(), kwk, false, false); }},
          {"GetKeyWrappingKey", [&](const auto& ctx) { c.GetKeyWrappingKey(ctx); }},
          {"ServerKeysExt", [&](const auto& ctx) { c.ServerKeys(ctx); }},
          {"SignKeyForMeeting",
           [&](const auto& ctx) {
             c.SignKeyForMeeting(ctx, ks::MeetingBindingRequestDIZU(), SomeSig(), false);
           }},
          {"SignKeyForPhoneCall",
           [&](const auto& ctx) {
             c.SignKeyForPhoneCall(ctx, ks::PhoneCallBindingRequestDIZU(), SomeSig(), false);
           }},
          {"GetAttestation",
           [&](const auto& ctx) { c.GetAttestation(ctx, ks::GetIDPAttestationRequest()); }},
          {"PostIDPAttestation",
           [&](const auto& ctx) { c.PostIDPAttestation(ctx, me, "isk", 0, false, false, ""); }},
          {"PostEvent", [&](const auto& ctx) { c.PostEvent(ctx, ks::PostEventRequest()); }},
      };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    const Outcome o = Attempt([&] { call.second(main_ctx); });
    EXPECT_EQ(o.kind, "InternalError");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.server_code, 65) << "the reason";
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(o.message.rfind(call.first + "(", 0), 0u) << o.message;
    EXPECT_NE(o.message.find("): must be called from a worker thread"), std::string::npos);
  }
  // The guard must act before anything is sent, for all of the calls above.
  EXPECT_TRUE(world_.server.Requests().empty());

  // Three ways of being unusable: no address at all, a host without a scheme, and a scheme without
  // a host.
  for (const char* address : {"", "keys.example.test", "https://"}) {
    SCOPED_TRACE(address);
    c.UpdateAddress(address);
    // A worker context passes the thread guard, so what fails here is the address.
    const Outcome o = Attempt([&] { c.ServerKeys(KeyServerWorld::Worker()); });
    EXPECT_EQ(o.kind, "ClientException");
    EXPECT_EQ(o.server_code, 157) << "the reason";
    EXPECT_EQ(o.message.rfind("doCurl: ", 0), 0u);
  }
  EXPECT_TRUE(world_.server.Requests().empty());
  // The requests did not merely miss the fake server: the web service was never asked to send one.
  EXPECT_TRUE(world_.web.Requests().empty());
}

// --- threads ---------------------------------------------------------------------------

// Workers call while the token and the address change: each request goes
// whole to one address with one of the tokens.
TEST(RestClientThreadsTest, WorkersCallWhileTokenAndAddressChange) {
  KeyServerWorld world;
  FakeKeyServer second(&world.clock, "https://keys2.example.test");
  // Both fakes are installed in the same routes, so one web service reaches either of them by
  // address.
  second.Install(&world.routes);
  second.AddUser(test::kUid, "second-token");
  // Both servers know both tokens, so each pairing of address and token is acceptable. A call can
  // then fail only if it reads a half-changed value.
  world.server.AddUser(test::kUid, "second-token");
  second.AddUser(test::kUid, test::kAccessToken);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop; ++i) {
      // Token and address change in two separate steps, so a worker may well see the new token
      // with the old address; the set-up above allows for that.
      world.client->UpdateAccessToken(i % 2 == 0 ? "second-token" : test::kAccessToken);
      world.client->UpdateAddress(i % 2 == 0 ? second.Address() : world.server.Address());
      (void)world.client->IsDev();
      (void)world.client->GetCloudID();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ks::PostEventRequest event;
        event.mutable_lock_meeting()->set_lock(t % 2 == 0);
        // Attempt catches the client's exceptions inside the thread, where an escaping one would
        // end the program, and turns them into a count.
        if (Attempt([&] { world.client->PostEvent(KeyServerWorld::Worker(), event); }).kind !=
            "ok") {
          ++failures;
        }
      }
    });
  }
  // The workers are joined before the changer is told to stop, so that changes go on for as long
  // as calls are made.
  for (auto& w : workers) w.join();
  stop = true;
  changer.join();
  EXPECT_EQ(failures.load(), 0);
  // Six workers with ten events each make 60. How they divide between the servers is left to
  // timing, but the sum shows that none was lost and none recorded twice.
  EXPECT_EQ(world.server.Events().size() + second.Events().size(), 60u);
}

}  // namespace
}  // namespace halcyx
