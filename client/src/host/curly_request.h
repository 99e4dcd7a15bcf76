// The work the web transport hands to the host's web service: HTTP requests
// and DNS TXT look-ups, each a finished web-service envelope with a request id
// of its own, the header map they share, and the record of an HTTP answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/context.h"
#include "protocol/client/halcyx-web-service.pb.h"

namespace halcyx {

// HTTPHeaders maps header names to values. Names are kept ASCII-lower-cased
// (only the 26 capitals change), so a name occurs once whatever case it was
// given in; values are kept unchanged. Iteration is in byte order of the
// lower-cased names.
class HTTPHeaders {
 public:
  // Set lower-cases `name` and stores `value` under it, replacing a value
  // stored there.
  void Set(const std::string& name, const std::string& value);
  // Get returns the value stored under the lower-cased `name`, or "".
  std::string Get(const std::string& name) const;
  // Has tells whether a value is stored under the lower-cased `name`.
  bool Has(const std::string& name) const;
  const std::map<std::string, std::string>& GetAll() const { return headers_; }

 private:
  std::map<std::string, std::string> headers_;
};

enum class HTTPMethod : int32_t {
  GET = 0,
  POST = 1,
};

// CurlyResponse is the host's answer to one HTTP request, whatever its
// status: judging the status is the caller's business.
struct CurlyResponse {
  uint64_t status = 0;       // 0 when the host gave none
  HTTPHeaders headers;       // names lower-cased
  std::string body;          // bytes unchanged
  uint64_t extra_value = 0;  // the host's own number, carried through unread
};

// NewWebServiceRequestID returns "hx|" and the unpadded URL-safe base64 of 16
// fresh random bytes: 25 characters. Throws the random source's failure.
std::string NewWebServiceRequestID();

// CurlyHTTPRequest is one HTTP request: the caller's context, on which the
// transport registers the request's cancellation, and the envelope holding
// only `http_request`. The factories check nothing: any URL, header or body
// text is taken as it is.
class CurlyHTTPRequest {
 public:
  // Get builds a GET: a fresh request id, the URL and the headers; no
  // payload. Throws only the random source's failure.
  static CurlyHTTPRequest Get(const std::shared_ptr<Context>& ctx, std::string&& url,
                              const HTTPHeaders& headers);
  // Post builds a POST as Get does, with `body` as payload; an empty body
  // still sets the payload.
  static CurlyHTTPRequest Post(const std::shared_ptr<Context>& ctx, std::string&& url,
                               const HTTPHeaders& headers, std::string&& body);
  // ParseFromWebServiceRequest reads back what SerializeToWebServiceRequest
  // wrote, for the receiving side of the web service; the request gets a new
  // any-thread context, since a context does not travel. Throws
  // Base64DecodeException for text that is not strict standard base64 and
  // ProtobufParseException naming "halcyx_web_service.Request" for bytes that
  // do not parse.
  static CurlyHTTPRequest ParseFromWebServiceRequest(const std::string& text);

  // SetPrivacyMode makes the host carry the request through the proxy tunnel
  // at `tunnel` and present `headers` when it opens it; called again, the
  // later address wins and the header maps are merged, later values first.
  void SetPrivacyMode(const std::string& tunnel, const HTTPHeaders& headers);
  // ResetRequestID draws a new request id, as a caller must before sending
  // the same request again: the transport refuses an id that is pending.
  void ResetRequestID();
  // SetMaxAnswerBodyBytes bounds the answer the transport takes for this
  // request (see Curly): a text too long to carry a body of `bytes` is
  // refused before it is decoded. The bound stays with the library; the
  // host is not told.
  void SetMaxAnswerBodyBytes(size_t bytes) { max_answer_body_bytes_ = bytes; }
  std::optional<size_t> MaxAnswerBodyBytes() const { return max_answer_body_bytes_; }

  const std::shared_ptr<Context>& GetCtx() const { return ctx_; }
  std::string ReqID() const { return http().req_id(); }
  const std::string& URL() const { return http().url(); }
  const std::string& AdditionalProxyTunnel() const { return http().additional_proxy_tunnel(); }
  const std::string& Payload() const { return http().payload(); }
  bool PrivacyMode() const { return http().privacy_mode(); }
  HTTPHeaders RequestHeaders() const;
  HTTPHeaders AdditionalProxyTunnelHeaders() const;
  // Method is GET when the method text is "get" in any case, else POST.
  HTTPMethod Method() const;
  // Desc is "HTTP <url> <method> <request id>" for log lines. The URL's query
  // and user part are left out: access tokens travel there.
  std::string Desc() const;

  // Envelope is the message the transport sends.
  const halcyx_web_service::Request& Envelope() const { return envelope_; }
  // SerializeToWebServiceRequest is the standard base64 text, padded, of the
  // serialised envelope. Throws ClientException "SerializeToString failed"
  // when the runtime refuses.
  std::string SerializeToWebServiceRequest() const;

 private:
  CurlyHTTPRequest(std::shared_ptr<Context> ctx, std::string&& url, const HTTPHeaders& headers);
  CurlyHTTPRequest(std::shared_ptr<Context> ctx, halcyx_web_service::Request envelope);
  const halcyx_web_service::HTTPRequest& http() const { return envelope_.http_request(); }

  std::shared_ptr<Context> ctx_;
  halcyx_web_service::Request envelope_;
  std::optional<size_t> max_answer_body_bytes_;
};

// CurlyDNSTXTLookupRequest is one DNS TXT look-up: the caller's context and
// the envelope holding only `dns_txt_lookup_request`.
class CurlyDNSTXTLookupRequest {
 public:
  // Make builds the look-up of `domain` with a fresh request id; any domain
  // text is taken. Throws only the random source's failure.
  static CurlyDNSTXTLookupRequest Make(const std::shared_ptr<Context>& ctx,
                                       const std::string& domain);
  // ParseFromWebServiceRequest fails as CurlyHTTPRequest's does.
  static CurlyDNSTXTLookupRequest ParseFromWebServiceRequest(const std::string& text);

  const std::shared_ptr<Context>& GetCtx() const { return ctx_; }
  std::string ReqID() const { return envelope_.dns_txt_lookup_request().req_id(); }
  std::string Domain() const { return envelope_.dns_txt_lookup_request().domain(); }
  // Desc is "DNS <domain> TXT <request id>" for log lines.
  std::string Desc() const;

  const halcyx_web_service::Request& Envelope() const { return envelope_; }
  std::string SerializeToWebServiceRequest() const;

 private:
  CurlyDNSTXTLookupRequest(std::shared_ptr<Context> ctx, halcyx_web_service::Request envelope)
      : ctx_(std::move(ctx)), envelope_(std::move(envelope)) {}

  std::shared_ptr<Context> ctx_;
  halcyx_web_service::Request envelope_;
};

// EncodeWebServiceMessage is the standard base64 text, padded, of the
// serialised `message`: the framing of both directions. Throws ClientException
// "SerializeToString failed" when the runtime refuses.
std::string EncodeWebServiceMessage(const google::protobuf::MessageLite& message);

}  // namespace halcyx
