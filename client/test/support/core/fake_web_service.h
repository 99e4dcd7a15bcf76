// The web service of the test host: requests are routed to in-process back
// ends (the fake key server, identity providers), and their answers go back
// to the requesting participant's engine from a responder thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/client/halcyx-web-service.pb.h"
#include "support/core/call_journal.h"
#include "support/host/scripted_web_service.h"

namespace halcyx {
namespace test {

// HttpBackend answers one HTTP request; DnsBackend one TXT look-up. They run
// on the library thread that made the request, with no lock of the test
// host held, and return what to answer (Reply::Ok with headers and body, or
// Reply::Records).
using HttpBackend = std::function<Reply(const halcyx_web_service::HTTPRequest& request)>;
using DnsBackend = std::function<Reply(const halcyx_web_service::DNSTXTLookupRequest& request)>;

// RouteKnobs bend the answers of one route, on top of what its back end
// says.
struct RouteKnobs {
  enum class Garble {
    kNone,
    kNotBase64,     // the answer text is not base64
    kNotAResponse,  // the answer is base64 of bytes that are no Response
  };
  enum class HeaderCase {
    kAsIs,
    kUpper,  // every header name in capitals
    kMixed,  // header names in alternating case, "CoNtEnT-TyPe"
  };

  std::chrono::microseconds delay{0};  // the answer leaves this much later (real time)
  bool drop = false;                   // no answer at all
  int copies = 1;                      // 2 or more send the answer again
  bool hold = false;                   // answers wait for FakeWebService::ReleaseHeld
  Garble garble = Garble::kNone;
  std::string error;               // non-empty: the answer is this transport error instead
  std::optional<uint64_t> status;  // replaces the back end's HTTP status
  HeaderCase header_case = HeaderCase::kAsIs;
};

// WebRoutes is the table of back ends that every participant's web service
// shares. HTTP requests go to the route whose URL prefix is the longest that
// starts the request's URL; look-ups to the route of their domain (compared
// without regard to ASCII case and a final "."). A request that no route
// takes gets a transport-error answer naming it: "no route for GET
// https://host/path" (the URL without its query and fragment, which may
// carry tokens) or "no route for TXT <domain>". Safe from any thread.
class WebRoutes {
 public:
  void AddHttp(const std::string& url_prefix, HttpBackend backend, RouteKnobs knobs = {});
  void AddDns(const std::string& domain, DnsBackend backend, RouteKnobs knobs = {});
  // SetKnobs replaces the knobs of a route (an HTTP prefix or a domain);
  // false when there is no such route.
  bool SetKnobs(const std::string& route, RouteKnobs knobs);

  // Answer is the reply for `request`, knobs applied. `route` receives the
  // route's name ("" when unrouted).
  Reply Answer(const halcyx_web_service::Request& request, std::string* route) const;
  // Hits counts the requests a route has taken.
  size_t Hits(const std::string& route) const;

  // UnroutedError is the error text of an unrouted request.
  static std::string UnroutedError(const halcyx_web_service::Request& request);

 private:
  struct Route {
    HttpBackend http;
    DnsBackend dns;
    RouteKnobs knobs;
  };

  static std::string domainKey(const std::string& domain);
  static Reply applyKnobs(Reply reply, const RouteKnobs& knobs);

  mutable std::mutex mutex_;
  std::map<std::string, Route> http_;           // by URL prefix; guarded by mutex_
  std::map<std::string, Route> dns_;            // by domainKey; guarded by mutex_
  mutable std::map<std::string, size_t> hits_;  // guarded by mutex_
};

// FakeWebService is one participant's web service: the scripted service with
// WebRoutes as its script. Choices:
// - It never answers inside WebServiceRequest: every answer leaves from the
//   service's own responder thread, after the call has returned.
// - A cancel request is recorded; an answer for a cancelled id that has not
//   left yet is dropped (Dropped counts it), so nothing is answered after
//   the cancellation.
// - Answers go to `sink`, the participant's WebServiceResponse. An answer to
//   a request that an engine made before the participant restarted it is
//   dropped as well: the new engine never sent it.
// - Every request text is recorded in the journal as an any-thread call
//   "WebServiceRequest(HTTP GET <url>)", "WebServiceRequest(DNS <domain>)",
//   "WebServiceRequest(cancel <id>)" (the URL without its query).
class FakeWebService : public ScriptedWebService {
 public:
  // None of the pointers is owned; all must outlive the service.
  // `generation` gives the number of the participant's current engine.
  FakeWebService(CallJournal* journal, std::string owner, const WebRoutes* routes,
                 std::function<uint64_t()> generation, Sink sink);

  void WebServiceRequest(const std::string& text) override;

  // Dropped counts the answers dropped for cancellation or restart.
  size_t Dropped() const;
  // AnswerThreads gives the ids of the threads that handed answers to the
  // sink.
  std::vector<std::thread::id> AnswerThreads() const;

 private:
  // Filter is what the responder thread needs to pass an answer on. The
  // base's sink holds it, so it lives until the responder has stopped.
  struct Filter {
    std::function<uint64_t()> generation;
    Sink sink;
    std::mutex mutex;
    std::set<std::string> cancelled;              // guarded by mutex
    std::map<std::string, uint64_t> made_by;      // request id -> engine; guarded by mutex
    size_t dropped = 0;                           // guarded by mutex
    std::vector<std::thread::id> answer_threads;  // guarded by mutex

    void Deliver(const std::string& text);
  };

  CallJournal* journal_;
  const std::string owner_;
  std::shared_ptr<Filter> filter_;
};

}  // namespace test
}  // namespace halcyx
