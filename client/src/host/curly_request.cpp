/*
 * Builds HTTP and DNS TXT requests as protobuf envelopes, turns them into the base64 text the host
 * takes, and reads such text back. The factories give a request its id and contents in one
 * envelope; the setters and accessors work on that same envelope, and serialising encodes it as it
 * stands. Changes such as privacy mode or a new id must therefore come before the request is
 * handed to Curly, which files it under its id and matches the answer by it.
 */
#include "host/curly_request.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "foundation/ascii.h"
#include "foundation/base64.h"
#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "tarnik/cpp/random.h"

namespace halcyx {

namespace {

constexpr size_t kRequestIDRandomBytes = 16;

// Merges into `to`: a name already there gets the new value, other entries stay. A second
// SetPrivacyMode thus replaces the tunnel but adds to its headers.
void copyHeaders(const HTTPHeaders& from, google::protobuf::Map<std::string, std::string>* to) {
  for (const auto& entry : from.GetAll()) (*to)[entry.first] = entry.second;
}

// Set folds names to lower case, so map entries that differ only in case become one; which value
// stays depends on the map's unspecified order.
HTTPHeaders headersOf(const google::protobuf::Map<std::string, std::string>& map) {
  HTTPHeaders headers;
  for (const auto& entry : map) headers.Set(entry.first, entry.second);
  return headers;
}

halcyx_web_service::Request decodeRequest(const std::string& text) {
  halcyx_web_service::Request envelope;
  // Text that is not strict base64 already throws in the decoder; this branch is for bytes that
  // decode but do not parse as a Request.
  if (!envelope.ParseFromString(base64::decode_standard_strict(text))) {
    throw ProtobufParseException(envelope.GetTypeName());
  }
  return envelope;
}

// A context does not travel in the text, so a parsed request gets a new one, unconnected to the
// sender's.
std::shared_ptr<Context> receivingSideContext() {
  return Context::NewAnyThreadContext(Context::SourceApplication::kDefault);
}

// withoutSecrets cuts the user part ("user:password@") and everything from
// the query on out of `url`. It works on the text alone, so it never fails,
// also for a URL the URL parser would refuse.
std::string withoutSecrets(const std::string& url) {
  std::string out = url.substr(0, url.find('?'));
  const size_t scheme_end = out.find("://");
  const size_t begin = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  // Stops at the path or fragment, so an '@' there is not taken for the end of the user part. With
  // neither present, npos is cut down to the text's size.
  const size_t end = std::min(out.find_first_of("/#", begin), out.size());
  // The last '@' counts, so a password with a bare '@' in it goes as a whole.
  const size_t at = out.substr(begin, end - begin).rfind('@');
  if (at != std::string::npos) out.erase(begin, at + 1);
  return out;
}

}  // namespace

// --- HTTPHeaders --------------------------------------------------------------

void HTTPHeaders::Set(const std::string& name, const std::string& value) {
  // Set("Accept", "a") and then Set("ACCEPT", "b") leave one entry, "accept" with "b".
  headers_[ascii::to_lower(name)] = value;
}

// A missing header and one with an empty value both give ""; Has tells them apart.
std::string HTTPHeaders::Get(const std::string& name) const {
  const auto it = headers_.find(ascii::to_lower(name));
  return it == headers_.end() ? std::string() : it->second;
}

bool HTTPHeaders::Has(const std::string& name) const {
  return headers_.count(ascii::to_lower(name)) != 0;
}

// --- request ids and framing ----------------------------------------------------

std::string NewWebServiceRequestID() {
  std::string raw(kRequestIDRandomBytes, '\0');
  tarnik::random::random_bytes(reinterpret_cast<uint8_t*>(&raw[0]), raw.size());
  // 16 bytes make at most 24 base64 characters, so an id has at most 27, well within the 128 bytes
  // Curly accepts when it peeks at an answer's id.
  return "hx|" + base64::encode_url(raw);
}

std::string EncodeWebServiceMessage(const google::protobuf::MessageLite& message) {
  return base64::encode_standard(protoSerializeToString(message));
}

// --- CurlyHTTPRequest -------------------------------------------------------------

CurlyHTTPRequest::CurlyHTTPRequest(std::shared_ptr<Context> ctx, std::string&& url,
                                   const HTTPHeaders& headers)
    : ctx_(std::move(ctx)) {
  // populateCommonFields: id, URL, headers, in this order.
  halcyx_web_service::HTTPRequest* http = envelope_.mutable_http_request();
  http->set_req_id(NewWebServiceRequestID());
  http->set_url(std::move(url));
  copyHeaders(headers, http->mutable_request_headers());
}

CurlyHTTPRequest::CurlyHTTPRequest(std::shared_ptr<Context> ctx,
                                   halcyx_web_service::Request envelope)
    : ctx_(std::move(ctx)), envelope_(std::move(envelope)) {}

CurlyHTTPRequest CurlyHTTPRequest::Get(const std::shared_ptr<Context>& ctx, std::string&& url,
                                       const HTTPHeaders& headers) {
  CurlyHTTPRequest request(ctx, std::move(url), headers);
  request.envelope_.mutable_http_request()->set_method("GET");
  return request;
}

CurlyHTTPRequest CurlyHTTPRequest::Post(const std::shared_ptr<Context>& ctx, std::string&& url,
                                        const HTTPHeaders& headers, std::string&& body) {
  CurlyHTTPRequest request(ctx, std::move(url), headers);
  halcyx_web_service::HTTPRequest* http = request.envelope_.mutable_http_request();
  http->set_method("POST");
  http->set_payload(std::move(body));
  return request;
}

// The id stays the one in the text, so an answer built from this request still matches the
// sender's.
CurlyHTTPRequest CurlyHTTPRequest::ParseFromWebServiceRequest(const std::string& text) {
  return CurlyHTTPRequest(receivingSideContext(), decodeRequest(text));
}

void CurlyHTTPRequest::SetPrivacyMode(const std::string& tunnel, const HTTPHeaders& headers) {
  halcyx_web_service::HTTPRequest* http = envelope_.mutable_http_request();
  http->set_privacy_mode(true);
  http->set_additional_proxy_tunnel(tunnel);
  copyHeaders(headers, http->mutable_additional_proxy_tunnel_headers());
}

// Curly refuses an id that is still pending; a new one lets the same request go out again, and a
// late answer to the old id cannot settle it.
void CurlyHTTPRequest::ResetRequestID() {
  envelope_.mutable_http_request()->set_req_id(NewWebServiceRequestID());
}

HTTPHeaders CurlyHTTPRequest::RequestHeaders() const { return headersOf(http().request_headers()); }

HTTPHeaders CurlyHTTPRequest::AdditionalProxyTunnelHeaders() const {
  return headersOf(http().additional_proxy_tunnel_headers());
}

HTTPMethod CurlyHTTPRequest::Method() const {
  // Whatever is not "get" in some casing counts as POST, an empty method included.
  return ascii::to_lower(http().method()) == "get" ? HTTPMethod::GET : HTTPMethod::POST;
}

std::string CurlyHTTPRequest::Desc() const {
  return "HTTP " + withoutSecrets(http().url()) + " " +
         (Method() == HTTPMethod::GET ? "GET" : "POST") + " " + http().req_id();
}

std::string CurlyHTTPRequest::SerializeToWebServiceRequest() const {
  return EncodeWebServiceMessage(envelope_);
}

// --- CurlyDNSTXTLookupRequest -------------------------------------------------------

CurlyDNSTXTLookupRequest CurlyDNSTXTLookupRequest::Make(const std::shared_ptr<Context>& ctx,
                                                        const std::string& domain) {
  halcyx_web_service::Request envelope;
  halcyx_web_service::DNSTXTLookupRequest* lookup = envelope.mutable_dns_txt_lookup_request();
  lookup->set_req_id(NewWebServiceRequestID());
  lookup->set_domain(domain);
  return CurlyDNSTXTLookupRequest(ctx, std::move(envelope));
}

CurlyDNSTXTLookupRequest CurlyDNSTXTLookupRequest::ParseFromWebServiceRequest(
    const std::string& text) {
  return CurlyDNSTXTLookupRequest(receivingSideContext(), decodeRequest(text));
}

std::string CurlyDNSTXTLookupRequest::Desc() const {
  const halcyx_web_service::DNSTXTLookupRequest& lookup = envelope_.dns_txt_lookup_request();
  return "DNS " + lookup.domain() + " TXT " + lookup.req_id();
}

std::string CurlyDNSTXTLookupRequest::SerializeToWebServiceRequest() const {
  return EncodeWebServiceMessage(envelope_);
}

}  // namespace halcyx
