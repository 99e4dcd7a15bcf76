// The web transport: every HTTP request and DNS TXT look-up of the library
// travels through the host's web service, and each answer resolves the value
// its caller waits on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/async_value.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "host/curly_request.h"
#include "host/host_interfaces.h"

namespace halcyx {

// AnswerTooLargeError settles a request whose answer text is longer than its
// bound (CurlyHTTPRequest::SetMaxAnswerBodyBytes): code 5001, reason 0,
// "answer text of <N> bytes is over the limit of <M> bytes". Unlike a
// CurlError it is the other side's answer, not a failure to get one.
class AnswerTooLargeError : public InternalError {
 public:
  AnswerTooLargeError(size_t text_bytes, size_t limit_bytes);
  ~AnswerTooLargeError() override;
};

// ICurly is the web transport as its callers see it.
class ICurly {
 public:
  virtual ~ICurly() = default;
  virtual std::shared_ptr<AsyncValue<CurlyResponse>> Do(const CurlyHTTPRequest& request) = 0;
  virtual std::shared_ptr<AsyncValue<std::vector<std::string>>> Do(
      const CurlyDNSTXTLookupRequest& request) = 0;
};

// Curly carries requests to the host's web service as base64 envelopes and
// matches the host's answers, which may come on any thread, to the waiting
// values by request id. It has no time-out and no retry of its own: callers
// wait with their own deadlines and retry as they see fit.
//
// Every value it returns refuses waits on the host's main thread (InternalError
// 1, reason 133). A value settles once:
// - with a CurlyResponse for every HTTP answer, 4xx and 5xx included, or with
//   the TXT records in the host's order;
// - with CurlError 5001 "curl error: <text>" when the host's answer carries a
//   non-empty error, whatever else it holds;
// - with ContextCanceledException when the request's context is cancelled,
//   also before Do; the host then gets a cancel request for the id if it
//   holds the request;
// - with AsyncValueTimeoutError once a wait on it passes its deadline: the
//   waiter gave up, so the request is withdrawn and the host gets a cancel
//   request; a later answer changes nothing;
// - with InternalError 1, reason 30, "Curly has been shut down" when the
//   transport is destroyed first.
// - with AnswerTooLargeError when the request carries a bound and its answer
//   text is longer than MaxAnswerTextBytes of it. The text is judged by its
//   length and the request id at its start (where the host's serialiser puts
//   it), before it is decoded, so an oversized answer costs no copy; a text
//   whose id does not stand there is decoded as any other.
// A value that its holders let go before it settles withdraws its request
// the same way. Answers that are late, repeated, garbled or for an unknown id
// are dropped without an exception.
//
// Locks: the transport's mutex comes before a value's mutex. Neither a
// context's callback lock nor the host is ever called under it.
class Curly : public ICurly, public LabelingLogger {
 public:
  // `logger` is not owned. `clock` (not owned) times the waits on the values;
  // the library uses the system clock.
  explicit Curly(ILogger* logger, IClock* clock = g_systemClock);
  // The destructor settles every pending value as shut down and waits until
  // cancel requests that other threads are handing to the host have been
  // handed over; afterwards no answer, cancellation or released value
  // reaches the host or this transport.
  ~Curly() override;
  Curly(const Curly&) = delete;
  Curly& operator=(const Curly&) = delete;

  // Init binds the transport to `web_service` (not owned; it must outlive the
  // transport) and returns the entry for the host's answers: call it with
  // every text the host passes to IWebServiceSink::WebServiceResponse, from
  // any thread. The entry never throws and may outlive the transport, which
  // it then no longer reaches. A second Init throws InternalError 1, reason
  // 30, "developer error: Curly is initialized more than once" and keeps the
  // first binding.
  std::function<void(const std::string&)> Init(IWebService* web_service);

  // Do hands the request to the host and returns once the host has taken
  // it; the outcome arrives through the value. Throws, with nothing left
  // pending:
  // - InternalError 1, reason 30, "developer error: Curly is not initialized"
  //   before Init;
  // - InternalError 1, reason 31, "developer error: duplicate WebServiceReqID"
  //   when a request with the same id is pending (the host is not called);
  // - whatever the host's WebServiceRequest or the serialisation throws.
  // On a context that is already cancelled nothing is sent and the value
  // comes back rejected with ContextCanceledException.
  std::shared_ptr<AsyncValue<CurlyResponse>> Do(const CurlyHTTPRequest& request) override;
  std::shared_ptr<AsyncValue<std::vector<std::string>>> Do(
      const CurlyDNSTXTLookupRequest& request) override;

  // curlyCtxCbKey is the key of a request's cancel callback on its context:
  // "curly:" + the request id.
  static std::string curlyCtxCbKey(const std::string& req_id);

  // PendingRequests counts the requests that wait for an answer.
  size_t PendingRequests() const;

  // MaxAnswerTextBytes is the longest answer text that can carry a body of
  // `body_bytes`: its standard base64 with room for the envelope, status and
  // headers (64 KiB).
  static size_t MaxAnswerTextBytes(size_t body_bytes);

 private:
  class Core;

  std::shared_ptr<Core> core_;
};

}  // namespace halcyx
