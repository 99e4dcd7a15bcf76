// The test host's web service: routing to back ends, answers from the
// responder thread, cancellation, restarts and every route knob.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base64.h"
#include "foundation/context.h"
#include "host/curly_request.h"
#include "support/core/test_host.h"
#include "support/core/tests/recording_engine.h"

namespace halcyx {
namespace test {
namespace {

namespace ws = halcyx_web_service;

// Each test feeds encoded request texts into participant a's host through send and reads back what
// the service handed to the recording engine through answers. The fixture sets up two HTTP routes
// with overlapping prefixes and one DNS route, then starts a, and tests bend a route with SetKnobs
// before they send. Requests and answers are matched by request id, which the helpers get and
// lookup give out beside the text. Answers arrive on another thread, so a test must wait for
// idleness or for a delivery count before it looks at them.
const char kKeyServer[] = "https://ks.example/keyserver/";

// Builds the request with the library's own class, so the text has the form the service gets in
// real use. The id must be taken from this same object, since the answer is matched to it by
// req_id.
std::string get(const std::string& url, std::string* id) {
  CurlyHTTPRequest request =
      CurlyHTTPRequest::Get(Context::NewAnyThreadContext(Context::SourceApplication::kMeeting),
                            std::string(url), HTTPHeaders());
  *id = request.ReqID();
  return request.SerializeToWebServiceRequest();
}

std::string lookup(const std::string& domain, std::string* id) {
  CurlyDNSTXTLookupRequest request = CurlyDNSTXTLookupRequest::Make(
      Context::NewAnyThreadContext(Context::SourceApplication::kMeeting), domain);
  *id = request.ReqID();
  return request.SerializeToWebServiceRequest();
}

// Fills in the protobuf message by hand from an id alone, so a test can cancel a request long
// after the object that made it is gone.
std::string cancel(const std::string& id) {
  ws::Request request;
  request.mutable_cancel_request()->set_req_id(id);
  return EncodeWebServiceMessage(request);
}

bool decode(const std::string& text, ws::Response* response) {
  return ScriptedWebService::Decode(text, response);
}

class FakeWebServiceThreadsTest : public ::testing::Test {
 protected:
  // The initializer calls options(), which uses engines_, so engines_ has to stay declared before
  // host_. The same order makes the host go away before the engines it was given.
  FakeWebServiceThreadsTest() : host_(options()), a_(host_.Add("a")) {
    // The handler captures this reply by value, because it runs long after the constructor has
    // returned.
    Reply ks = Reply::Ok(200, "ks");
    ks.headers["Content-Type"] = "application/x-protobuf";
    host_.Routes().AddHttp(kKeyServer, [ks](const ws::HTTPRequest&) { return ks; });
    // This prefix also matches every key server URL, so a request there tells whether the longer
    // route wins.
    host_.Routes().AddHttp("https://ks.example/",
                           [](const ws::HTTPRequest&) { return Reply::Ok(200, "root"); });
    host_.Routes().AddDns("_hx.example.com", [](const ws::DNSTXTLookupRequest&) {
      return Reply::Records({"v=1", "k=2"});
    });
    // An ASSERT macro returns from the function it stands in, which a constructor does not allow,
    // so a failed start is only noted here.
    EXPECT_TRUE(a_.Start());
  }

  TestHost::Options options() {
    TestHost::Options o;
    o.engine = engines_.Factory();
    return o;
  }

  // answers gives the texts the engine received, in order.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    const std::string prefix = "WebServiceResponse(";
    // Only the newest engine is read, so after a restart the texts of the earlier one no longer
    // count. At least one engine must have been made, or the index wraps around.
    for (const auto& t : engines_.At(engines_.Made() - 1).Texts()) {
      if (t.compare(0, prefix.size(), prefix) == 0) {
        // Cuts the 19 characters of the prefix and the closing bracket: for
        // "WebServiceResponse(abc)", 23 characters long, it keeps 23 - 19 - 1 = 3 of them, "abc".
        out.push_back(t.substr(prefix.size(), t.size() - prefix.size() - 1));
      }
    }
    return out;
  }

  // send hands one request text to a's host and waits until the service is
  // idle again.
  void send(const std::string& text) {
    a_.App().WebServiceRequest(text);
    // A failure here leaves send but not the test that called it. A held answer does not keep the
    // service busy: the tests below send to a held route and still get past this wait.
    ASSERT_TRUE(a_.Web().WaitIdle());
  }

  RecordingEngines engines_;
  TestHost host_;
  Participant& a_;
};

TEST_F(FakeWebServiceThreadsTest, RoutesByLongestPrefixAndByDomain) {
  std::string ks, root, dns, none;
  send(get(std::string(kKeyServer) + "v1/server-keys", &ks));
  send(get("https://ks.example/other", &root));
  // The route was added in lower case and without the final dot, so this name matches only if case
  // and a trailing dot are ignored.
  send(lookup("_HX.Example.COM.", &dns));
  send(get("https://nowhere.example/p?access_token=abc#f", &none));

  const auto texts = answers();
  // Each send waited for its answer, so the texts stand in the order of the requests. The count is
  // asserted first because the lines below index into them.
  ASSERT_EQ(texts.size(), 4u);
  ws::Response r;
  ASSERT_TRUE(decode(texts[0], &r));
  EXPECT_EQ(r.http_response().req_id(), ks);
  EXPECT_EQ(r.http_response().status(), 200u);
  EXPECT_EQ(r.http_response().body(), "ks");
  ASSERT_TRUE(decode(texts[1], &r));
  EXPECT_EQ(r.http_response().req_id(), root);
  EXPECT_EQ(r.http_response().body(), "root");
  ASSERT_TRUE(decode(texts[2], &r));
  EXPECT_EQ(r.dns_txt_lookup_response().req_id(), dns);
  EXPECT_EQ(std::vector<std::string>(r.dns_txt_lookup_response().records().begin(),
                                     r.dns_txt_lookup_response().records().end()),
            (std::vector<std::string>{"v=1", "k=2"}));
  ASSERT_TRUE(decode(texts[3], &r));
  EXPECT_EQ(r.http_response().req_id(), none);
  // A request without a route is still answered, with an error that leaves out the query and the
  // fragment, so the access token does not show up in it.
  EXPECT_EQ(r.http_response().error(), "no route for GET https://nowhere.example/p");

  EXPECT_EQ(host_.Routes().Hits(kKeyServer), 1u);
  // Two of the requests began with this prefix, but the one that went to the longer route is not
  // counted here.
  EXPECT_EQ(host_.Routes().Hits("https://ks.example/"), 1u);
  EXPECT_EQ(host_.Routes().Hits("_hx.example.com"), 1u);
  // The journal shows the requests without their queries.
  const auto calls = host_.Journal().Calls("a");
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "WebServiceRequest(HTTP GET https://nowhere.example/p)"),
            1);
}

TEST_F(FakeWebServiceThreadsTest, AnswersComeFromTheResponderThread) {
  // Even a back end that asks for an answer inside the call gets it from
  // the responder thread.
  host_.Routes().AddHttp("https://inline.example/", [](const ws::HTTPRequest&) {
    Reply r = Reply::Ok();
    r.inline_answer = true;
    return r;
  });
  std::string id;
  const std::string text = get("https://inline.example/x", &id);
  // The request is made on the driver thread, as a main-thread caller would;
  // an answer inside the call would come on that thread.
  ASSERT_TRUE(host_.Driver().RunOnMainThread([&] { a_.App().WebServiceRequest(text); }));
  // RunOnMainThread covers only the request call itself; the answer follows on its own thread and
  // needs this wait.
  ASSERT_TRUE(a_.Web().WaitIdle());
  send(get(std::string(kKeyServer) + "x", &id));

  const auto threads = a_.Web().AnswerThreads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_NE(threads[0], host_.Main().Id());
  // Counting the matches keeps the loop from passing when the engine got no answer at all.
  size_t seen = 0;
  for (const auto& call : engines_.At(0).Calls()) {
    if (call.text.rfind("WebServiceResponse(", 0) != 0) continue;
    EXPECT_EQ(call.thread, threads[0]);
    ++seen;
  }
  EXPECT_EQ(seen, 2u);
}

TEST_F(FakeWebServiceThreadsTest, NothingIsAnsweredAfterACancel) {
  RouteKnobs held;
  held.hold = true;
  // The answer is kept back, so that the cancel surely comes before it.
  ASSERT_TRUE(host_.Routes().SetKnobs(kKeyServer, held));
  std::string before;
  send(get(std::string(kKeyServer) + "a", &before));
  send(cancel(before));
  a_.Web().ReleaseHeld();
  // A dropped answer counts as a delivery too; otherwise this wait could not end, as nothing
  // reaches the engine.
  ASSERT_TRUE(a_.Web().WaitForDeliveries(1));
  ASSERT_TRUE(a_.Web().WaitIdle());
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(a_.Web().Dropped(), 1u);

  // Default knobs replace the whole set, which lifts the hold for the second half. There the
  // answer is out before the cancel comes.
  ASSERT_TRUE(host_.Routes().SetKnobs(kKeyServer, RouteKnobs{}));
  std::string answered;
  send(get(std::string(kKeyServer) + "b", &answered));
  send(cancel(answered));
  EXPECT_EQ(answers().size(), 1u);
  // A cancel that comes too late is still recorded, though it drops nothing: the count below stays
  // at 1.
  EXPECT_EQ(a_.Web().CancelledIds(), (std::vector<std::string>{before, answered}));
  EXPECT_EQ(a_.Web().Dropped(), 1u);
}

TEST_F(FakeWebServiceThreadsTest, AnswersToAnEngineBeforeARestartAreDropped) {
  RouteKnobs held;
  held.hold = true;
  ASSERT_TRUE(host_.Routes().SetKnobs(kKeyServer, held));
  std::string id;
  send(get(std::string(kKeyServer) + "a", &id));
  // The answer still held now belongs to the first engine, while answers() reads the second one
  // from here on. Dropped() shows that it was thrown away and not just late.
  ASSERT_TRUE(a_.Restart());
  a_.Web().ReleaseHeld();
  ASSERT_TRUE(a_.Web().WaitForDeliveries(1));
  ASSERT_TRUE(a_.Web().WaitIdle());
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(a_.Web().Dropped(), 1u);
}

TEST_F(FakeWebServiceThreadsTest, EveryKnobBendsTheAnswer) {
  struct Case {
    const char* name;
    RouteKnobs knobs;
    // How many answers one request brings under these knobs. With 0, check must be null, since
    // there may be no last answer to give it.
    size_t answers;
    // check looks at the last answer.
    std::function<void(const std::string& text)> check;
  };
  // Lets a table row start from the defaults and change one knob within a single expression.
  auto knobs = [](std::function<void(RouteKnobs&)> set) {
    RouteKnobs k;
    set(k);
    return k;
  };
  const auto http = [](const std::string& text) {
    ws::Response r;
    EXPECT_TRUE(decode(text, &r));
    return r.http_response();
  };
  const Case cases[] = {
      {"drop", knobs([](RouteKnobs& k) { k.drop = true; }), 0, nullptr},
      {"duplicate", knobs([](RouteKnobs& k) { k.copies = 2; }), 2,
       [&](const std::string& t) { EXPECT_EQ(http(t).body(), "ks"); }},
      {"not base64", knobs([](RouteKnobs& k) { k.garble = RouteKnobs::Garble::kNotBase64; }), 1,
       [](const std::string& t) {
         EXPECT_THROW(base64::decode_standard_strict(t), std::exception);
       }},
      {"not a Response", knobs([](RouteKnobs& k) { k.garble = RouteKnobs::Garble::kNotAResponse; }),
       1,
       [](const std::string& t) {
         ws::Response r;
         // The base64 layer decodes here and the protobuf parse fails, whereas the row before
         // already fails at the base64 layer.
         EXPECT_FALSE(r.ParseFromString(base64::decode_standard_strict(t)));
       }},
      {"error", knobs([](RouteKnobs& k) { k.error = "connection reset"; }), 1,
       [&](const std::string& t) {
         EXPECT_EQ(http(t).error(), "connection reset");
         EXPECT_FALSE(http(t).has_status());
       }},
      {"status", knobs([](RouteKnobs& k) { k.status = 503; }), 1,
       [&](const std::string& t) {
         EXPECT_EQ(http(t).status(), 503u);
         EXPECT_EQ(http(t).body(), "ks");
       }},
      {"upper-case headers",
       knobs([](RouteKnobs& k) { k.header_case = RouteKnobs::HeaderCase::kUpper; }), 1,
       [&](const std::string& t) { EXPECT_EQ(http(t).headers().count("CONTENT-TYPE"), 1u); }},
      {"mixed-case headers",
       knobs([](RouteKnobs& k) { k.header_case = RouteKnobs::HeaderCase::kMixed; }), 1,
       [&](const std::string& t) { EXPECT_EQ(http(t).headers().count("CoNtEnT-TyPe"), 1u); }},
      {"as the back end says", RouteKnobs{}, 1,
       [&](const std::string& t) {
         EXPECT_EQ(http(t).headers().count("Content-Type"), 1u);
         EXPECT_EQ(http(t).status(), 200u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row replaces the knobs of the one before. The last row sets plain defaults and so also
    // shows that nothing lingers.
    ASSERT_TRUE(host_.Routes().SetKnobs(kKeyServer, c.knobs));
    // All rows share one engine and its answers pile up, so each row checks growth: "drop" stays
    // at 0, "duplicate" goes from 0 to 2, "not base64" from 2 to 3.
    const size_t before = answers().size();
    const size_t delivered = a_.Web().Delivered();
    std::string id;
    send(get(std::string(kKeyServer) + c.name, &id));
    ASSERT_TRUE(a_.Web().WaitForDeliveries(delivered + c.answers));
    const auto texts = answers();
    ASSERT_EQ(texts.size(), before + c.answers);
    if (c.check) c.check(texts.back());
  }
}

TEST_F(FakeWebServiceThreadsTest, DelayAndHoldKeepAnAnswerBack) {
  RouteKnobs late;
  // Far longer than the test runs, so this answer does not arrive during it.
  late.delay = std::chrono::hours(1);
  ASSERT_TRUE(host_.Routes().SetKnobs("https://ks.example/", late));
  RouteKnobs held;
  held.hold = true;
  ASSERT_TRUE(host_.Routes().SetKnobs("_hx.example.com", held));
  std::string slow, waiting, quick;
  a_.App().WebServiceRequest(get("https://ks.example/slow", &slow));
  a_.App().WebServiceRequest(lookup("_hx.example.com", &waiting));
  a_.App().WebServiceRequest(get(std::string(kKeyServer) + "quick", &quick));
  // Waits for a number of deliveries, as two of the three answers are kept back on purpose. The
  // quick one was asked for last and still comes first.
  ASSERT_TRUE(a_.Web().WaitForDeliveries(1));
  ws::Response r;
  ASSERT_EQ(answers().size(), 1u) << "the delayed and the held answer wait";
  ASSERT_TRUE(decode(answers()[0], &r));
  EXPECT_EQ(r.http_response().req_id(), quick);

  a_.Web().ReleaseHeld();
  ASSERT_TRUE(a_.Web().WaitForDeliveries(2));
  // Releasing frees the held answer but not the delayed one, so there are two answers and not
  // three.
  ASSERT_EQ(answers().size(), 2u);
  ASSERT_TRUE(decode(answers()[1], &r));
  EXPECT_EQ(r.dns_txt_lookup_response().req_id(), waiting);
}

}  // namespace
}  // namespace test
}  // namespace halcyx
