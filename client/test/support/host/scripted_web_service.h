// A host web service for tests: it records every request the library hands
// it and answers from a thread of its own as a script says: at once, late,
// never, twice, garbled or with a transport error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_interfaces.h"
#include "protocol/client/halcyx-web-service.pb.h"

namespace halcyx {
namespace test {

// Reply is what the service does with one HTTP request or look-up.
struct Reply {
  enum class Kind {
    kAnswer,        // an answer with the fields below
    kError,         // an answer whose `error` is `error`
    kDrop,          // no answer at all
    kRaw,           // `raw` as it is, whatever the request was
    kNotBase64,     // a text that is not standard base64
    kNotAResponse,  // base64 of bytes that are no Response
    kThrow,         // WebServiceRequest throws std::runtime_error
  };

  Kind kind = Kind::kAnswer;
  // An HTTP answer; status unset stays absent on the wire.
  bool has_status = true;
  uint64_t status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  uint64_t extra_value = 0;
  // A look-up answer.
  std::vector<std::string> records;
  std::string error;  // kError
  std::string raw;    // kRaw

  int copies = 1;  // how often the answer is sent; 2 or more repeats it
  // The answer leaves this much later (real time, on the service's thread),
  // so that it races whatever the test does meanwhile.
  std::chrono::microseconds delay{0};
  // Held answers wait until ReleaseHeld.
  bool hold = false;
  // The answer is delivered from inside WebServiceRequest, on the calling
  // thread, before the call returns.
  bool inline_answer = false;

  static Reply Ok(uint64_t status = 200, std::string body = std::string());
  static Reply Records(std::vector<std::string> records);
  static Reply Error(std::string text);
  static Reply Drop();
  static Reply Raw(std::string text);
  static Reply NotBase64();
  static Reply NotAResponse();
  static Reply Throw();
};

// ScriptedWebService is an IWebService over a script: for each HTTP request
// or look-up it asks the script for a Reply and carries it out; cancel
// requests and other texts are only recorded. Answers go to the sink (the
// transport's answer entry) on the service's own thread, in the order they
// fall due. Every member may be called from any thread.
//
// Waiting members take a real-time guard against a hung test; passing never
// depends on it.
class ScriptedWebService : public IWebService {
 public:
  using Script = std::function<Reply(const halcyx_web_service::Request&)>;
  using Sink = std::function<void(const std::string&)>;

  // The script answers every request with Reply::Ok() until SetScript.
  ScriptedWebService();
  // Stops the thread; answers not yet delivered are dropped.
  ~ScriptedWebService() override;
  ScriptedWebService(const ScriptedWebService&) = delete;
  ScriptedWebService& operator=(const ScriptedWebService&) = delete;

  void SetScript(Script script);
  void SetSink(Sink sink);

  void WebServiceRequest(const std::string& request) override;

  // Send hands `text` to the sink from the service's thread after `delay`.
  void Send(const std::string& text, std::chrono::microseconds delay = {});
  // ReleaseHeld lets every held answer go.
  void ReleaseHeld();

  // Requests returns every request received, in order (texts that did not
  // decode are counted by Undecodable only).
  std::vector<halcyx_web_service::Request> Requests() const;
  // Texts returns every text WebServiceRequest was called with, in order.
  std::vector<std::string> Texts() const;
  // CancelledIds returns the ids of the cancel requests received, in order.
  std::vector<std::string> CancelledIds() const;
  size_t Undecodable() const;
  // Delivered counts the texts handed to the sink; SinkThrows those for
  // which the sink threw (it must never).
  size_t Delivered() const;
  size_t SinkThrows() const;

  // WaitForRequests waits until `n` requests have been received.
  bool WaitForRequests(size_t n, std::chrono::milliseconds guard = std::chrono::seconds(10));
  // WaitForCancels waits until `n` cancel requests have been received.
  bool WaitForCancels(size_t n, std::chrono::milliseconds guard = std::chrono::seconds(10));
  // WaitForDeliveries waits until `n` texts have been handed to the sink.
  bool WaitForDeliveries(size_t n, std::chrono::milliseconds guard = std::chrono::seconds(10));
  // WaitIdle waits until no answer is queued (held ones aside) or being
  // delivered.
  bool WaitIdle(std::chrono::milliseconds guard = std::chrono::seconds(10));

  // AnswerText is the text the service sends for `reply` to `request`
  // (one copy); kDrop and kThrow give "".
  static std::string AnswerText(const halcyx_web_service::Request& request, const Reply& reply);
  // Encode is the standard base64 text of the serialised `response`.
  static std::string Encode(const halcyx_web_service::Response& response);
  // Decode reads `text` as the standard base64 of a serialised `message`;
  // false when it is not.
  static bool Decode(const std::string& text, google::protobuf::MessageLite* message);

 private:
  struct Outgoing {
    std::chrono::steady_clock::time_point due;
    std::string text;
  };

  void run();
  void deliver(const std::string& text);
  bool waitFor(std::chrono::milliseconds guard, const std::function<bool()>& done);

  mutable std::mutex mutex_;
  std::condition_variable changed_;                    // anything below changed
  Script script_;                                      // guarded by mutex_
  Sink sink_;                                          // guarded by mutex_
  std::vector<std::string> texts_;                     // guarded by mutex_
  std::vector<halcyx_web_service::Request> requests_;  // guarded by mutex_
  std::vector<std::string> cancelled_;                 // guarded by mutex_
  size_t undecodable_ = 0;                             // guarded by mutex_
  std::deque<Outgoing> queue_;                         // guarded by mutex_; sorted by due
  std::vector<std::string> held_;                      // guarded by mutex_
  size_t delivering_ = 0;                              // guarded by mutex_
  size_t delivered_ = 0;                               // guarded by mutex_
  size_t sink_throws_ = 0;                             // guarded by mutex_
  bool stop_ = false;                                  // guarded by mutex_
  std::thread thread_;
};

}  // namespace test
}  // namespace halcyx
