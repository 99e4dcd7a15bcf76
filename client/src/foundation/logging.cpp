/*
 * Composes log lines for a replaceable sink, and holds helpers that time a scope and report a
 * heartbeat rate. A line sent through Log first meets the level check; what gets past is assembled
 * in log_inner from a location, the message and a bracketed tail, then given to the sink.
 * TraceLogger takes its start time at construction and sends its line through that same check at
 * destruction, so a logger it points to must outlive it. HeartbeatLogger keeps its own count and
 * writes to the function it is given.
 */
#include "foundation/logging.h"

#include <utility>

namespace halcyx {

// --- LabelingLogger ---------------------------------------------------------

LabelingLogger::LabelingLogger(ILogger* logger, std::string name, std::string label)
    : logger_(logger), name_(std::move(name)), label_(std::move(label)) {}

void LabelingLogger::Log(const std::shared_ptr<Context>& context, const LogKeyValues* kv,
                         const std::string& function, int line, const std::string& message,
                         const LogLevel& level) const {
  // Only level 0 reaches the host; everything else costs one comparison.
  if (level != LogLevel::kNormal) return;
  log_inner(context, kv, function, line, message, level);
}

std::string LabelingLogger::get_severity_str(const LogLevel& level) {
  switch (static_cast<int32_t>(level)) {
    case 0:
      return "I";
    case 1:
      return "D";
    case 2:
      return "I";
    case 3:
      return "W";
    case 4:
      return "E";
    case 5:
      return "C";
    default:
      return "?";
  }
}

void LabelingLogger::log_inner(const std::shared_ptr<Context>& context, const LogKeyValues* kv,
                               const std::string& function, int line, const std::string& message,
                               const LogLevel& level) const {
  // Read once, so the null check and the final call use the same sink even if SetWrappedLogger
  // swaps it meanwhile.
  ILogger* logger = logger_.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  std::string tail = "[HX:" + get_severity_str(level) + ",trace=";
  if (context) tail += context->LogTrace();
  if (kv != nullptr) {
    tail += ", ";
    bool first = true;
    // The map is unordered, so the order of the pairs within a line is unspecified.
    for (const auto& pair : *kv) {
      if (!first) tail += ", ";
      first = false;
      tail += pair.first;
      tail += '=';
      tail += pair.second;
    }
  }
  if (!label_.empty()) {
    tail += ", (";
    tail += label_;
    tail += ')';
  }
  tail += ']';

  std::string text;
  // The 16 covers six separator characters and a line number of up to ten digits.
  text.reserve(name_.size() + function.size() + message.size() + tail.size() + 16);
  text += name_;
  text += "::";
  text += function;
  text += ':';
  text += std::to_string(line);
  text += ": ";
  text += message;
  text += ' ';
  text += tail;
  logger->Log(context, text, level);
}

// --- NoopLogger -------------------------------------------------------------

NoopLogger NoopLogger::logger;

void NoopLogger::Log(const std::shared_ptr<Context>&, const std::string&, const LogLevel&) {}

// --- TraceLogger ------------------------------------------------------------

TraceLogger::TraceLogger(std::shared_ptr<Context> context, const LabelingLogger* logger,
                         std::string function, int line, std::string message)
    : context_(std::move(context)),
      logger_(logger),
      function_(std::move(function)),
      line_(line),
      message_(std::move(message)),
      start_(std::chrono::time_point_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now())) {}

TraceLogger::~TraceLogger() {
  try {
    if (logger_ == nullptr) return;
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Whole milliseconds, cut toward zero: 1999 microseconds give 1.
    const int64_t elapsed_ms = (now - start_).count() / 1000;
    const LogKeyValues kv = {{"time", std::to_string(elapsed_ms) + "ms"}};
    logger_->Log(context_, &kv, function_, line_, "- " + message_, LogLevel::kDebug);
  } catch (...) {
    // A destructor must not throw; the line is lost.
  }
}

// --- HeartbeatLogger --------------------------------------------------------

HeartbeatLogger::HeartbeatLogger(IClock* clock)
    : clock_(clock != nullptr ? clock : g_systemClock) {}

void HeartbeatLogger::Heartbeat(const std::function<void(const std::string&)>& sink) {
  const int64_t now = clock_->UTCnow();
  ++count_;
  // Exactly ten seconds is still too early. After the clock steps back, nothing is reported until
  // it passes the old report time by more than ten seconds; heartbeats go on being counted.
  if (SaturatingAdd(last_report_ns_, 10000000000) >= now) return;
  const double seconds = static_cast<double>(SaturatingSub(now, last_report_ns_)) / 1e9;
  // The check above leaves seconds greater than ten, so this never divides by zero: 30 heartbeats
  // in 12 seconds print as 2.500000Hz.
  const double rate = static_cast<double>(count_) / seconds;
  const std::string text = "count: " + std::to_string(count_) + "; freq: " + std::to_string(rate) +
                           "Hz; now: " + fmtTime(now);
  sink(text);
  last_report_ns_ = now;
  count_ = 0;
}

// --- trimSrcFilename --------------------------------------------------------

std::string trimSrcFilename(const char* path) {
  static const std::string marker = "ombrix/halcyx/";
  if (path == nullptr) return std::string();
  const std::string p(path);
  const size_t at = p.find(marker);
  if (at == std::string::npos) return p;
  // A path that ends with the marker gives an empty string.
  return p.substr(at + marker.size());
}

}  // namespace halcyx
