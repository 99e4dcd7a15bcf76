// The device authentication token: which statement it signs, with which key,
// clock and user.
#include "keyserver/device_auth_token.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "foundation/base64.h"
#include "keys/device_key.h"
#include "protocol/dizu/dizu.h"
#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "support/foundation/manual_clock.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/sha256.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace {

namespace ks = halcyxd::v1;

// Copies by length and not up to a terminator, since keys and hashes may contain zero bytes.
std::string Str(tarnik::ByteSpan b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A token is a serialized bundle in URL-style base64. A parse failure is recorded as a test
// failure, but the bundle is still returned, so the caller's later checks run too.
ks::DeviceKeyAuthBundle OpenBundle(const std::string& token) {
  ks::DeviceKeyAuthBundle bundle;
  EXPECT_TRUE(bundle.ParseFromString(base64::decode_url_strict(token, false)));
  return bundle;
}

// SignedStatementIs tells whether the token's signature covers `statement`
// completed with the bundle's time and user, under the token's label.
bool SignedStatementIs(const std::string& token, ks::DeviceKeyAuthDIZU statement) {
  // Time and user are taken from the bundle, so a caller fills in just the method, path, headers
  // and argument hash. A difference in one of those changes the statement's hash and with it the
  // result.
  const ks::DeviceKeyAuthBundle bundle = OpenBundle(token);
  *statement.mutable_time() = bundle.time();
  *statement.mutable_user_id() = bundle.user_id();
  // The key comes out of the token itself, so a true result means the token is consistent with
  // itself. That it is this device's key has to be compared separately, as the first test does.
  const auto key =
      tarnik::signing::PublicKey::from_bytes(tarnik::ByteSpan(bundle.device_key().value()));
  tarnik::signing::DetachedSig sig{};
  // The copy below writes into an array of fixed size, so the length must match first; a signature
  // of another length counts as not covering the statement.
  if (bundle.sig().value().size() != sig.size()) return false;
  std::copy(bundle.sig().value().begin(), bundle.sig().value().end(), sig.begin());
  // verify_hash reports a mismatch by throwing, which is turned into false here. Reading the key
  // stays outside the try block, so an unreadable key surfaces as an exception and is not mistaken
  // for a wrong statement.
  try {
    tarnik::signing::verify_hash(key, constants::kLabel2SharedClientSigDeviceKeyAuthBundle,
                                 dizu::DizuHash(statement), sig);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class DeviceAuthTokenTest : public ::testing::Test {
 protected:
  DeviceAuthTokenTest() : key_(DeviceKey::KeyGen()) {
    gctx_.setClock(&clock_);
    gctx_.setUID(UserID("user-1"));
    // The context gets its own copy, and key_ stays behind for comparison with what the token
    // carries.
    gctx_.setDeviceKey(std::make_unique<DeviceKey>(key_));
  }

  // Declared before gctx_, which holds a pointer to it, so that the context is destroyed first.
  test::ManualClock clock_;
  DeviceKey key_;
  GlobalContext gctx_;
};

TEST_F(DeviceAuthTokenTest, SignsMethodPathOwnHeadersArgumentTimeAndUser) {
  HTTPHeaders headers;
  // Set in mixed case but expected in lower case in the signed statement. Of the five headers
  // three are covered: the authentication header and the one without the prefix stay out.
  headers.Set("X-Halcyx-B", "1");
  headers.Set("x-halcyx-a", "2");
  headers.Set("x-halcyx-ab", "3");
  headers.Set("x-halcyx-auth", "not covered");
  headers.Set("accept", "*/*");
  ks::ServerKeysRequest arg;
  // With a field set the argument serializes to at least one byte, so the kWhenNotEmpty rule
  // includes its hash.
  arg.set_flag_2(true);
  const std::string path = "/keyserver/1.2/attestation?arg=EAE&client_trace=abcdef";
  const auto token = deviceAuthToken(&gctx_, "GET", path, headers, &arg,
                                     request_auth::ArgumentHash::kWhenNotEmpty);
  ASSERT_TRUE(token);

  const ks::DeviceKeyAuthBundle bundle = OpenBundle(*token);
  EXPECT_EQ(bundle.device_key().value(), Str(key_.PublicSigningKey().bytes()));
  EXPECT_EQ(bundle.time().unix_nanos(), clock_.UTCnow());
  EXPECT_EQ(bundle.user_id().value(), "user-1");

  // Names in descending byte order, a name that continues another first.
  ks::DeviceKeyAuthDIZU expected;
  expected.set_method("GET");
  expected.set_path(path);
  // The headers are a repeated field, so their order is part of the serialized statement; the same
  // three in another order would give another hash.
  for (const auto& h : {std::make_pair("x-halcyx-b", "1"), std::make_pair("x-halcyx-ab", "3"),
                        std::make_pair("x-halcyx-a", "2")}) {
    ks::HTTPHeader* added = expected.add_headers();
    added->set_name(h.first);
    added->set_value(h.second);
  }
  expected.mutable_arg_hash()->set_value(Str(tarnik::sha256::sha256(arg.SerializeAsString())));
  EXPECT_TRUE(SignedStatementIs(*token, expected));

  // The counter-check: dropping one query parameter must break the signature, which shows that the
  // query is signed too and that the helper can return false.
  ks::DeviceKeyAuthDIZU other_path = expected;
  other_path.set_path("/keyserver/1.2/attestation?client_trace=abcdef");
  EXPECT_FALSE(SignedStatementIs(*token, other_path));
}

// When the argument's hash enters the statement, by rule and argument.
TEST_F(DeviceAuthTokenTest, ArgumentHashRules) {
  const ks::ServerKeysRequest empty;
  struct Case {
    const char* name;
    request_auth::ArgumentHash rule;
    const google::protobuf::MessageLite* arg;
    bool hashed;
  };
  // An empty message and a null pointer are different inputs: under kWhenGiven the first is hashed
  // and the second is not, while kWhenNotEmpty leaves out the empty message as well.
  const Case cases[] = {
      {"client, empty argument", request_auth::ArgumentHash::kWhenNotEmpty, &empty, false},
      {"general, empty argument", request_auth::ArgumentHash::kWhenGiven, &empty, true},
      {"general, no argument", request_auth::ArgumentHash::kWhenGiven, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = deviceAuthToken(&gctx_, "POST", "/p", HTTPHeaders(), c.arg, c.rule);
    ASSERT_TRUE(token);
    ks::DeviceKeyAuthDIZU expected;
    expected.set_method("POST");
    expected.set_path("/p");
    // The empty message serializes to zero bytes, so its hash is that of the empty string. When
    // nothing is hashed the field stays unset, which is not the same statement as one with a hash.
    if (c.hashed)
      expected.mutable_arg_hash()->set_value(Str(tarnik::sha256::sha256(std::string())));
    EXPECT_TRUE(SignedStatementIs(*token, expected));
  }
}

TEST_F(DeviceAuthTokenTest, ProxyTokenKeepsTheMethodAndNoKeyGivesNone) {
  LabelingLogger logger(nullptr, "test");
  const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  const auto token = make_device_auth_token(logger, &gctx_, ctx, "CONNECT", "idp.example:443",
                                            HTTPHeaders(), nullptr);
  ASSERT_TRUE(token);
  ks::DeviceKeyAuthDIZU expected;
  expected.set_method("CONNECT");
  expected.set_path("idp.example:443");
  EXPECT_TRUE(SignedStatementIs(*token, expected));

  // Without a device key the result is an empty optional, not an unsigned token and not an
  // exception.
  gctx_.setDeviceKey(nullptr);
  EXPECT_FALSE(make_device_auth_token(logger, &gctx_, ctx, "CONNECT", "idp.example:443",
                                      HTTPHeaders(), nullptr));
}

TEST_F(DeviceAuthTokenTest, TokensOfTheSameRequestAtTwoTimesDiffer) {
  const auto first = deviceAuthToken(&gctx_, "GET", "/p", HTTPHeaders(), nullptr,
                                     request_auth::ArgumentHash::kWhenNotEmpty);
  // One millisecond is 1,000,000 ns. The time is part of the signed statement, so this step alone
  // must change the signature.
  clock_.AdvanceMs(1);
  const auto second = deviceAuthToken(&gctx_, "GET", "/p", HTTPHeaders(), nullptr,
                                      request_auth::ArgumentHash::kWhenNotEmpty);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(OpenBundle(*second).time().unix_nanos() - OpenBundle(*first).time().unix_nanos(),
            1'000'000);
  EXPECT_NE(OpenBundle(*first).sig().value(), OpenBundle(*second).sig().value());
}

}  // namespace
}  // namespace halcyx
