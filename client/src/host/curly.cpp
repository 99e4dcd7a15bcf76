#include "host/curly.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <google/protobuf/io/coded_stream.h>

#include "foundation/base64.h"
#include "foundation/errors.h"

namespace halcyx {

namespace {

// Curly's lifecycle errors share one reason number, its request-id error has
// the next.
constexpr int kLifecycleReason = 30;
constexpr int kDuplicateIDReason = 31;

// The room an answer text leaves beside its body: the envelope, the
// request id, the status and the headers.
constexpr size_t kAnswerEnvelopeBytes = 64 * 1024;
// The start of an answer text that is decoded to find its request id: room
// for the envelope's tags and lengths and an id of up to 128 bytes.
constexpr size_t kPeekChars = 4 * 64;
constexpr size_t kMaxPeekedIdBytes = 128;

// peekHTTPAnswerID reads the request id of an HTTP answer from the first
// kPeekChars characters of its text, where a serialiser that writes fields
// in number order puts it (Response field 2, then HTTPResponse field 1).
// Anything else gives nothing.
std::optional<std::string> peekHTTPAnswerID(const std::string& text) {
  if (text.size() <= kPeekChars) return std::nullopt;
  std::string head;
  try {
    head = base64::decode_standard_strict(text.substr(0, kPeekChars));
  } catch (...) {
    return std::nullopt;
  }
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(head.data()),
                                            static_cast<int>(head.size()));
  constexpr uint32_t kHTTPResponseTag = (2 << 3) | 2;  // field 2, length-delimited
  constexpr uint32_t kReqIDTag = (1 << 3) | 2;         // field 1, length-delimited
  uint32_t length = 0;
  if (in.ReadTag() != kHTTPResponseTag || !in.ReadVarint32(&length)) return std::nullopt;
  if (in.ReadTag() != kReqIDTag || !in.ReadVarint32(&length)) return std::nullopt;
  if (length > kMaxPeekedIdBytes) return std::nullopt;
  std::string id;
  if (!in.ReadString(&id, static_cast<int>(length))) return std::nullopt;
  return id;
}

template <typename T>
void settleQuietly(AsyncValue<T>& value, std::exception_ptr error) {
  try {
    value.Reject(std::move(error));
  } catch (const InternalError&) {
    // Already settled: the first outcome stays.
  }
}

template <typename T>
void settleQuietly(AsyncValue<T>& value, const T& result) {
  try {
    value.Resolve(result);
  } catch (const InternalError&) {
  }
}

}  // namespace

// Core is the state that the host's answers, the contexts' cancel callbacks,
// the values' deadline hooks and the values' deleters reach. They hold it
// weakly, so none of them keeps it alive or reaches it after Curly is gone;
// one that got hold of it just before finds it closed.
//
// A request's entry goes through three phases: prepared (entered and its
// cancel callback registered, the host has not seen it), sending (inside the
// host's WebServiceRequest) and sent. A withdrawal (cancellation, time-out,
// released value) of a sent request sends a cancel request at once; one of a
// sending request only marks the entry, and Do sends the cancel request when
// the host call has returned, so the host never sees a cancel before its
// request. A prepared request is withdrawn without a word to the host.
//
// Every entry carries a serial number of its own, and the withdrawal paths
// name the serial as well as the id: a caller may send the same id again once
// the first request has settled, and a late deleter or callback of the first
// must not withdraw the second.
class Curly::Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(IClock* clock) : clock_(clock) {}

  std::function<void(const std::string&)> Init(IWebService* web_service) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inited_) {
      throw InternalError(1, "developer error: Curly is initialized more than once",
                          kLifecycleReason);
    }
    web_service_ = web_service;
    inited_ = true;
    std::weak_ptr<Core> weak = weak_from_this();
    return [weak](const std::string& text) {
      if (std::shared_ptr<Core> core = weak.lock()) core->onWebServiceResponse(text);
    };
  }

  template <typename T>
  std::shared_ptr<AsyncValue<T>> Do(const std::shared_ptr<Context>& ctx, const std::string& id,
                                    const std::string& text,
                                    std::optional<size_t> max_text = std::nullopt) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      throwUnlessInitedLocked();
    }
    const uint64_t serial = next_serial_.fetch_add(1);
    std::shared_ptr<AsyncValue<T>> value = makeValue<T>(id, serial);
    if (ctx->IsCanceled()) {
      settleQuietly(*value, std::make_exception_ptr(ContextCanceledException()));
      return value;
    }

    {
      std::lock_guard<std::mutex> lock(mutex_);
      throwUnlessInitedLocked();
      Table<T>& pending = table<T>();
      if (pending.count(id) != 0) {
        throw InternalError(1, "developer error: duplicate WebServiceReqID", kDuplicateIDReason);
      }
      Entry<T> entry{value, ctx, serial};
      entry.max_text = max_text;
      pending.emplace(id, std::move(entry));
    }

    const std::string key = curlyCtxCbKey(id);
    std::weak_ptr<Core> weak = weak_from_this();
    try {
      ctx->AddCancelCallback(key, [weak, id, serial] {
        if (std::shared_ptr<Core> core = weak.lock()) {
          core->withdraw<T>(id, serial, std::make_exception_ptr(ContextCanceledException()),
                            /*remove_callback=*/false);
        }
      });
    } catch (...) {
      erase<T>(id, serial);
      throw;
    }
    // A cancellation before the registration runs no callback.
    if (ctx->IsCanceled()) {
      withdraw<T>(id, serial, std::make_exception_ptr(ContextCanceledException()),
                  /*remove_callback=*/true);
      return value;
    }

    IWebService* web_service = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Entry<T>* entry = findLocked<T>(id, serial);
      if (entry == nullptr) return value;  // cancelled meanwhile, nothing was sent
      entry->phase = Phase::kSending;
      web_service = web_service_;
      ++host_calls_;
    }
    try {
      web_service->WebServiceRequest(text);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        hostCallEndedLocked();
        eraseLocked<T>(id, serial);
      }
      ctx->RemoveCancelCallback(key);
      throw;
    }

    bool withdrawn = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hostCallEndedLocked();
      Entry<T>* entry = findLocked<T>(id, serial);
      if (entry != nullptr && entry->withdrawn) {
        withdrawn = true;
        eraseLocked<T>(id, serial);
      } else if (entry != nullptr) {
        entry->phase = Phase::kSent;
      }
    }
    if (withdrawn) sendCancelQuietly(id);
    return value;
  }

  size_t Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : http_) n += e.second.withdrawn ? 0 : 1;
    for (const auto& e : dns_) n += e.second.withdrawn ? 0 : 1;
    return n;
  }

  // Close settles every pending value as shut down, unregisters the cancel
  // callbacks and waits for the host calls of other threads to end.
  void Close() {
    std::vector<std::shared_ptr<void>> values;  // released without the mutex
    std::vector<std::pair<std::shared_ptr<Context>, std::string>> callbacks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      closeTableLocked(http_, &values, &callbacks);
      closeTableLocked(dns_, &values, &callbacks);
    }
    for (const auto& cb : callbacks) cb.first->RemoveCancelCallback(cb.second);
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.wait(lock, [this] { return host_calls_ == 0; });
  }

 private:
  enum class Phase { kPrepared, kSending, kSent };

  template <typename T>
  struct Entry {
    std::weak_ptr<AsyncValue<T>> value;  // the holders own it; weak, so that letting go shows
    std::shared_ptr<Context> ctx;
    uint64_t serial = 0;
    Phase phase = Phase::kPrepared;
    bool withdrawn = false;  // settled while sending; Do erases it
    std::optional<size_t> max_text = std::nullopt;  // the longest answer text taken
  };
  template <typename T>
  using Table = std::unordered_map<std::string, Entry<T>>;

  // ValueDeleter withdraws the request of a value that its holders let go.
  template <typename T>
  struct ValueDeleter {
    std::weak_ptr<Core> core;
    std::string id;
    uint64_t serial;

    void operator()(AsyncValue<T>* value) const noexcept {
      if (std::shared_ptr<Core> c = core.lock()) {
        try {
          c->withdraw<T>(id, serial, nullptr, /*remove_callback=*/true);
        } catch (...) {
          // A refusing host does not stop the value from going.
        }
      }
      delete value;
    }
  };

  template <typename T>
  std::shared_ptr<AsyncValue<T>> makeValue(const std::string& id, uint64_t serial) {
    std::weak_ptr<Core> weak = weak_from_this();
    auto gave_up = [weak, id, serial] {
      if (std::shared_ptr<Core> core = weak.lock()) {
        core->withdraw<T>(id, serial, std::make_exception_ptr(AsyncValueTimeoutError()),
                          /*remove_callback=*/true);
      }
    };
    return std::shared_ptr<AsyncValue<T>>(
        new AsyncValue<T>(clock_, /*refuse_on_main_thread=*/true, std::move(gave_up)),
        ValueDeleter<T>{weak, id, serial});
  }

  template <typename T>
  Table<T>& table() {
    if constexpr (std::is_same<T, CurlyResponse>::value) {
      return http_;
    } else {
      static_assert(std::is_same<T, std::vector<std::string>>::value, "no table for this type");
      return dns_;
    }
  }

  template <typename T>
  Entry<T>* findLocked(const std::string& id, uint64_t serial) {
    Table<T>& pending = table<T>();
    const auto it = pending.find(id);
    if (it == pending.end() || it->second.serial != serial) return nullptr;
    return &it->second;
  }

  template <typename T>
  void eraseLocked(const std::string& id, uint64_t serial) {
    if (findLocked<T>(id, serial) != nullptr) table<T>().erase(id);
  }

  template <typename T>
  void erase(const std::string& id, uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLocked<T>(id, serial);
  }

  void throwUnlessInitedLocked() const {
    if (!inited_ || closed_) {
      throw InternalError(1, "developer error: Curly is not initialized", kLifecycleReason);
    }
  }

  void hostCallEndedLocked() {
    if (--host_calls_ == 0) drained_.notify_all();
  }

  // withdraw takes the request out of the table and settles its value with
  // `error` (none for a value being destroyed). Whether the host hears of it
  // follows the entry's phase (see the class comment).
  template <typename T>
  void withdraw(const std::string& id, uint64_t serial, std::exception_ptr error,
                bool remove_callback) {
    std::shared_ptr<AsyncValue<T>> value;  // released after the mutex
    std::shared_ptr<Context> ctx;
    bool send_cancel = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Entry<T>* entry = findLocked<T>(id, serial);
      if (entry == nullptr || entry->withdrawn) return;
      value = entry->value.lock();
      ctx = entry->ctx;
      if (entry->phase == Phase::kSending) {
        entry->withdrawn = true;
      } else {
        send_cancel = entry->phase == Phase::kSent;
        table<T>().erase(id);
      }
      if (value && error) settleQuietly(*value, error);
    }
    if (remove_callback) ctx->RemoveCancelCallback(curlyCtxCbKey(id));
    if (send_cancel) sendCancel(id);
  }

  // sendCancel hands the host a Request holding only a cancel_request for
  // `id`. What the host throws passes on.
  void sendCancel(const std::string& id) {
    IWebService* web_service = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      web_service = web_service_;
      ++host_calls_;
    }
    struct CallEnd {
      Core* core;
      ~CallEnd() {
        std::lock_guard<std::mutex> lock(core->mutex_);
        core->hostCallEndedLocked();
      }
    } call_end{this};
    halcyx_web_service::Request envelope;
    envelope.mutable_cancel_request()->set_req_id(id);
    web_service->WebServiceRequest(EncodeWebServiceMessage(envelope));
  }

  void sendCancelQuietly(const std::string& id) {
    try {
      sendCancel(id);
    } catch (...) {
      // The request is already settled; the host's refusal changes nothing.
    }
  }

  void onWebServiceResponse(const std::string& text) noexcept {
    try {
      if (refusedUndecoded(text)) return;
      halcyx_web_service::Response response;
      if (!response.ParseFromString(base64::decode_standard_strict(text))) return;
      if (response.has_http_response()) {
        answer<CurlyResponse>(response.http_response());
      } else if (response.has_dns_txt_lookup_response()) {
        answer<std::vector<std::string>>(response.dns_txt_lookup_response());
      }
    } catch (...) {
      // Garbled text (not base64) or an allocation failure: the answer is
      // dropped, and the host, whose thread this is, sees nothing.
    }
  }

  // refusedUndecoded settles, with AnswerTooLargeError, the HTTP request
  // whose bound `text` exceeds, telling by the id at the text's start; true
  // when it did, and the text is then not decoded. As in answer, the cancel
  // callback goes first, outside the mutex.
  bool refusedUndecoded(const std::string& text) {
    // No bound is below the envelope's room: shorter texts are not looked at.
    if (text.size() <= MaxAnswerTextBytes(0)) return false;
    const std::optional<std::string> id = peekHTTPAnswerID(text);
    if (!id) return false;
    std::shared_ptr<Context> ctx;
    uint64_t serial = 0;
    size_t limit = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = http_.find(*id);
      if (it == http_.end() || it->second.withdrawn || !it->second.max_text ||
          text.size() <= *it->second.max_text) {
        return false;
      }
      ctx = it->second.ctx;
      serial = it->second.serial;
      limit = *it->second.max_text;
    }
    ctx->RemoveCancelCallback(curlyCtxCbKey(*id));

    std::shared_ptr<AsyncValue<CurlyResponse>> value;  // released after the mutex
    std::lock_guard<std::mutex> lock(mutex_);
    Entry<CurlyResponse>* entry = findLocked<CurlyResponse>(*id, serial);
    if (entry == nullptr || entry->withdrawn) return true;
    value = entry->value.lock();
    if (value) {
      settleQuietly(*value, std::make_exception_ptr(AnswerTooLargeError(text.size(), limit)));
    }
    http_.erase(*id);
    return true;
  }

  static CurlyResponse resultOf(const halcyx_web_service::HTTPResponse& answer) {
    CurlyResponse result;
    result.status = answer.status();
    for (const auto& header : answer.headers()) result.headers.Set(header.first, header.second);
    result.body = answer.body();
    result.extra_value = answer.extra_value();
    return result;
  }

  static std::vector<std::string> resultOf(const halcyx_web_service::DNSTXTLookupResponse& answer) {
    return std::vector<std::string>(answer.records().begin(), answer.records().end());
  }

  // answer settles the request that `message` answers. The cancel callback
  // goes first, outside the mutex, so that a caller who sends the same id
  // again right after its wait has ended finds the key free; a cancellation
  // that gets in between wins, and the answer is dropped.
  template <typename T, typename Message>
  void answer(const Message& message) {
    const std::string& id = message.req_id();
    std::shared_ptr<Context> ctx;
    uint64_t serial = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = table<T>().find(id);
      if (it == table<T>().end() || it->second.withdrawn) return;
      ctx = it->second.ctx;
      serial = it->second.serial;
    }
    ctx->RemoveCancelCallback(curlyCtxCbKey(id));

    std::shared_ptr<AsyncValue<T>> value;  // released after the mutex
    std::lock_guard<std::mutex> lock(mutex_);
    Entry<T>* entry = findLocked<T>(id, serial);
    if (entry == nullptr || entry->withdrawn) return;
    value = entry->value.lock();
    if (value && !message.error().empty()) {
      settleQuietly(*value, std::make_exception_ptr(CurlError(message.error())));
    } else if (value) {
      settleQuietly(*value, resultOf(message));
    }
    // Also while the host call is still running (an answer on another
    // thread): Do then finds the entry gone and sends nothing more.
    table<T>().erase(id);
  }

  template <typename T>
  void closeTableLocked(Table<T>& pending, std::vector<std::shared_ptr<void>>* values,
                        std::vector<std::pair<std::shared_ptr<Context>, std::string>>* callbacks) {
    for (auto& e : pending) {
      if (!e.second.withdrawn) {
        if (std::shared_ptr<AsyncValue<T>> value = e.second.value.lock()) {
          settleQuietly(*value, std::make_exception_ptr(InternalError(1, "Curly has been shut down",
                                                                      kLifecycleReason)));
          values->push_back(std::move(value));
        }
      }
      callbacks->emplace_back(e.second.ctx, curlyCtxCbKey(e.first));
    }
    pending.clear();
  }

  IClock* const clock_;
  std::atomic<uint64_t> next_serial_{1};

  mutable std::mutex mutex_;
  std::condition_variable drained_;      // host_calls_ reached 0
  IWebService* web_service_ = nullptr;   // guarded by mutex_
  bool inited_ = false;                  // guarded by mutex_
  bool closed_ = false;                  // guarded by mutex_; set by ~Curly
  size_t host_calls_ = 0;                // guarded by mutex_; host calls in flight
  Table<CurlyResponse> http_;            // guarded by mutex_
  Table<std::vector<std::string>> dns_;  // guarded by mutex_
};

Curly::Curly(ILogger* logger, IClock* clock)
    : LabelingLogger(logger, "Curly"), core_(std::make_shared<Core>(clock)) {}

Curly::~Curly() { core_->Close(); }

std::function<void(const std::string&)> Curly::Init(IWebService* web_service) {
  return core_->Init(web_service);
}

std::shared_ptr<AsyncValue<CurlyResponse>> Curly::Do(const CurlyHTTPRequest& request) {
  std::optional<size_t> max_text;
  if (request.MaxAnswerBodyBytes()) max_text = MaxAnswerTextBytes(*request.MaxAnswerBodyBytes());
  return core_->Do<CurlyResponse>(request.GetCtx(), request.ReqID(),
                                  request.SerializeToWebServiceRequest(), max_text);
}

size_t Curly::MaxAnswerTextBytes(size_t body_bytes) {
  const size_t most = std::numeric_limits<size_t>::max() / 4 - kAnswerEnvelopeBytes - 2;
  const size_t bytes = std::min(body_bytes, most) + kAnswerEnvelopeBytes;
  return 4 * ((bytes + 2) / 3);
}

AnswerTooLargeError::AnswerTooLargeError(size_t text_bytes, size_t limit_bytes)
    : InternalError(5001,
                    "answer text of " + std::to_string(text_bytes) +
                        " bytes is over the limit of " + std::to_string(limit_bytes) + " bytes",
                    error_reason::kNone) {}

AnswerTooLargeError::~AnswerTooLargeError() = default;

std::shared_ptr<AsyncValue<std::vector<std::string>>> Curly::Do(
    const CurlyDNSTXTLookupRequest& request) {
  return core_->Do<std::vector<std::string>>(request.GetCtx(), request.ReqID(),
                                             request.SerializeToWebServiceRequest());
}

std::string Curly::curlyCtxCbKey(const std::string& req_id) { return "curly:" + req_id; }

size_t Curly::PendingRequests() const { return core_->Pending(); }

}  // namespace halcyx
