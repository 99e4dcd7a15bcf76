// The answer path of the web transport: a text from the host's web service,
// decoded into a Response and matched against the table of pending requests.
// Three requests are pending (two HTTP requests and a look-up, with the fixed
// ids of web_answer.h); the answer must settle exactly the request it names,
// with what it carries, leave the others pending, never throw, and change
// nothing when it comes a second time. Input layout in web_answer.h.

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/ascii.h"
#include "foundation/base64.h"
#include "fuzz_support.h"
#include "host/curly.h"
#include "web_answer.h"

namespace {

using halcyx::AsyncValue;
using halcyx::Context;
using halcyx::CurlyResponse;
using Records = std::vector<std::string>;

// The requests are read back from envelopes with the fixed ids, as the
// receiving side of the web service would, so that the inputs can name them.
halcyx::CurlyHTTPRequest FixedHTTP(const char* id, const char* method) {
  halcyx_web_service::Request envelope;
  envelope.mutable_http_request()->set_req_id(id);
  envelope.mutable_http_request()->set_method(method);
  envelope.mutable_http_request()->set_url("https://h/");
  return halcyx::CurlyHTTPRequest::ParseFromWebServiceRequest(
      halcyx::EncodeWebServiceMessage(envelope));
}

halcyx::CurlyDNSTXTLookupRequest FixedDNS(const char* id) {
  halcyx_web_service::Request envelope;
  envelope.mutable_dns_txt_lookup_request()->set_req_id(id);
  envelope.mutable_dns_txt_lookup_request()->set_domain("example.com");
  return halcyx::CurlyDNSTXTLookupRequest::ParseFromWebServiceRequest(
      halcyx::EncodeWebServiceMessage(envelope));
}

// CountingWebService takes the requests; nothing answers them but the input.
class CountingWebService : public halcyx::IWebService {
 public:
  void WebServiceRequest(const std::string& /*request*/) override { ++requests; }
  int requests = 0;
};

std::shared_ptr<Context> WorkerCtx() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

// What the answer should do to one request.
struct Expectation {
  bool settles = false;
  bool fails = false;  // with a CurlError carrying `error`
  std::string error;
};

void CheckHTTP(AsyncValue<CurlyResponse>& value, const Expectation& e,
               const halcyx_web_service::HTTPResponse* answer) {
  FUZZ_CHECK(value.IsResolved() == e.settles,
             "an HTTP request settled or stayed against its answer");
  if (!e.settles) return;
  try {
    const CurlyResponse& r = value.waitForResolveAndGetWithTimeout(WorkerCtx(), int64_t{0});
    FUZZ_CHECK(!e.fails, "an answer with an error resolved");
    FUZZ_CHECK(r.status == answer->status(), "status differs");
    FUZZ_CHECK(r.body == answer->body(), "body differs");
    FUZZ_CHECK(r.extra_value == answer->extra_value(), "extra value differs");
    std::set<std::string> names;
    for (const auto& h : answer->headers()) {
      const std::string name = halcyx::ascii::to_lower(h.first);
      names.insert(name);
      FUZZ_CHECK(r.headers.Has(name), "a header is missing");
    }
    FUZZ_CHECK(r.headers.GetAll().size() == names.size(), "header count differs");
  } catch (const halcyx::CurlError& error) {
    FUZZ_CHECK(e.fails, "an answer without an error failed");
    FUZZ_CHECK(error.code() == 5001, "CurlError code");
    FUZZ_CHECK(error.message() == "curl error: " + e.error, "CurlError message");
  }
}

void CheckDNS(AsyncValue<Records>& value, const Expectation& e,
              const halcyx_web_service::DNSTXTLookupResponse* answer) {
  FUZZ_CHECK(value.IsResolved() == e.settles, "a look-up settled or stayed against its answer");
  if (!e.settles) return;
  try {
    const Records& r = value.waitForResolveAndGetWithTimeout(WorkerCtx(), int64_t{0});
    FUZZ_CHECK(!e.fails, "a look-up answer with an error resolved");
    FUZZ_CHECK(r == Records(answer->records().begin(), answer->records().end()), "records differ");
  } catch (const halcyx::CurlError& error) {
    FUZZ_CHECK(e.fails, "a look-up answer without an error failed");
    FUZZ_CHECK(error.message() == "curl error: " + e.error, "CurlError message");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == halcyx_fuzz::kModeMessage) text = halcyx::base64::encode_standard(text);

  CountingWebService web_service;
  auto curly = std::make_unique<halcyx::Curly>(nullptr);
  const std::function<void(const std::string&)> answer = curly->Init(&web_service);
  auto http0 = curly->Do(FixedHTTP(halcyx_fuzz::kHTTPRequestID0, "GET"));
  auto http1 = curly->Do(FixedHTTP(halcyx_fuzz::kHTTPRequestID1, "POST"));
  auto dns = curly->Do(FixedDNS(halcyx_fuzz::kDNSRequestID));
  FUZZ_CHECK(web_service.requests == 3, "the host did not get the three requests");

  // The second reading: what the text means, decoded apart from the
  // transport.
  Expectation e0, e1, e2;
  halcyx_web_service::Response response;
  bool parsed = false;
  try {
    parsed = response.ParseFromString(halcyx::base64::decode_standard_strict(text));
  } catch (const halcyx::Base64DecodeException&) {
  }
  if (parsed && response.has_http_response()) {
    const auto& h = response.http_response();
    Expectation* e = h.req_id() == halcyx_fuzz::kHTTPRequestID0   ? &e0
                     : h.req_id() == halcyx_fuzz::kHTTPRequestID1 ? &e1
                                                                  : nullptr;
    if (e != nullptr) *e = Expectation{true, !h.error().empty(), h.error()};
  } else if (parsed && response.has_dns_txt_lookup_response()) {
    const auto& d = response.dns_txt_lookup_response();
    if (d.req_id() == halcyx_fuzz::kDNSRequestID) {
      e2 = Expectation{true, !d.error().empty(), d.error()};
    }
  }

  for (int round = 0; round < 2; ++round) {
    try {
      answer(text);
    } catch (...) {
      FUZZ_CHECK(false, "the answer entry threw");
    }
    CheckHTTP(*http0, e0, &response.http_response());
    CheckHTTP(*http1, e1, &response.http_response());
    CheckDNS(*dns, e2, &response.dns_txt_lookup_response());
    const size_t settled = (e0.settles ? 1 : 0) + (e1.settles ? 1 : 0) + (e2.settles ? 1 : 0);
    FUZZ_CHECK(curly->PendingRequests() == 3 - settled, "the table holds the wrong requests");
  }

  // The requests still pending fail when the transport goes; nothing more
  // reaches the host, and the answer entry outlives the transport.
  curly.reset();
  FUZZ_CHECK(http0->IsResolved() && http1->IsResolved() && dns->IsResolved(),
             "a request stayed pending after the transport went");
  answer(text);
  http0.reset();
  http1.reset();
  dns.reset();
  FUZZ_CHECK(web_service.requests == 3, "the host got a request after the transport went");
  return 0;
}
