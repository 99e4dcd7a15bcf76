#include "host/curly_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "foundation/errors.h"
#include "support/tarnik/independent_crypto.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/test_hooks.h"

namespace halcyx {
namespace {

using SrcApp = Context::SourceApplication;
using Map = std::map<std::string, std::string>;
using test::Base64Standard;

std::shared_ptr<Context> workerCtx() { return Context::NewWorkerThreadContext(SrcApp::kMeeting); }

HTTPHeaders headersOf(const Map& map) {
  HTTPHeaders headers;
  for (const auto& entry : map) headers.Set(entry.first, entry.second);
  return headers;
}

Map mapOf(const google::protobuf::Map<std::string, std::string>& map) {
  return Map(map.begin(), map.end());
}

// Counting fills each buffer with 0, 1, 2, ...
int Counting(unsigned char* buffer, int length) {
  for (int i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(i);
  return 1;
}
int Failing(unsigned char*, int) { return 0; }

// GeneratorScope puts a random generator in place for one test.
class GeneratorScope {
 public:
  explicit GeneratorScope(tarnik::test_hooks::Generator g)
      : previous_(tarnik::test_hooks::set_generator(g)) {}
  ~GeneratorScope() { tarnik::test_hooks::set_generator(previous_); }

 private:
  tarnik::test_hooks::Generator previous_;
};

TEST(HTTPHeadersTest, NamesAreLowerCasedByASCIIOnly) {
  struct Case {
    const char* set_as;
    const char* stored_as;
  };
  const Case cases[] = {
      {"Content-Type", "content-type"},
      {"X-HALCYX-Trace_1", "x-halcyx-trace_1"},
      {"already lower", "already lower"},
      {"\xc3\x84rger-\xff-Z", "\xc3\x84rger-\xff-z"},  // UTF-8 and 0xFF stay
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_as);
    HTTPHeaders h;
    h.Set(c.set_as, "v");
    EXPECT_EQ(h.GetAll(), (Map{{c.stored_as, "v"}}));
    EXPECT_TRUE(h.Has(c.set_as));
    EXPECT_EQ(h.Get(c.stored_as), "v");
  }
}

TEST(HTTPHeadersTest, OneEntryPerNameWhateverTheCase) {
  HTTPHeaders h;
  h.Set("Authorization", "first");
  h.Set("authorization", "second");
  h.Set("B", "b");
  EXPECT_EQ(h.GetAll(), (Map{{"authorization", "second"}, {"b", "b"}}));
  EXPECT_EQ(h.Get("AUTHORIZATION"), "second");
  EXPECT_TRUE(h.Has("aUtHoRiZaTiOn"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_FALSE(h.Has("missing"));
  h.Set("empty", "");
  EXPECT_TRUE(h.Has("Empty"));
}

TEST(RequestIDTest, HxPrefixThen22URLSafeCharactersOf16RandomBytes) {
  {
    GeneratorScope counting(&Counting);
    // base64url of 00 01 .. 0f, unpadded.
    EXPECT_EQ(NewWebServiceRequestID(), "hx|AAECAwQFBgcICQoLDA0ODw");
  }
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewWebServiceRequestID();
    ASSERT_EQ(id.size(), 25u);
    ASSERT_EQ(id.substr(0, 3), "hx|");
    ASSERT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 3),
        std::string::npos)
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RequestIDTest, EveryFactoryAndResetDrawsANewOne) {
  const auto ctx = workerCtx();
  CurlyHTTPRequest get = CurlyHTTPRequest::Get(ctx, "https://h/", {});
  const CurlyHTTPRequest post = CurlyHTTPRequest::Post(ctx, "https://h/", {}, "b");
  const CurlyDNSTXTLookupRequest dns = CurlyDNSTXTLookupRequest::Make(ctx, "example.com");
  const std::set<std::string> ids = {get.ReqID(), post.ReqID(), dns.ReqID()};
  EXPECT_EQ(ids.size(), 3u);

  // ResetRequestID changes the id and nothing else.
  halcyx_web_service::Request before = get.Envelope();
  get.ResetRequestID();
  EXPECT_NE(get.ReqID(), before.http_request().req_id());
  EXPECT_EQ(get.ReqID(), get.Envelope().http_request().req_id());
  halcyx_web_service::Request after = get.Envelope();
  before.mutable_http_request()->clear_req_id();
  after.mutable_http_request()->clear_req_id();
  EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());
}

TEST(RequestIDTest, ARandomSourceFailurePassesOut) {
  GeneratorScope failing(&Failing);
  const auto ctx = workerCtx();
  EXPECT_THROW(CurlyHTTPRequest::Get(ctx, "u", {}), tarnik::CryptoException);
  EXPECT_THROW(CurlyDNSTXTLookupRequest::Make(ctx, "d"), tarnik::CryptoException);
}

TEST(CurlyHTTPRequestTest, GetCarriesNoPayloadNorPrivacyFields) {
  const auto ctx = workerCtx();
  const CurlyHTTPRequest r = CurlyHTTPRequest::Get(ctx, "https://ks.example/keyserver/v1/x?arg=1",
                                                   headersOf({{"A", "1"}}));
  const halcyx_web_service::Request& e = r.Envelope();
  EXPECT_FALSE(e.has_cancel_request());
  EXPECT_FALSE(e.has_dns_txt_lookup_request());
  ASSERT_TRUE(e.has_http_request());
  const halcyx_web_service::HTTPRequest& h = e.http_request();
  EXPECT_EQ(h.method(), "GET");
  EXPECT_EQ(h.url(), "https://ks.example/keyserver/v1/x?arg=1");
  EXPECT_EQ(mapOf(h.request_headers()), (Map{{"a", "1"}}));
  EXPECT_FALSE(h.has_payload());
  EXPECT_FALSE(h.has_privacy_mode());
  EXPECT_FALSE(h.has_additional_proxy_tunnel());
  EXPECT_TRUE(h.additional_proxy_tunnel_headers().empty());
  EXPECT_EQ(r.GetCtx(), ctx);
  EXPECT_EQ(r.Method(), HTTPMethod::GET);
  EXPECT_FALSE(r.PrivacyMode());
}

TEST(CurlyHTTPRequestTest, PostAlwaysSetsThePayload) {
  const CurlyHTTPRequest empty = CurlyHTTPRequest::Post(workerCtx(), "u", {}, "");
  EXPECT_TRUE(empty.Envelope().http_request().has_payload());
  EXPECT_EQ(empty.Payload(), "");
  EXPECT_EQ(empty.Envelope().http_request().method(), "POST");
  const CurlyHTTPRequest body =
      CurlyHTTPRequest::Post(workerCtx(), "", {}, std::string("\x00\x01", 2));
  EXPECT_EQ(body.Payload(), std::string("\x00\x01", 2));
  EXPECT_EQ(body.URL(), "");
  EXPECT_EQ(body.Method(), HTTPMethod::POST);
}

TEST(CurlyHTTPRequestTest, SetPrivacyModeTwiceKeepsTheSecondTunnelAndBothHeaderMaps) {
  CurlyHTTPRequest r = CurlyHTTPRequest::Get(workerCtx(), "https://idp/", {});
  r.SetPrivacyMode("proxy-1:443", {});
  EXPECT_TRUE(r.PrivacyMode());
  EXPECT_EQ(r.AdditionalProxyTunnel(), "proxy-1:443");
  EXPECT_TRUE(r.AdditionalProxyTunnelHeaders().GetAll().empty());

  r.SetPrivacyMode("proxy-1:443", headersOf({{"Proxy-Authorization", "Bearer a"}, {"x", "1"}}));
  r.SetPrivacyMode("proxy-2:443", headersOf({{"proxy-authorization", "Bearer b"}, {"y", "2"}}));
  EXPECT_EQ(r.AdditionalProxyTunnel(), "proxy-2:443");
  EXPECT_EQ(r.AdditionalProxyTunnelHeaders().GetAll(),
            (Map{{"proxy-authorization", "Bearer b"}, {"x", "1"}, {"y", "2"}}));
  EXPECT_TRUE(r.RequestHeaders().GetAll().empty());
}

TEST(CurlyHTTPRequestTest, MethodIsGETOnlyForGetInAnyCase) {
  const std::pair<const char*, HTTPMethod> cases[] = {
      {"get", HTTPMethod::GET},   {"GET", HTTPMethod::GET},     {"gEt", HTTPMethod::GET},
      {"POST", HTTPMethod::POST}, {"put", HTTPMethod::POST},    {"", HTTPMethod::POST},
      {"get ", HTTPMethod::POST}, {"DELETE", HTTPMethod::POST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    halcyx_web_service::Request e;
    e.mutable_http_request()->set_method(c.first);
    const CurlyHTTPRequest r =
        CurlyHTTPRequest::ParseFromWebServiceRequest(Base64Standard(e.SerializeAsString()));
    EXPECT_EQ(r.Method(), c.second);
  }
}

TEST(CurlyHTTPRequestTest, DescLeavesOutQueryAndUserPart) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://ks.example/keyserver/v1/x", "https://ks.example/keyserver/v1/x"},
      {"https://ks.example/x?arg=CgE&access_token=SECRET", "https://ks.example/x"},
      {"https://user:SECRET@idp.example:8443/p", "https://idp.example:8443/p"},
      {"https://u@h?t=SECRET#frag", "https://h"},
      {"https://h/a@b", "https://h/a@b"},  // an "@" of the path is no user part
      {"https://h#f@g", "https://h#f@g"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const CurlyHTTPRequest get = CurlyHTTPRequest::Get(workerCtx(), c.url, {});
    EXPECT_EQ(get.Desc(), std::string("HTTP ") + c.shown + " GET " + get.ReqID());
    EXPECT_EQ(get.URL(), c.url);  // the request itself keeps everything
  }
  const CurlyHTTPRequest post = CurlyHTTPRequest::Post(workerCtx(), "https://h/p", {}, "b");
  EXPECT_EQ(post.Desc(), "HTTP https://h/p POST " + post.ReqID());
  const CurlyDNSTXTLookupRequest dns = CurlyDNSTXTLookupRequest::Make(workerCtx(), "_hx.example");
  EXPECT_EQ(dns.Desc(), "DNS _hx.example TXT " + dns.ReqID());
}

TEST(CurlyHTTPRequestTest, SerializeThenParseGivesTheSameRequestWithANewContext) {
  const auto ctx = workerCtx();
  CurlyHTTPRequest r =
      CurlyHTTPRequest::Post(ctx, "https://idp.example/snapshot",
                             headersOf({{"Content-Type", "application/octet-stream"}, {"a", ""}}),
                             std::string("\x00body", 5));
  r.SetPrivacyMode("proxy:443", headersOf({{"Proxy-Authorization", "Bearer t"}}));

  const std::string text = r.SerializeToWebServiceRequest();
  EXPECT_EQ(text, Base64Standard(r.Envelope().SerializeAsString()));
  const CurlyHTTPRequest back = CurlyHTTPRequest::ParseFromWebServiceRequest(text);
  EXPECT_EQ(back.ReqID(), r.ReqID());
  EXPECT_EQ(back.Method(), HTTPMethod::POST);
  EXPECT_EQ(back.URL(), r.URL());
  EXPECT_EQ(back.RequestHeaders().GetAll(), r.RequestHeaders().GetAll());
  EXPECT_TRUE(back.PrivacyMode());
  EXPECT_EQ(back.AdditionalProxyTunnel(), "proxy:443");
  EXPECT_EQ(back.AdditionalProxyTunnelHeaders().GetAll(),
            (Map{{"proxy-authorization", "Bearer t"}}));
  EXPECT_EQ(back.Payload(), r.Payload());
  ASSERT_NE(back.GetCtx(), nullptr);
  EXPECT_NE(back.GetCtx(), ctx);
  EXPECT_EQ(back.GetCtx()->GetThreadKind(), Context::ThreadKind::kAny);
  EXPECT_EQ(back.GetCtx()->GetSrcApp(), SrcApp::kDefault);

  const CurlyDNSTXTLookupRequest dns = CurlyDNSTXTLookupRequest::Make(ctx, "example.com");
  const halcyx_web_service::Request& e = dns.Envelope();
  EXPECT_TRUE(e.has_dns_txt_lookup_request());
  EXPECT_FALSE(e.has_http_request() || e.has_cancel_request());
  const CurlyDNSTXTLookupRequest dns_back =
      CurlyDNSTXTLookupRequest::ParseFromWebServiceRequest(dns.SerializeToWebServiceRequest());
  EXPECT_EQ(dns_back.ReqID(), dns.ReqID());
  EXPECT_EQ(dns_back.Domain(), "example.com");
  EXPECT_NE(dns_back.GetCtx(), ctx);
}

TEST(CurlyHTTPRequestTest, ParseRefusesWhatIsNotAnEnvelope) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"URL-safe alphabet", "CgUK-2FiYw==", 1, ""},
      {"spare bits set", "CgUKA2FiYx==", 1, ""},
      {"not base64 at all", "%%%%", 1, ""},
      {"base64 of broken bytes", Base64Standard("\x0a\x05\x0a"), 6001,
       "parsing message error: halcyx_web_service.Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int kind = 0; kind < 2; ++kind) {
      try {
        if (kind == 0) {
          CurlyHTTPRequest::ParseFromWebServiceRequest(c.text);
        } else {
          CurlyDNSTXTLookupRequest::ParseFromWebServiceRequest(c.text);
        }
        ADD_FAILURE() << "parsed";
      } catch (const InternalError& e) {
        EXPECT_EQ(e.code(), c.code);
        if (c.code == 1) {
          EXPECT_NE(dynamic_cast<const Base64DecodeException*>(&e), nullptr);
        } else {
          EXPECT_EQ(e.message(), c.message);
        }
      }
    }
  }
}

}  // namespace
}  // namespace halcyx
