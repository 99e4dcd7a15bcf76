/*
 * Tests the token that ties an HTTP request to a device key. A request is first reduced to a
 * record of method, path, covered headers, argument hash, time and user id; the record's hash is
 * signed, and key, time, signature and user id travel as a base64url bundle. Opening a token
 * rebuilds the record from the request at hand plus the time and user in the bundle, then checks
 * the signature with the bundle's key. The tests follow that path: header selection, the record,
 * the token, and finally the changes that must be refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base64.h"
#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/request_auth/device_key_auth.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace {

using request_auth::ArgumentHash;
using request_auth::Request;
using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Hex;
using types_test::Unhex;
using types_test::Wire;
namespace signing = tarnik::signing;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kFiveSeconds = 5'000'000'000;

// Fills the seed with salt * i, cut to a byte, so the same salt gives the same key pair on every
// run. Salt 1 starts 0, 1, 2 and salt 2 starts 0, 2, 4, which yields two different keys.
signing::KeyPair DeviceKey(uint8_t salt = 1) {
  tarnik::encryption::symmetric::SecretKey seed;
  for (size_t i = 0; i < seed.size(); ++i) seed.mutable_data()[i] = static_cast<uint8_t>(salt * i);
  return signing::generate_keypair_from_seed(seed);
}

std::vector<std::string> Names(const std::vector<halcyxd::v1::HTTPHeader>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.name());
  return out;
}

// A header is covered when its lower-cased name starts with x-halcyx, without needing a hyphen
// after it, unless the whole name is x-halcyx-auth. That header carries the token, so it cannot be
// part of what the token signs. The descending order is by unsigned byte: 0xc3 sorts above "z"
// (0x7a), while as a signed char it would be negative and sort below.
TEST(CoveredHeaders, SelectionCaseAndDescendingOrder) {
  struct Case {
    const char* name;
    Headers headers;
    std::vector<std::string> covered;
  } cases[] = {
      {"own headers only, descending",
       {{"accept", "*/*"}, {"x-halcyx-a", "2"}, {"x-halcyx-auth", "t"}, {"x-halcyx-b", "1"}},
       {"x-halcyx-b", "x-halcyx-a"}},
      {"a name that continues another comes first",
       {{"x-halcyx-a", ""}, {"x-halcyx-ab", ""}},
       {"x-halcyx-ab", "x-halcyx-a"}},
      {"only the exact token header is left out",
       {{"x-halcyx-auth", "t"}, {"x-halcyx-auth-2", "v"}, {"x-halcyx", "p"}},
       {"x-halcyx-auth-2", "x-halcyx"}},
      {"capitals are covered under the lower-case name",
       {{"X-Halcyx-Foo", "Bar"}, {"X-HALCYX-AUTH", "t"}},
       {"x-halcyx-foo"}},
      {"bytes compare unsigned",
       {{"x-halcyx-z", ""}, {"x-halcyx-\xc3\xa9", ""}},
       {"x-halcyx-\xc3\xa9", "x-halcyx-z"}},
      {"prefix must be at the start", {{"y-x-halcyx-a", ""}, {"x-halcy", ""}}, {}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(request_auth::CoveredHeaders(c.headers)), c.covered);
  }
  // Values are kept as set.
  const auto covered = request_auth::CoveredHeaders({{"X-Halcyx-Foo", "Bar"}});
  // Stops the test on a wrong size, so covered[0] below is never read from an empty list.
  ASSERT_EQ(covered.size(), 1u);
  EXPECT_EQ(covered[0].value(), "Bar");
}

// The query string is signed along with the path, so both sides need the identical text. Its 46
// bytes are the 2e after 78 in the expected record.
const std::string kPath = "/keyserver/1.2/idp?arg=CgNhYmM&client_trace=t1";

// The argument of the request: a user id "abc", 0A 03 61 62 63 on the wire.
halcyxd::v1::UserID Argument() {
  halcyxd::v1::UserID arg;
  arg.set_value("abc");
  return arg;
}

TEST(DescribeRequest, KnownAnswer) {
  const halcyxd::v1::UserID arg = Argument();
  Request request{
      "GET",
      kPath,
      {{"accept", "*/*"}, {"x-halcyx-a", "2"}, {"x-halcyx-auth", "t"}, {"x-halcyx-b", "1"}},
      &arg};
  // The headers arrive with a before b and leave in descending order, b before a; accept and the
  // token header drop out. The time 5,000,000,000 does not fit in 32 bits, hence the eight-byte
  // integer after 1b.
  const halcyxd::v1::DeviceKeyAuthDIZU record =
      request_auth::DescribeRequest(request, ArgumentHash::kWhenNotEmpty, kFiveSeconds, "u");
  // {1: "GET", 2: path, 3: [{1: "x-halcyx-b", 2: "1"}, {1: "x-halcyx-a", 2: "2"}],
  //  4: {1: SHA-256(0a03616263)}, 5: {1: 5 * 10^9}, 6: {1: "u"}}
  ExpectDizu(record,
             "a6 01 63474554 02 782e" + Hex(kPath) + "03 82 a2 016a" + Hex("x-halcyx-b") +
                 "026131 a2 016a" + Hex("x-halcyx-a") +
                 "026132"
                 "04 a1 01 5820 8ab7a6c5e74737878ac73863cb76739d15d4666de44e5756bf55a2f9e9ab5f44"
                 "05 a1 01 1b000000012a05f200"
                 "06 a1 01 6175");
  // One 1A entry per header, in the listed order.
  EXPECT_NE(Wire(record).find(Compact("1a0f 0a0a" + Hex("x-halcyx-b") + "1201 31 1a0f 0a0a" +
                                      Hex("x-halcyx-a") + "120132")),
            std::string::npos);
}

TEST(DescribeRequest, NoHeadersNoArgumentLeavesKeys3And4Out) {
  // The one header given is not covered and the argument is null, so neither leaves a trace. What
  // remains is keys 1, 2, 5 and 6, the a4 below.
  const halcyxd::v1::DeviceKeyAuthDIZU record = request_auth::DescribeRequest(
      Request{"POST", "/p", {{"accept", "x"}}, nullptr}, ArgumentHash::kWhenNotEmpty, 0, "u");
  EXPECT_EQ(record.headers_size(), 0);
  EXPECT_FALSE(record.has_arg_hash());
  // A time of 0 is present and hashes as the empty map.
  ExpectDizu(record, "a4 01 64504f5354 02 622f70 05 a0 06 a1016175");
}

TEST(DescribeRequest, ArgumentHashRules) {
  const halcyxd::v1::UserID unset;  // serialises to no bytes
  const halcyxd::v1::UserID arg = Argument();
  // SHA-256 of zero bytes. It shows that the general rule hashes an argument which is given but
  // empty, instead of treating it as absent.
  const std::string empty_digest =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string arg_digest = "8ab7a6c5e74737878ac73863cb76739d15d4666de44e5756bf55a2f9e9ab5f44";
  struct Case {
    const char* name;
    // Null means the request has no argument, which is different from pointing at a message that
    // serialises to nothing. The general rule looks at the pointer alone, while the key-server
    // rule also wants at least one serialised byte.
    const google::protobuf::MessageLite* argument;
    ArgumentHash rule;
    std::optional<std::string> digest;
  } cases[] = {
      {"none, key-server rule", nullptr, ArgumentHash::kWhenNotEmpty, std::nullopt},
      {"none, general rule", nullptr, ArgumentHash::kWhenGiven, std::nullopt},
      {"empty, key-server rule", &unset, ArgumentHash::kWhenNotEmpty, std::nullopt},
      {"empty, general rule", &unset, ArgumentHash::kWhenGiven, empty_digest},
      {"set, key-server rule", &arg, ArgumentHash::kWhenNotEmpty, arg_digest},
      {"set, general rule", &arg, ArgumentHash::kWhenGiven, arg_digest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const halcyxd::v1::DeviceKeyAuthDIZU record =
        request_auth::DescribeRequest(Request{"GET", "/p", {}, c.argument}, c.rule, 0, "u");
    EXPECT_EQ(record.has_arg_hash(), c.digest.has_value());
    if (c.digest) {
      EXPECT_EQ(Hex(record.arg_hash().value()), *c.digest);
    }
  }
}

// A request as the key-server client makes it, with its token.
class TokenTest : public ::testing::Test {
 protected:
  // Declaration order matters, because members are initialised in it: the token is made from the
  // key and the request, and the request points at `arg`. Copies of the request made in the tests
  // share that pointer, so they are valid only while the fixture lives.
  const signing::KeyPair key = DeviceKey();
  const halcyxd::v1::UserID arg = Argument();
  const Request request{"GET", kPath, {{"x-halcyx-a", "2"}, {"accept", "*/*"}}, &arg};
  const std::string token = request_auth::MakeDeviceKeyAuthToken(
                                request, ArgumentHash::kWhenNotEmpty, kFiveSeconds, "u", &key)
                                .value();

  static halcyxd::v1::DeviceKeyAuthBundle Decode(const std::string& t) {
    halcyxd::v1::DeviceKeyAuthBundle bundle;
    EXPECT_TRUE(bundle.ParseFromString(base64::decode_url_strict(t, false)));
    return bundle;
  }
  // Wire gives hex text, so it is turned back into raw bytes before base64. No new signature is
  // made: a bundle changed by a test keeps the old one.
  static std::string Encode(const halcyxd::v1::DeviceKeyAuthBundle& bundle) {
    return base64::encode_url(Unhex(Wire(bundle)));
  }
};

TEST_F(TokenTest, BundleCarriesKeyTimeSignatureAndUser) {
  // Only the URL-safe alphabet may appear, which also rules out "=" padding.
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  // Expected lengths: the key field is 36 bytes (0x24), 34 of key plus 2 of header; the signature
  // field is 66 (0x42), 64 plus 2; the time is 6, a tag and the five-byte varint 80e497d012 for 5
  // * 10^9.
  const halcyxd::v1::DeviceKeyAuthBundle bundle = Decode(token);
  EXPECT_EQ(bundle.device_key().value(),
            std::string(key.public_key.bytes().begin(), key.public_key.bytes().end()));
  EXPECT_EQ(bundle.time().unix_nanos(), kFiveSeconds);
  EXPECT_EQ(bundle.user_id().value(), "u");
  EXPECT_FALSE(bundle.has_spare_fields());
  EXPECT_FALSE(bundle.has_spare_bytes());
  // 0A key(34) | 12 time | 1A sig(64) | 22 user, nothing else.
  EXPECT_EQ(Wire(bundle),
            Compact("0a24 0a22" + Hex(bundle.device_key().value()) + "1206 0880e497d012 1a42 0a40" +
                    Hex(bundle.sig().value()) + "2203 0a0175"));

  // The signature is the device key's over the record's hash, under the label.
  const halcyxd::v1::DeviceKeyAuthDIZU record =
      request_auth::DescribeRequest(request, ArgumentHash::kWhenNotEmpty, kFiveSeconds, "u");
  // Comparing the signatures byte for byte works only because signing is deterministic: the same
  // key, label and record hash must give the same 64 bytes.
  const signing::DetachedSig expected = signing::sign_hash(
      key, constants::kLabel2SharedClientSigDeviceKeyAuthBundle, dizu::DizuHash(record));
  EXPECT_EQ(bundle.sig().value(), std::string(expected.begin(), expected.end()));
}

TEST_F(TokenTest, OpensForTheSameRequest) {
  const halcyxd::v1::DeviceKeyAuthBundle bundle =
      request_auth::OpenDeviceKeyAuthToken(token, request, ArgumentHash::kWhenNotEmpty);
  EXPECT_EQ(bundle.user_id().value(), "u");
  // Headers the authentication does not cover may change.
  Request more = request;
  // content-type lacks the prefix, so the rebuilt record and its hash stay the same and the old
  // signature still fits.
  more.headers.emplace_back("content-type", "x");
  EXPECT_NO_THROW(request_auth::OpenDeviceKeyAuthToken(token, more, ArgumentHash::kWhenNotEmpty));
}

TEST_F(TokenTest, NoDeviceKeyNoToken) {
  // Without a key the result is empty rather than an exception, so a caller has to test it before
  // calling value().
  EXPECT_FALSE(request_auth::MakeDeviceKeyAuthToken(request, ArgumentHash::kWhenGiven, kFiveSeconds,
                                                    "u", nullptr));
}

TEST_F(TokenTest, EachMomentGetsItsOwnToken) {
  // One second later with all else equal. The time is key 5 of the signed record, so the signature
  // has to change with it.
  const std::string later =
      request_auth::MakeDeviceKeyAuthToken(request, ArgumentHash::kWhenNotEmpty,
                                           kFiveSeconds + 1'000'000'000, "u", &key)
          .value();
  EXPECT_NE(Decode(later).time().unix_nanos(), Decode(token).time().unix_nanos());
  EXPECT_NE(Decode(later).sig().value(), Decode(token).sig().value());
}

TEST_F(TokenTest, Refusals) {
  const halcyxd::v1::DeviceKeyAuthBundle good = Decode(token);
  const std::string sig = good.sig().value();
  // Changes a copy of the good bundle and encodes it with the original signature, so the token is
  // well formed and fails on the changed part alone.
  auto with = [&](const std::function<void(halcyxd::v1::DeviceKeyAuthBundle&)>& change) {
    halcyxd::v1::DeviceKeyAuthBundle b = good;
    change(b);
    return Encode(b);
  };
  // The counterpart for the other side: the token stays as issued and the request it is opened for
  // differs.
  auto for_request = [&](const std::function<void(Request&)>& change) {
    Request r = request;
    change(r);
    return r;
  };
  const signing::KeyPair other = DeviceKey(2);
  // Serialises to no bytes, so under the key-server rule the rebuilt record has no argument hash
  // at all, where the signed one had key 4.
  const halcyxd::v1::UserID other_arg;

  enum Kind { kCrypto, kBase64, kParse };
  struct Case {
    const char* name;
    std::string token;
    Request request;
    Kind kind;
    // Left at 0 for the other two kinds, whose catch blocks do not look at it.
    int code;  // for kCrypto
  } cases[] = {
      {"other path", token, for_request([](Request& r) { r.path += "&retry=1"; }), kCrypto, 8},
      {"other method", token, for_request([](Request& r) { r.method = "POST"; }), kCrypto, 8},
      {"covered header changed", token, for_request([](Request& r) { r.headers[0].second = "3"; }),
       kCrypto, 8},
      {"covered header added", token,
       for_request([](Request& r) { r.headers.emplace_back("x-halcyx-c", ""); }), kCrypto, 8},
      {"other argument", token, for_request([&](Request& r) { r.argument = &other_arg; }), kCrypto,
       8},
      {"other time",
       with([](halcyxd::v1::DeviceKeyAuthBundle& b) { b.mutable_time()->set_unix_nanos(1); }),
       request, kCrypto, 8},
      {"other user",
       with([](halcyxd::v1::DeviceKeyAuthBundle& b) { b.mutable_user_id()->set_value("v"); }),
       request, kCrypto, 8},
      {"other key", with([&](halcyxd::v1::DeviceKeyAuthBundle& b) {
         // The replacement is a real key of the right length, so it gets past the length check and
         // fails at the signature, which `key` made.
         b.mutable_device_key()->set_value(
             std::string(other.public_key.bytes().begin(), other.public_key.bytes().end()));
       }),
       request, kCrypto, 8},
      {"flipped signature byte", with([](halcyxd::v1::DeviceKeyAuthBundle& b) {
         (*b.mutable_sig()->mutable_value())[0] ^= 1;
       }),
       request, kCrypto, 8},
      {"signature of 63 bytes", with([&](halcyxd::v1::DeviceKeyAuthBundle& b) {
         // A signature of the wrong length is refused with the same code 8 as one that does not
         // match; it is neither padded nor cut.
         b.mutable_sig()->set_value(sig.substr(0, 63));
       }),
       request, kCrypto, 8},
      {"signature of 65 bytes",
       with([&](halcyxd::v1::DeviceKeyAuthBundle& b) { b.mutable_sig()->set_value(sig + "x"); }),
       request, kCrypto, 8},
      {"key of 33 bytes", with([](halcyxd::v1::DeviceKeyAuthBundle& b) {
         // A key of the wrong length has a code of its own, 31, so it is told apart from a failed
         // signature.
         b.mutable_device_key()->mutable_value()->pop_back();
       }),
       request, kCrypto, 31},
      {"padded", token + "=", request, kBase64, 0},
      {"standard alphabet", "ab+/", request, kBase64, 0},
      {"not a bundle", base64::encode_url(Unhex("0a")), request, kParse, 0},
  };
  // The last three tokens fail before any cryptography: "=" and "+/" are outside the accepted
  // alphabet, and 0a decodes well but is a tag with no length behind it, so the bundle does not
  // parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      request_auth::OpenDeviceKeyAuthToken(c.token, c.request, ArgumentHash::kWhenNotEmpty);
      ADD_FAILURE() << "accepted";
    } catch (const tarnik::CryptoException& e) {
      // The type of exception has to match as well as the code; a token refused at the wrong stage
      // fails here even though it was refused.
      EXPECT_EQ(c.kind, kCrypto);
      EXPECT_EQ(e.code(), c.code);
    } catch (const Base64DecodeException&) {
      EXPECT_EQ(c.kind, kBase64);
    } catch (const ProtobufParseException& e) {
      EXPECT_EQ(c.kind, kParse);
      EXPECT_EQ(e.message(), "parsing message error: halcyxd.v1.DeviceKeyAuthBundle");
    }
  }
}

}  // namespace
}  // namespace halcyx
