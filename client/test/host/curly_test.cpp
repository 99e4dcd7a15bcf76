#include "host/curly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "support/foundation/manual_clock.h"
#include "support/host/scripted_web_service.h"

namespace halcyx {
namespace {

using SrcApp = Context::SourceApplication;
using Map = std::map<std::string, std::string>;
using Records = std::vector<std::string>;
using test::Reply;
using test::ScriptedWebService;
using WsRequest = halcyx_web_service::Request;
using WsResponse = halcyx_web_service::Response;

// A guard against a hung test; passing never depends on it.
constexpr int64_t kGuardNs = 20'000'000'000;

std::shared_ptr<Context> workerCtx() { return Context::NewWorkerThreadContext(SrcApp::kMeeting); }

// Failure is how a wait ended when it did not return a value.
struct Failure {
  std::string type;
  int code = 0;
  int reason = 0;
  std::string message;
};

// outcomeOf waits on a fresh worker context (so the request's own context
// plays no part) and returns the value or the failure.
template <typename T>
std::pair<std::optional<T>, Failure> outcomeOf(AsyncValue<T>& value) {
  const auto ctx = workerCtx();
  try {
    return {value.waitForResolveAndGetWithTimeout(ctx, kGuardNs), Failure{}};
  } catch (const CurlError& e) {
    return {std::nullopt, Failure{"CurlError", e.code(), e.reason(), e.message()}};
  } catch (const ContextCanceledException& e) {
    return {std::nullopt, Failure{"ContextCanceledException", e.code(), e.reason(), e.message()}};
  } catch (const AsyncValueTimeoutError& e) {
    return {std::nullopt, Failure{"AsyncValueTimeoutError", e.code(), e.reason(), e.message()}};
  } catch (const InternalError& e) {
    return {std::nullopt, Failure{"InternalError", e.code(), e.reason(), e.message()}};
  }
}

template <typename T>
Failure failureOf(AsyncValue<T>& value) {
  auto outcome = outcomeOf(value);
  EXPECT_FALSE(outcome.first.has_value()) << "the value resolved";
  return outcome.second;
}

// The service's answer to `request` as `reply` says.
std::string answerTo(const WsRequest& request, const Reply& reply) {
  return ScriptedWebService::AnswerText(request, reply);
}

std::string idOf(const WsRequest& request) {
  if (request.has_http_request()) return request.http_request().req_id();
  if (request.has_dns_txt_lookup_request()) return request.dns_txt_lookup_request().req_id();
  return request.cancel_request().req_id();
}

Reply withHeaders(Map headers) {
  Reply r = Reply::Ok(200, "b");
  r.headers = std::move(headers);
  return r;
}

Reply dropped() { return Reply::Drop(); }

class CurlyThreadsTest : public ::testing::Test {
 protected:
  CurlyThreadsTest() { service_.SetSink(curly_.Init(&service_)); }

  void dropAll() {
    service_.SetScript([](const WsRequest&) { return dropped(); });
  }

  ScriptedWebService service_;  // outlives the transport
  Curly curly_{nullptr};
};

// --- binding ----------------------------------------------------------------------

TEST(CurlyTest, DoBeforeInitThrowsWithoutAHostCall) {
  Curly curly(nullptr);
  const auto ctx = workerCtx();
  for (int kind = 0; kind < 2; ++kind) {
    try {
      if (kind == 0) {
        curly.Do(CurlyHTTPRequest::Get(ctx, "https://h/", {}));
      } else {
        curly.Do(CurlyDNSTXTLookupRequest::Make(ctx, "example.com"));
      }
      ADD_FAILURE() << "sent";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 30);
      EXPECT_EQ(e.message(), "developer error: Curly is not initialized");
    }
  }
  EXPECT_EQ(curly.PendingRequests(), 0u);
  EXPECT_EQ(Curly::curlyCtxCbKey("hx|abc"), "curly:hx|abc");
}

TEST_F(CurlyThreadsTest, ASecondInitThrowsAndTheFirstBindingStays) {
  ScriptedWebService other;
  try {
    curly_.Init(&other);
    ADD_FAILURE() << "bound twice";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 30);
    EXPECT_EQ(e.message(), "developer error: Curly is initialized more than once");
  }
  auto value = curly_.Do(CurlyHTTPRequest::Get(workerCtx(), "https://h/", {}));
  EXPECT_TRUE(outcomeOf(*value).first.has_value());
  EXPECT_EQ(service_.Requests().size(), 1u);
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(CurlyThreadsTest, TheHostGetsExactlyTheEnvelopeText) {
  dropAll();
  const auto ctx = workerCtx();
  const CurlyHTTPRequest get = CurlyHTTPRequest::Get(ctx, "https://h/?a=1", {});
  const CurlyDNSTXTLookupRequest dns = CurlyDNSTXTLookupRequest::Make(ctx, "example.com");
  auto v1 = curly_.Do(get);
  auto v2 = curly_.Do(dns);
  const std::vector<std::string> texts = service_.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], get.SerializeToWebServiceRequest());
  EXPECT_EQ(texts[1], dns.SerializeToWebServiceRequest());
  const std::vector<WsRequest> received = service_.Requests();
  EXPECT_TRUE(received[1].has_dns_txt_lookup_request());
  EXPECT_FALSE(received[1].has_http_request() || received[1].has_cancel_request());
  EXPECT_EQ(curly_.PendingRequests(), 2u);
}

// --- answers ----------------------------------------------------------------------

// What the waiting caller gets for one answer shape.
struct Expected {
  enum class Outcome { kPending, kResponse, kRecords, kCurlError } outcome;
  uint64_t status;
  Map headers;
  std::string body;
  uint64_t extra_value;
  Records records;
  std::string error_message;
};

Expected pending() { return Expected{Expected::Outcome::kPending, 0, {}, "", 0, {}, ""}; }
Expected response(uint64_t status, Map headers = {}, std::string body = "", uint64_t extra = 0) {
  return Expected{
      Expected::Outcome::kResponse, status, std::move(headers), std::move(body), extra, {}, ""};
}
Expected records(Records r) {
  return Expected{Expected::Outcome::kRecords, 0, {}, "", 0, std::move(r), ""};
}
Expected curlError(std::string message) {
  return Expected{Expected::Outcome::kCurlError, 0, {}, "", 0, {}, std::move(message)};
}

struct AnswerCase {
  const char* name;
  bool dns;  // the request is a look-up
  // The texts the host sends for the request, in order.
  std::function<std::vector<std::string>(const WsRequest&)> answers;
  Expected expected;
};

std::vector<std::string> one(const WsRequest& q, const Reply& r) { return {answerTo(q, r)}; }

TEST_F(CurlyThreadsTest, AnswerShapes) {
  using O = Expected::Outcome;
  const std::vector<AnswerCase> cases = {
      {"404 without error is an answer", false,
       [](const WsRequest& q) { return one(q, Reply::Ok(404, "not here")); },
       response(404, {}, "not here")},
      {"error with status 200 fails", false,
       [](const WsRequest& q) {
         WsResponse r;
         auto* h = r.mutable_http_response();
         h->set_req_id(idOf(q));
         h->set_error("SSL connect error");
         h->set_status(200);
         h->set_body("ignored");
         return std::vector<std::string>{ScriptedWebService::Encode(r)};
       },
       curlError("curl error: SSL connect error")},
      {"mixed-case header names are lower-cased", false,
       [](const WsRequest& q) {
         return one(q, withHeaders({{"Content-Type", "a"}, {"X-HX-Trace", "B"}, {"date", "d"}}));
       },
       response(200, {{"content-type", "a"}, {"x-hx-trace", "B"}, {"date", "d"}}, "b")},
      {"no status reads 0, extra value passes through", false,
       [](const WsRequest& q) {
         Reply r = Reply::Ok(0, std::string("\x00\xff", 2));
         r.has_status = false;
         r.extra_value = 0xFFFFFFFFFFFFFFFFull;
         return one(q, r);
       },
       response(0, {}, std::string("\x00\xff", 2), 0xFFFFFFFFFFFFFFFFull)},
      {"an empty error is no error", false,
       [](const WsRequest& q) {
         WsResponse r;
         r.mutable_http_response()->set_req_id(idOf(q));
         r.mutable_http_response()->set_error("");
         r.mutable_http_response()->set_status(500);
         return std::vector<std::string>{ScriptedWebService::Encode(r)};
       },
       response(500)},
      {"two records in order", true,
       [](const WsRequest& q) {
         return one(q, Reply::Records({"v=hx1 b", "a"}));
       },
       records({"v=hx1 b", "a"})},
      {"no records", true, [](const WsRequest& q) { return one(q, Reply::Records({})); },
       records({})},
      {"look-up error", true, [](const WsRequest& q) { return one(q, Reply::Error("NXDOMAIN")); },
       curlError("curl error: NXDOMAIN")},
      {"second answer changes nothing", false,
       [](const WsRequest& q) {
         return std::vector<std::string>{answerTo(q, Reply::Ok(201)), answerTo(q, Reply::Ok(500)),
                                         answerTo(q, Reply::Error("late"))};
       },
       response(201)},
      {"both answers: the HTTP one counts", false,
       [](const WsRequest& q) {
         WsResponse r;
         r.mutable_http_response()->set_req_id(idOf(q));
         r.mutable_http_response()->set_status(202);
         r.mutable_dns_txt_lookup_response()->set_req_id(idOf(q));
         r.mutable_dns_txt_lookup_response()->set_error("ignored");
         return std::vector<std::string>{ScriptedWebService::Encode(r)};
       },
       response(202)},
      {"both answers: a look-up is not answered", true,
       [](const WsRequest& q) {
         WsResponse r;
         r.mutable_http_response()->set_req_id(idOf(q));
         r.mutable_dns_txt_lookup_response()->set_req_id(idOf(q));
         r.mutable_dns_txt_lookup_response()->add_records("x");
         return std::vector<std::string>{ScriptedWebService::Encode(r)};
       },
       pending()},
      {"unknown id", false,
       [](const WsRequest&) {
         WsRequest other;
         other.mutable_http_request()->set_req_id("hx|AAAAAAAAAAAAAAAAAAAAAA");
         return one(other, Reply::Ok());
       },
       pending()},
      {"the id answered as the other kind", false,
       [](const WsRequest& q) {
         WsResponse r;
         r.mutable_dns_txt_lookup_response()->set_req_id(idOf(q));
         return std::vector<std::string>{ScriptedWebService::Encode(r)};
       },
       pending()},
      {"not base64", false,
       [](const WsRequest& q) {
         // The right answer, with its padding cut off and a foreign character.
         std::string text = answerTo(q, Reply::Ok());
         return std::vector<std::string>{"*" + text, text.substr(1), "",
                                         answerTo(q, Reply::NotBase64())};
       },
       pending()},
      {"not a Response", true, [](const WsRequest& q) { return one(q, Reply::NotAResponse()); },
       pending()},
      {"a Response with neither answer", false,
       [](const WsRequest&) { return std::vector<std::string>{ScriptedWebService::Encode({})}; },
       pending()},
  };
  dropAll();
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ctx = workerCtx();
    std::shared_ptr<AsyncValue<CurlyResponse>> http;
    std::shared_ptr<AsyncValue<Records>> dns;
    if (c.dns) {
      dns = curly_.Do(CurlyDNSTXTLookupRequest::Make(ctx, "example.com"));
    } else {
      http = curly_.Do(CurlyHTTPRequest::Get(ctx, "https://h/", {}));
    }
    const WsRequest request = service_.Requests().back();
    for (const std::string& text : c.answers(request)) {
      service_.Send(text);
      ++delivered;
    }
    ASSERT_TRUE(service_.WaitForDeliveries(delivered));
    EXPECT_EQ(service_.SinkThrows(), 0u);

    switch (c.expected.outcome) {
      case O::kPending: {
        EXPECT_FALSE(c.dns ? dns->IsResolved() : http->IsResolved());
        EXPECT_EQ(curly_.PendingRequests(), 1u);
        // The request is as it was: its real answer still resolves it.
        service_.Send(answerTo(request, Reply::Ok(204)));
        ++delivered;
        if (c.dns) {
          EXPECT_TRUE(outcomeOf(*dns).first.has_value());
        } else {
          EXPECT_EQ(outcomeOf(*http).first.value().status, 204u);
        }
        break;
      }
      case O::kResponse: {
        const std::optional<CurlyResponse> r = outcomeOf(*http).first;
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.expected.status);
        if (!c.expected.headers.empty()) {
          EXPECT_EQ(r->headers.GetAll(), c.expected.headers);
        }
        if (!c.expected.body.empty()) {
          EXPECT_EQ(r->body, c.expected.body);
        }
        EXPECT_EQ(r->extra_value, c.expected.extra_value);
        break;
      }
      case O::kRecords: {
        const std::optional<Records> r = outcomeOf(*dns).first;
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.expected.records);
        break;
      }
      case O::kCurlError: {
        const Failure f = c.dns ? failureOf(*dns) : failureOf(*http);
        EXPECT_EQ(f.type, "CurlError");
        EXPECT_EQ(f.code, 5001);
        EXPECT_EQ(f.message, c.expected.error_message);
        break;
      }
    }
    ASSERT_TRUE(service_.WaitForDeliveries(delivered));
    EXPECT_EQ(curly_.PendingRequests(), 0u);
  }
  EXPECT_TRUE(service_.CancelledIds().empty());
}

TEST_F(CurlyThreadsTest, LateRepeatedAndGarbledAnswersFromTheHostsThread) {
  // Per request, in order: a late answer sent twice, a garbled text, one
  // that is not base64, and an answer for another id.
  std::atomic<int> n{0};
  service_.SetScript([&n](const WsRequest& q) {
    switch (n++) {
      case 0: {
        Reply r = Reply::Ok(200, "late");
        r.delay = std::chrono::milliseconds(5);
        r.copies = 2;
        return r;
      }
      case 1:
        return Reply::NotAResponse();
      case 2:
        return Reply::NotBase64();
      default: {
        WsRequest other = q;
        other.mutable_http_request()->set_req_id("hx|other");
        return Reply::Raw(answerTo(other, Reply::Ok()));
      }
    }
  });
  std::vector<std::shared_ptr<AsyncValue<CurlyResponse>>> values;
  for (int i = 0; i < 4; ++i) {
    values.push_back(curly_.Do(CurlyHTTPRequest::Get(workerCtx(), "https://h/", {})));
  }
  ASSERT_TRUE(service_.WaitForDeliveries(5));
  ASSERT_TRUE(service_.WaitIdle());
  EXPECT_EQ(service_.SinkThrows(), 0u);
  EXPECT_EQ(outcomeOf(*values[0]).first.value().body, "late");
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(values[i]->IsResolved()) << i;
  EXPECT_EQ(curly_.PendingRequests(), 3u);
}

// A request's bound is judged on the host's text before it is decoded: the
// oversized answer's text is not base64 past its start, and it settles the
// request all the same. Requests without a bound take any size.
TEST_F(CurlyThreadsTest, AnAnswerTextOverTheRequestsBoundIsRefusedUndecoded) {
  constexpr size_t kBound = 1000;
  const size_t limit = Curly::MaxAnswerTextBytes(kBound);
  EXPECT_EQ(limit, 4 * ((kBound + 64 * 1024 + 2) / 3));
  const std::string big(2 * limit, 'b');
  service_.SetScript([&](const WsRequest& q) {
    const std::string& url = q.http_request().url();
    if (url == "https://h/garbled") {
      std::string text = answerTo(q, Reply::Ok(200, big));
      text.replace(1024, std::string::npos, text.size() - 1024, '*');
      return Reply::Raw(text);
    }
    if (url == "https://h/one-over") {
      std::string text = answerTo(q, Reply::Ok(200, big));
      text.resize(limit + 1);
      return Reply::Raw(text);
    }
    if (url == "https://h/at-bound") return Reply::Ok(200, std::string(kBound, 'a'));
    return Reply::Ok(200, big);
  });
  const auto send = [&](const char* url, bool bounded) {
    CurlyHTTPRequest request = CurlyHTTPRequest::Get(workerCtx(), url, {});
    if (bounded) request.SetMaxAnswerBodyBytes(kBound);
    return curly_.Do(request);
  };
  const auto garbled = send("https://h/garbled", true);
  const auto one_over = send("https://h/one-over", true);
  const auto at_bound = send("https://h/at-bound", true);
  const auto unbounded = send("https://h/big", false);
  ASSERT_TRUE(service_.WaitIdle());

  for (const auto* value : {&garbled, &one_over}) {
    const Failure f = failureOf(**value);
    EXPECT_EQ(f.type, "InternalError");
    EXPECT_EQ(f.code, 5001);
    EXPECT_EQ(f.reason, 0);
    EXPECT_EQ(f.message.substr(0, 12), "answer text ");
    EXPECT_NE(f.message.find(" bytes is over the limit of " + std::to_string(limit) + " bytes"),
              std::string::npos)
        << f.message;
  }
  EXPECT_EQ(outcomeOf(*at_bound).first.value().body, std::string(kBound, 'a'));
  EXPECT_EQ(outcomeOf(*unbounded).first.value().body.size(), big.size());
  EXPECT_EQ(curly_.PendingRequests(), 0u);
  EXPECT_TRUE(service_.CancelledIds().empty());
}

TEST_F(CurlyThreadsTest, HeaderNamesDifferingInCaseLeaveOneEntry) {
  service_.SetScript([](const WsRequest&) {
    return withHeaders({{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"SET-COOKIE", "c"}});
  });
  auto value = curly_.Do(CurlyHTTPRequest::Get(workerCtx(), "https://h/", {}));
  const CurlyResponse r = outcomeOf(*value).first.value();
  ASSERT_EQ(r.headers.GetAll().size(), 1u);
  EXPECT_EQ(std::set<std::string>({"a", "b", "c"}).count(r.headers.Get("set-cookie")), 1u);
}

TEST_F(CurlyThreadsTest, AnAnswerFromInsideTheHostCallIsTaken) {
  // The host answers on the calling thread before WebServiceRequest
  // returns; the transport holds no lock across the host call.
  service_.SetScript([](const WsRequest&) {
    Reply r = Reply::Ok(200, "inline");
    r.inline_answer = true;
    return r;
  });
  auto value = curly_.Do(CurlyHTTPRequest::Get(workerCtx(), "https://h/", {}));
  EXPECT_TRUE(value->IsResolved());
  EXPECT_EQ(outcomeOf(*value).first.value().body, "inline");
  EXPECT_EQ(curly_.PendingRequests(), 0u);
}

TEST_F(CurlyThreadsTest, WaitsOnTheMainThreadAreRefusedSettledOrNot) {
  dropAll();
  auto value = curly_.Do(CurlyHTTPRequest::Get(workerCtx(), "https://h/", {}));
  const auto main = Context::NewMainThreadContext(SrcApp::kMeeting);
  for (int settled = 0; settled < 2; ++settled) {
    SCOPED_TRACE(settled);
    try {
      value->waitForResolveAndGetWithTimeout(main, kGuardNs);
      ADD_FAILURE() << "waited on the main thread";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 133);
      EXPECT_EQ(e.message(), "Cannot block waiting for AsyncValue resolution on the main thread");
    }
    service_.Send(answerTo(service_.Requests().back(), Reply::Ok()));
    ASSERT_TRUE(service_.WaitForDeliveries(1));
  }
}

// --- request ids ------------------------------------------------------------------

TEST_F(CurlyThreadsTest, APendingIdIsRefusedBeforeTheHostSeesIt) {
  dropAll();
  const auto ctx = workerCtx();
  CurlyHTTPRequest request = CurlyHTTPRequest::Get(ctx, "https://h/", {});
  auto first = curly_.Do(request);
  try {
    curly_.Do(request);
    ADD_FAILURE() << "sent twice";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 31);
    EXPECT_EQ(e.message(), "developer error: duplicate WebServiceReqID");
  }
  EXPECT_EQ(service_.Requests().size(), 1u);
  EXPECT_EQ(curly_.PendingRequests(), 1u);

  request.ResetRequestID();
  auto second = curly_.Do(request);
  EXPECT_EQ(service_.Requests().size(), 2u);
  service_.Send(answerTo(service_.Requests()[0], Reply::Ok(201)));
  EXPECT_EQ(outcomeOf(*first).first.value().status, 201u);
  EXPECT_FALSE(second->IsResolved());
}

TEST_F(CurlyThreadsTest, TheSameIdMaySettleAndGoAgain) {
  // A caller may send the very same request again once it has settled; the
  // first value, let go later, must not withdraw the second request.
  service_.SetScript([](const WsRequest&) { return Reply::Error("reset by peer"); });
  const auto ctx = workerCtx();
  const CurlyHTTPRequest request = CurlyHTTPRequest::Get(ctx, "https://h/", {});
  auto first = curly_.Do(request);
  EXPECT_EQ(failureOf(*first).type, "CurlError");

  dropAll();
  auto second = curly_.Do(request);
  first.reset();
  EXPECT_EQ(curly_.PendingRequests(), 1u);
  EXPECT_TRUE(service_.CancelledIds().empty());
  service_.Send(answerTo(service_.Requests()[1], Reply::Ok(200, "second")));
  EXPECT_EQ(outcomeOf(*second).first.value().body, "second");
}

TEST_F(CurlyThreadsTest, AThrowingHostLeavesNothingBehind) {
  service_.SetScript([](const WsRequest&) { return Reply::Throw(); });
  const auto ctx = workerCtx();
  const CurlyHTTPRequest request = CurlyHTTPRequest::Get(ctx, "https://h/", {});
  EXPECT_THROW(curly_.Do(request), std::runtime_error);
  EXPECT_EQ(curly_.PendingRequests(), 0u);

  // Neither the entry nor the cancel registration stayed: the same request
  // goes again on the same context, and a cancellation reaches only it.
  dropAll();
  auto value = curly_.Do(request);
  ctx->Cancel();
  EXPECT_EQ(failureOf(*value).type, "ContextCanceledException");
  EXPECT_EQ(service_.CancelledIds(), std::vector<std::string>{request.ReqID()});
}

// --- cancellation -----------------------------------------------------------------

TEST_F(CurlyThreadsTest, CancellingAPendingRequestRejectsItAndTellsTheHost) {
  // The host holds its answers until after the cancellation.
  service_.SetScript([](const WsRequest& q) {
    Reply r = q.has_http_request() ? Reply::Ok() : Reply::Records({"x"});
    r.hold = true;
    return r;
  });
  const auto ctx = workerCtx();
  const CurlyHTTPRequest get = CurlyHTTPRequest::Get(ctx, "https://h/", {});
  const CurlyDNSTXTLookupRequest dns = CurlyDNSTXTLookupRequest::Make(ctx, "example.com");
  auto v1 = curly_.Do(get);
  auto v2 = curly_.Do(dns);
  ctx->Cancel();

  for (const Failure& f : {failureOf(*v1), failureOf(*v2)}) {
    EXPECT_EQ(f.type, "ContextCanceledException");
    EXPECT_EQ(f.code, 3);
    EXPECT_EQ(f.reason, 16);
    EXPECT_EQ(f.message, "context canceled");
  }
  const std::vector<WsRequest> received = service_.Requests();
  ASSERT_EQ(received.size(), 4u);
  std::set<std::string> cancelled;
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_TRUE(received[i].has_cancel_request());
    EXPECT_FALSE(received[i].has_http_request() || received[i].has_dns_txt_lookup_request());
    cancelled.insert(received[i].cancel_request().req_id());
  }
  EXPECT_EQ(cancelled, (std::set<std::string>{get.ReqID(), dns.ReqID()}));
  EXPECT_EQ(curly_.PendingRequests(), 0u);

  // Answers after the cancellation change nothing.
  service_.ReleaseHeld();
  ASSERT_TRUE(service_.WaitForDeliveries(2));
  EXPECT_EQ(failureOf(*v1).type, "ContextCanceledException");
  EXPECT_EQ(service_.SinkThrows(), 0u);
}

TEST_F(CurlyThreadsTest, AnAnswerUnregistersTheCancellation) {
  const auto ctx = workerCtx();
  auto value = curly_.Do(CurlyHTTPRequest::Get(ctx, "https://h/", {}));
  ASSERT_TRUE(outcomeOf(*value).first.has_value());
  ctx->Cancel();  // runs the context's callbacks on this thread, now
  EXPECT_TRUE(service_.CancelledIds().empty());
  EXPECT_EQ(service_.Requests().size(), 1u);
}

TEST_F(CurlyThreadsTest, ACancelledContextSendsNothing) {
  const auto ctx = workerCtx();
  ctx->Cancel();
  auto http = curly_.Do(CurlyHTTPRequest::Get(ctx, "https://h/", {}));
  auto dns = curly_.Do(CurlyDNSTXTLookupRequest::Make(ctx, "example.com"));
  EXPECT_TRUE(http->IsResolved() && dns->IsResolved());
  EXPECT_EQ(failureOf(*http).type, "ContextCanceledException");
  EXPECT_EQ(failureOf(*dns).type, "ContextCanceledException");
  EXPECT_TRUE(service_.Texts().empty());
  EXPECT_EQ(curly_.PendingRequests(), 0u);
}

// --- giving up ----------------------------------------------------------------------

// Waits on these values run on a clock that moves only when the test says so;
// the host answers nothing.
class CurlyGiveUpThreadsTest : public ::testing::Test {
 protected:
  CurlyGiveUpThreadsTest() {
    service_.SetSink(curly_.Init(&service_));
    service_.SetScript([](const WsRequest&) { return dropped(); });
  }

  test::ManualClock clock_;
  ScriptedWebService service_;
  Curly curly_{nullptr, &clock_};
};

TEST_F(CurlyGiveUpThreadsTest, APassedDeadlineWithdrawsTheRequest) {
  const auto ctx = workerCtx();
  const CurlyHTTPRequest request = CurlyHTTPRequest::Get(ctx, "https://h/", {});
  auto value = curly_.Do(request);
  Failure seen;
  std::thread waiter([&] {
    try {
      value->waitForResolveAndGetWithTimeout(ctx, int64_t{5'000'000'000});
    } catch (const InternalError& e) {
      seen = Failure{"", e.code(), e.reason(), e.message()};
    }
  });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(5'000'000'000);
  waiter.join();
  EXPECT_EQ(seen.code, 1);
  EXPECT_EQ(seen.reason, 132);
  EXPECT_EQ(seen.message, "AsyncValue did not resolve before timeout");

  EXPECT_EQ(service_.CancelledIds(), std::vector<std::string>{request.ReqID()});
  EXPECT_EQ(curly_.PendingRequests(), 0u);
  // A late answer changes nothing; the value stays timed out for every wait.
  service_.Send(ScriptedWebService::AnswerText(service_.Requests()[0], Reply::Ok()));
  ASSERT_TRUE(service_.WaitForDeliveries(1));
  EXPECT_EQ(failureOf(*value).type, "AsyncValueTimeoutError");
  // Nothing stayed registered on the context either.
  ctx->Cancel();
  EXPECT_EQ(service_.CancelledIds().size(), 1u);
}

TEST_F(CurlyThreadsTest, ALetGoValueWithdrawsTheRequest) {
  dropAll();
  const auto ctx = workerCtx();
  const CurlyDNSTXTLookupRequest request = CurlyDNSTXTLookupRequest::Make(ctx, "example.com");
  auto value = curly_.Do(request);
  EXPECT_EQ(curly_.PendingRequests(), 1u);
  value.reset();
  EXPECT_EQ(service_.CancelledIds(), std::vector<std::string>{request.ReqID()});
  EXPECT_EQ(curly_.PendingRequests(), 0u);
  ctx->Cancel();
  EXPECT_EQ(service_.CancelledIds().size(), 1u);
}

// --- destruction --------------------------------------------------------------------

TEST(CurlyDestructionThreadsTest, PendingValuesFailAndNothingReachesTheDeadTransport) {
  ScriptedWebService service;
  service.SetScript([](const WsRequest&) { return dropped(); });
  auto curly = std::make_unique<Curly>(nullptr);
  service.SetSink(curly->Init(&service));

  std::vector<std::shared_ptr<Context>> contexts;
  std::vector<std::shared_ptr<AsyncValue<CurlyResponse>>> http;
  std::vector<std::shared_ptr<AsyncValue<Records>>> dns;
  for (int i = 0; i < 4; ++i) {
    contexts.push_back(workerCtx());
    http.push_back(curly->Do(CurlyHTTPRequest::Get(contexts.back(), "https://h/", {})));
    dns.push_back(curly->Do(CurlyDNSTXTLookupRequest::Make(contexts.back(), "example.com")));
  }
  // A waiter blocked while the transport goes.
  Failure blocked;
  std::thread waiter([&] { blocked = failureOf(*http[0]); });
  curly.reset();
  waiter.join();

  // Not a CurlError: a caller that retries transport failures stops here.
  EXPECT_EQ(blocked.type, "InternalError");
  EXPECT_EQ(blocked.code, 1);
  EXPECT_EQ(blocked.reason, 30);
  EXPECT_EQ(blocked.message, "Curly has been shut down");
  for (auto& v : http) EXPECT_EQ(failureOf(*v).message, "Curly has been shut down");
  for (auto& v : dns) EXPECT_EQ(failureOf(*v).message, "Curly has been shut down");

  // Cancellations, answers and released values after the transport is gone.
  for (auto& ctx : contexts) ctx->Cancel();
  const std::vector<WsRequest> sent = service.Requests();
  for (const WsRequest& q : sent) service.Send(ScriptedWebService::AnswerText(q, Reply::Ok()));
  ASSERT_TRUE(service.WaitForDeliveries(sent.size()));
  http.clear();
  dns.clear();
  EXPECT_TRUE(service.CancelledIds().empty());
  EXPECT_EQ(service.Requests().size(), 8u);
  EXPECT_EQ(service.SinkThrows(), 0u);
}

// --- races --------------------------------------------------------------------------

TEST_F(CurlyThreadsTest, CancelRacesAnswer) {
  // The service answers at once from its thread while this thread cancels.
  // Whichever wins, the value settles once, and the host hears of a
  // cancellation exactly when the cancellation won.
  constexpr int kRounds = 300;
  int cancelled = 0;
  std::set<std::string> cancelled_ids;
  for (int i = 0; i < kRounds; ++i) {
    const auto ctx = workerCtx();
    auto value = curly_.Do(CurlyHTTPRequest::Get(ctx, "https://h/", {}));
    ctx->Cancel();
    const auto outcome = outcomeOf(*value);
    if (!outcome.first) {
      ASSERT_EQ(outcome.second.type, "ContextCanceledException");
      ++cancelled;
      cancelled_ids.insert(idOf(service_.Requests().back()));
    }
  }
  ASSERT_TRUE(service_.WaitIdle());
  std::vector<std::string> sent_cancels = service_.CancelledIds();
  EXPECT_EQ(std::set<std::string>(sent_cancels.begin(), sent_cancels.end()), cancelled_ids);
  EXPECT_EQ(sent_cancels.size(), static_cast<size_t>(cancelled));
  EXPECT_EQ(curly_.PendingRequests(), 0u);
  EXPECT_EQ(service_.SinkThrows(), 0u);
}

TEST_F(CurlyThreadsTest, CancelRacesDoAndTheHostNeverSeesACancelFirst) {
  // Another thread cancels while Do is anywhere in its steps. Every value
  // settles, and a cancel request only ever follows its request.
  constexpr int kRounds = 200;
  std::vector<std::shared_ptr<AsyncValue<CurlyResponse>>> values;
  for (int i = 0; i < kRounds; ++i) {
    const auto ctx = workerCtx();
    std::thread canceller([ctx] { ctx->Cancel(); });
    values.push_back(curly_.Do(CurlyHTTPRequest::Get(ctx, "https://h/", {})));
    canceller.join();
  }
  for (auto& v : values) {
    const auto outcome = outcomeOf(*v);
    if (!outcome.first) {
      EXPECT_EQ(outcome.second.type, "ContextCanceledException");
    }
  }
  ASSERT_TRUE(service_.WaitIdle());
  std::set<std::string> requested;
  for (const WsRequest& q : service_.Requests()) {
    if (q.has_cancel_request()) {
      EXPECT_EQ(requested.count(q.cancel_request().req_id()), 1u) << "cancel before request";
    } else {
      requested.insert(idOf(q));
    }
  }
  EXPECT_EQ(curly_.PendingRequests(), 0u);
}

TEST_F(CurlyGiveUpThreadsTest, TimedOutWaitsOfManyRequestsLeaveNothingBehind) {
  constexpr int kRequests = 8;
  std::vector<std::thread> waiters;
  std::atomic<int> timed_out{0};
  std::vector<std::shared_ptr<Context>> contexts;
  for (int i = 0; i < kRequests; ++i) contexts.push_back(workerCtx());
  for (int i = 0; i < kRequests; ++i) {
    waiters.emplace_back([&, i] {
      auto value = curly_.Do(CurlyHTTPRequest::Get(contexts[i], "https://h/", {}));
      try {
        value->waitForResolveAndGetWithTimeout(contexts[i], int64_t{1'000'000'000});
      } catch (const AsyncValueTimeoutError&) {
        ++timed_out;
      }
    });
  }
  ASSERT_TRUE(clock_.WaitForWaiters(kRequests));
  clock_.Advance(1'000'000'000);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(timed_out.load(), kRequests);
  EXPECT_EQ(curly_.PendingRequests(), 0u);
  EXPECT_EQ(service_.CancelledIds().size(), static_cast<size_t>(kRequests));
  for (auto& ctx : contexts) ctx->Cancel();
  EXPECT_EQ(service_.CancelledIds().size(), static_cast<size_t>(kRequests));
}

}  // namespace
}  // namespace halcyx
