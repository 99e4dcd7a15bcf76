/*
 * Plays the host's web service for the transport under test. WebServiceRequest records each text,
 * asks the script for a Reply and turns that into base64 text, which is delivered on the spot, put
 * in held_, or queued by Send with a due time. The service's own thread takes texts off the queue
 * as they fall due and hands them to the sink. One mutex guards the shared state and one condition
 * variable announces its changes, both to that thread and to waiting tests. Script and sink are
 * called without the mutex, so they may call back into the service.
 */
#include "support/host/scripted_web_service.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "foundation/base64.h"

namespace halcyx {
namespace test {

// --- Reply ---------------------------------------------------------------------

Reply Reply::Ok(uint64_t status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Records(std::vector<std::string> records) {
  Reply r;
  // The kind stays kAnswer: whether the records or the HTTP fields are used depends on the request
  // that AnswerText is given.
  r.records = std::move(records);
  return r;
}

Reply Reply::Error(std::string text) {
  Reply r;
  r.kind = Kind::kError;
  r.error = std::move(text);
  return r;
}

Reply Reply::Drop() {
  Reply r;
  r.kind = Kind::kDrop;
  return r;
}

Reply Reply::Raw(std::string text) {
  Reply r;
  r.kind = Kind::kRaw;
  r.raw = std::move(text);
  return r;
}

Reply Reply::NotBase64() {
  Reply r;
  r.kind = Kind::kNotBase64;
  return r;
}

Reply Reply::NotAResponse() {
  Reply r;
  r.kind = Kind::kNotAResponse;
  return r;
}

Reply Reply::Throw() {
  Reply r;
  r.kind = Kind::kThrow;
  return r;
}

// --- ScriptedWebService ------------------------------------------------------------

ScriptedWebService::ScriptedWebService()
    : script_([](const halcyx_web_service::Request&) { return Reply::Ok(); }),
      thread_([this] { run(); }) {}

ScriptedWebService::~ScriptedWebService() {
  {
    // stop_ is set under the mutex so that the change cannot fall between the thread's check of it
    // and its sleep, which would lose the wake-up. The join comes before the members go, since
    // run() uses them to its end.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ScriptedWebService::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

void ScriptedWebService::SetSink(Sink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

std::string ScriptedWebService::Encode(const halcyx_web_service::Response& response) {
  return base64::encode_standard(response.SerializeAsString());
}

std::string ScriptedWebService::AnswerText(const halcyx_web_service::Request& request,
                                           const Reply& reply) {
  // The garbled kinds return here without a look at the request; the two kinds left need its type
  // and id to build a proper Response.
  switch (reply.kind) {
    case Reply::Kind::kDrop:
    case Reply::Kind::kThrow:
      return std::string();
    case Reply::Kind::kRaw:
      return reply.raw;
    case Reply::Kind::kNotBase64:
      return "not base64!";
    case Reply::Kind::kNotAResponse:
      // A field 2 whose length runs past the end.
      return base64::encode_standard(std::string("\x12\x09\x0a", 3));
    case Reply::Kind::kAnswer:
    case Reply::Kind::kError:
      break;
  }
  halcyx_web_service::Response response;
  if (request.has_http_request()) {
    halcyx_web_service::HTTPResponse* http = response.mutable_http_response();
    // The answer carries the id of the request, which is how a caller with several requests open
    // can pair them. A request of neither type leaves the response empty.
    http->set_req_id(request.http_request().req_id());
    if (reply.kind == Reply::Kind::kError) {
      http->set_error(reply.error);
    } else {
      if (reply.has_status) http->set_status(reply.status);
      for (const auto& header : reply.headers)
        (*http->mutable_headers())[header.first] = header.second;
      http->set_body(reply.body);
      http->set_extra_value(reply.extra_value);
    }
  } else if (request.has_dns_txt_lookup_request()) {
    halcyx_web_service::DNSTXTLookupResponse* dns = response.mutable_dns_txt_lookup_response();
    dns->set_req_id(request.dns_txt_lookup_request().req_id());
    // A look-up uses only the records or the error; status, headers and body of the Reply play no
    // part. No records at all gives an answer with an empty list.
    if (reply.kind == Reply::Kind::kError) {
      dns->set_error(reply.error);
    } else {
      for (const std::string& record : reply.records) dns->add_records(record);
    }
  }
  return Encode(response);
}

bool ScriptedWebService::Decode(const std::string& text, google::protobuf::MessageLite* message) {
  try {
    // Bad base64 arrives as an exception and bad message bytes as a false return; both end as
    // false for the caller.
    return message->ParseFromString(base64::decode_standard_strict(text));
  } catch (const std::exception&) {
    return false;
  }
}

void ScriptedWebService::WebServiceRequest(const std::string& text) {
  halcyx_web_service::Request request;
  const bool decoded = Decode(text, &request);
  Script script;
  {
    // The text and what was decoded from it are recorded in one locked step, so a test never sees
    // a cancel id without its request. A cancel request goes into both requests_ and cancelled_.
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
    if (!decoded) {
      ++undecodable_;
      changed_.notify_all();
      return;
    }
    requests_.push_back(request);
    if (request.has_cancel_request()) cancelled_.push_back(request.cancel_request().req_id());
    changed_.notify_all();
    if (!request.has_http_request() && !request.has_dns_txt_lookup_request()) return;
    // The script is copied so that SetScript can replace it while this call still runs the old
    // one.
    script = script_;
  }

  // The script runs without the service's mutex, so it may call the service.
  const Reply reply = script(request);
  // The request is already recorded at this point, so a test can wait for and count requests that
  // are refused or dropped.
  if (reply.kind == Reply::Kind::kThrow) throw std::runtime_error("web service refused");
  if (reply.kind == Reply::Kind::kDrop) return;
  const std::string answer = AnswerText(request, reply);
  // An inline answer ignores `hold` and `delay`. Like the other paths it is repeated `copies`
  // times, so 0 copies sends nothing.
  if (reply.inline_answer) {
    for (int i = 0; i < reply.copies; ++i) deliver(answer);
    return;
  }
  for (int i = 0; i < reply.copies; ++i) {
    if (reply.hold) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the text is held, so `hold` wins over `delay`: once released, the answer is due at
      // once.
      held_.push_back(answer);
    } else {
      Send(answer, reply.delay);
    }
  }
}

void ScriptedWebService::Send(const std::string& text, std::chrono::microseconds delay) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Outgoing out{std::chrono::steady_clock::now() + delay, text};
    // upper_bound finds the place after all entries due no later than this one, which keeps the
    // queue sorted and equal times in order of sending. With entries due at 10, 20 and 20, a new
    // 20 goes to the end and a new 15 to index 1.
    const auto at =
        std::upper_bound(queue_.begin(), queue_.end(), out,
                         [](const Outgoing& a, const Outgoing& b) { return a.due < b.due; });
    queue_.insert(at, std::move(out));
  }
  // The new text may be due before the one the thread is sleeping for, so the thread has to look
  // at the front again.
  changed_.notify_all();
}

void ScriptedWebService::ReleaseHeld() {
  std::vector<std::string> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties held_ under the lock, and sending follows after it, because Send locks the
    // same non-recursive mutex. An answer held after the swap waits for the next release.
    held.swap(held_);
  }
  for (const std::string& text : held) Send(text);
}

void ScriptedWebService::deliver(const std::string& text) {
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy of the sink is called outside the lock, so a SetSink during the call takes effect
    // from the next delivery on.
    sink = sink_;
  }
  bool threw = false;
  if (sink) {
    try {
      sink(text);
    } catch (...) {
      threw = true;
    }
  }
  // Counting follows the sink's return, so a test that has waited for n deliveries knows that n
  // sink calls are over. A text counts even when no sink is set or the sink threw.
  std::lock_guard<std::mutex> lock(mutex_);
  ++delivered_;
  if (threw) ++sink_throws_;
  changed_.notify_all();
}

void ScriptedWebService::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // Checked before the queue on every round, so stopping leaves queued texts undelivered, even
    // those already due.
    if (stop_) return;
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < queue_.front().due) {
      // After any wake-up the loop starts over, because the service may be stopping or an earlier
      // text may have become the front.
      changed_.wait_until(lock, queue_.front().due);
      continue;
    }
    Outgoing out = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the same lock as the pop, so WaitIdle cannot see an empty queue while the
    // popped text is still on its way. Inline answers are not counted here.
    ++delivering_;
    lock.unlock();
    deliver(out.text);
    lock.lock();
    --delivering_;
    changed_.notify_all();
  }
}

bool ScriptedWebService::waitFor(std::chrono::milliseconds guard,
                                 const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  // `done` runs with the mutex held, so it must read the members directly; the public getters
  // would lock the mutex a second time. The result is that of `done`, also when the time has run
  // out.
  return changed_.wait_for(lock, guard, done);
}

std::vector<halcyx_web_service::Request> ScriptedWebService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> ScriptedWebService::Texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}

std::vector<std::string> ScriptedWebService::CancelledIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

size_t ScriptedWebService::Undecodable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return undecodable_;
}

size_t ScriptedWebService::Delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

size_t ScriptedWebService::SinkThrows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_throws_;
}

bool ScriptedWebService::WaitForRequests(size_t n, std::chrono::milliseconds guard) {
  return waitFor(guard, [&] { return requests_.size() >= n; });
}

bool ScriptedWebService::WaitForCancels(size_t n, std::chrono::milliseconds guard) {
  return waitFor(guard, [&] { return cancelled_.size() >= n; });
}

bool ScriptedWebService::WaitForDeliveries(size_t n, std::chrono::milliseconds guard) {
  return waitFor(guard, [&] { return delivered_ >= n; });
}

bool ScriptedWebService::WaitIdle(std::chrono::milliseconds guard) {
  return waitFor(guard, [&] { return queue_.empty() && delivering_ == 0; });
}

}  // namespace test
}  // namespace halcyx
