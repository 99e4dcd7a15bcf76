/*
 * Answers web requests in process and decides which answers may still reach the engine that asked.
 * WebServiceRequest journals a request, notes its id with the current engine generation, and hands
 * the text to the scripted base class. The script set in the constructor gets its reply from
 * WebRoutes, which picks a back end, runs it and bends the result with the route's knobs. The
 * answer text then passes through Filter::Deliver, which drops it if its id was cancelled or
 * belongs to an earlier generation, and otherwise gives it to the sink.
 */
#include "support/core/fake_web_service.h"

#include <utility>

#include "foundation/ascii.h"

namespace halcyx {
namespace test {

namespace {

// withoutQuery cuts a URL before its query or fragment.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// mixedCase gives capitals at the even positions and small letters at the
// odd ones: "CoNtEnT-TyPe".
std::string mixedCase(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const std::string one(1, name[i]);
    out += i % 2 == 0 ? ascii::to_upper(one) : ascii::to_lower(one);
  }
  return out;
}

// describe is the journal line of one request text.
std::string describe(const halcyx_web_service::Request& request) {
  if (request.has_http_request()) {
    const auto& http = request.http_request();
    return "HTTP " + http.method() + " " + withoutQuery(http.url());
  }
  if (request.has_dns_txt_lookup_request()) {
    return "DNS " + request.dns_txt_lookup_request().domain();
  }
  if (request.has_cancel_request()) return "cancel " + request.cancel_request().req_id();
  return "empty";
}

}  // namespace

// --- WebRoutes -------------------------------------------------------------------

std::string WebRoutes::domainKey(const std::string& domain) {
  // "Example.COM." and "example.com" both give "example.com"; just one final dot is removed.
  std::string key = ascii::to_lower(domain);
  if (!key.empty() && key.back() == '.') key.pop_back();
  return key;
}

void WebRoutes::AddHttp(const std::string& url_prefix, HttpBackend backend, RouteKnobs knobs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding a prefix again replaces its back end and knobs together, while the hits counted so far
  // stay.
  http_[url_prefix] = Route{std::move(backend), nullptr, std::move(knobs)};
}

void WebRoutes::AddDns(const std::string& domain, DnsBackend backend, RouteKnobs knobs) {
  std::lock_guard<std::mutex> lock(mutex_);
  dns_[domainKey(domain)] = Route{nullptr, std::move(backend), std::move(knobs)};
}

bool WebRoutes::SetKnobs(const std::string& route, RouteKnobs knobs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // HTTP prefixes are tried first and must match exactly, so a name present in both tables changes
  // only its HTTP route.
  auto http = http_.find(route);
  if (http != http_.end()) {
    http->second.knobs = std::move(knobs);
    return true;
  }
  auto dns = dns_.find(domainKey(route));
  if (dns == dns_.end()) return false;
  dns->second.knobs = std::move(knobs);
  return true;
}

size_t WebRoutes::Hits(const std::string& route) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts are filed under the name that Answer reports, which for a look-up is the domainKey
  // form: lower case, without the final dot.
  const auto it = hits_.find(route);
  return it == hits_.end() ? 0 : it->second;
}

std::string WebRoutes::UnroutedError(const halcyx_web_service::Request& request) {
  if (request.has_http_request()) {
    const auto& http = request.http_request();
    return "no route for " + http.method() + " " + withoutQuery(http.url());
  }
  return "no route for TXT " + request.dns_txt_lookup_request().domain();
}

// The order of the steps decides which knob wins: a drop beats everything, garbling replaces an
// error reply, and the status, delay and copies are applied last so that they also shape a reply
// that was swapped in above.
Reply WebRoutes::applyKnobs(Reply reply, const RouteKnobs& knobs) {
  if (knobs.drop) return Reply::Drop();
  if (!knobs.error.empty()) {
    Reply error = Reply::Error(knobs.error);
    // The error is a fresh reply, so the back end's own copies and delay are carried over to it.
    error.copies = reply.copies;
    error.delay = reply.delay;
    reply = std::move(error);
  }
  if (knobs.garble == RouteKnobs::Garble::kNotBase64) reply = Reply::NotBase64();
  if (knobs.garble == RouteKnobs::Garble::kNotAResponse) reply = Reply::NotAResponse();
  if (knobs.status) reply.status = *knobs.status;
  if (knobs.header_case != RouteKnobs::HeaderCase::kAsIs) {
    std::map<std::string, std::string> headers;
    for (const auto& h : reply.headers) {
      // Names that differ only in case become one entry here, and the value visited last is kept.
      headers[knobs.header_case == RouteKnobs::HeaderCase::kUpper ? ascii::to_upper(h.first)
                                                                  : mixedCase(h.first)] = h.second;
    }
    reply.headers = std::move(headers);
  }
  // Delays add up: 2 ms from the back end and 3 ms from the knobs make 5 ms. Copies are replaced
  // instead, and only by 2 or more.
  reply.delay += knobs.delay;
  if (knobs.copies > 1) reply.copies = knobs.copies;
  reply.hold = reply.hold || knobs.hold;
  // Answers always leave from the responder thread.
  reply.inline_answer = false;
  return reply;
}

Reply WebRoutes::Answer(const halcyx_web_service::Request& request, std::string* route) const {
  HttpBackend http;
  DnsBackend dns;
  RouteKnobs knobs;
  route->clear();
  {
    // The back end and knobs are copied out under the lock and used after it is released, so a
    // slow back end blocks no other request and one that calls AddHttp or SetKnobs does not
    // deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    if (request.has_http_request()) {
      const std::string& url = request.http_request().url();
      for (const auto& r : http_) {
        if (!HasPrefixString(url, r.first) || (found && r.first.size() < route->size())) continue;
        found = true;
        *route = r.first;
        http = r.second.http;
        knobs = r.second.knobs;
      }
    } else if (request.has_dns_txt_lookup_request()) {
      const auto it = dns_.find(domainKey(request.dns_txt_lookup_request().domain()));
      if (it != dns_.end()) {
        found = true;
        *route = it->first;
        dns = it->second.dns;
        knobs = it->second.knobs;
      }
    }
    if (found) ++hits_[*route];
  }
  // The back end runs before the knobs are looked at, so its side effects happen even when the
  // reply is then dropped or turned into an error.
  if (http) return applyKnobs(http(request.http_request()), knobs);
  if (dns) return applyKnobs(dns(request.dns_txt_lookup_request()), knobs);
  return Reply::Error(UnroutedError(request));
}

// --- FakeWebService ---------------------------------------------------------------

FakeWebService::FakeWebService(CallJournal* journal, std::string owner, const WebRoutes* routes,
                               std::function<uint64_t()> generation, Sink sink)
    : journal_(journal), owner_(std::move(owner)), filter_(std::make_shared<Filter>()) {
  filter_->generation = std::move(generation);
  filter_->sink = std::move(sink);
  SetScript([routes](const halcyx_web_service::Request& request) {
    std::string route;
    return routes->Answer(request, &route);
  });
  // The sink captures this shared pointer rather than `this`, because the members of this class
  // are destroyed before the base class is.
  std::shared_ptr<Filter> filter = filter_;
  SetSink([filter](const std::string& text) { filter->Deliver(text); });
}

void FakeWebService::WebServiceRequest(const std::string& text) {
  halcyx_web_service::Request request;
  const bool decoded = Decode(text, &request);
  journal_->AnyThreadCall(
      owner_, "WebServiceRequest",
      "WebServiceRequest(" + (decoded ? describe(request) : "undecodable") + ")");
  if (decoded) {
    // The bookkeeping must be done before the base class sees the request; otherwise an answer
    // could reach Deliver before its id is known there. `generation` is called with this mutex
    // held, so it must not call Dropped or AnswerThreads.
    std::lock_guard<std::mutex> lock(filter_->mutex);
    if (request.has_cancel_request()) filter_->cancelled.insert(request.cancel_request().req_id());
    const uint64_t generation = filter_->generation();
    if (request.has_http_request()) {
      filter_->made_by[request.http_request().req_id()] = generation;
    } else if (request.has_dns_txt_lookup_request()) {
      filter_->made_by[request.dns_txt_lookup_request().req_id()] = generation;
    }
  }
  ScriptedWebService::WebServiceRequest(text);
}

void FakeWebService::Filter::Deliver(const std::string& text) {
  halcyx_web_service::Response response;
  const bool decoded = Decode(text, &response);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Text that does not decode has no id to check and is passed on as it is.
    if (decoded) {
      const std::string id = response.has_http_response()
                                 ? response.http_response().req_id()
                                 : response.dns_txt_lookup_response().req_id();
      const auto made = made_by.find(id);
      // A request noted under generation 3 is dropped once the current one is 4. An id that was
      // never noted passes, and a cancelled id stays cancelled for the life of the filter.
      if (cancelled.count(id) != 0 || (made != made_by.end() && made->second != generation())) {
        ++dropped;
        return;
      }
    }
    answer_threads.push_back(std::this_thread::get_id());
  }
  // Called with the mutex released, since the engine may react to an answer by sending another
  // request, which takes the same mutex.
  if (sink) sink(text);
}

size_t FakeWebService::Dropped() const {
  std::lock_guard<std::mutex> lock(filter_->mutex);
  return filter_->dropped;
}

std::vector<std::thread::id> FakeWebService::AnswerThreads() const {
  std::lock_guard<std::mutex> lock(filter_->mutex);
  return filter_->answer_threads;
}

}  // namespace test
}  // namespace halcyx
