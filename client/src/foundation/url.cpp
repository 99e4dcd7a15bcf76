/*
 * Wraps libcurl's URL handle in an owning class and validates domain names that can be turned into
 * such URLs. Text enters a handle through setPart and leaves it through URL::get. Two styles sit
 * on top: the Parse, Try and Set calls hand back libcurl's code with a fixed text, while the
 * constructors and the Get calls raise ClientException. FQDN normalises, splits and checks a name
 * before storing it, then builds a URL through URL::FromSchemeHost. Failing to create or copy a
 * handle raises std::bad_alloc in either style.
 */
#include "foundation/url.h"

#include <cstddef>
#include <iterator>
#include <new>
#include <utility>

#include "foundation/ascii.h"
#include "foundation/errors.h"

namespace halcyx {
namespace {

// The reason is what tells a URL failure from a rejected domain name, since both are thrown with
// code 1.
constexpr int kURLReason = 157;
constexpr int kDomainReason = 109;
// Counted after trimming and with the dots included: 128 characters pass, 129 do not.
constexpr std::size_t kMaxDomainLength = 128;
constexpr std::size_t kMaxLabelLength = 63;

// The texts libcurl gives for codes 0 to 29. Later libcurl releases add codes
// and reword some texts; callers and tests match on these, so they are fixed
// here rather than taken from the running libcurl.
constexpr const char* kURLErrorTexts[] = {
    "No error",                                                       // 0
    "An invalid CURLU pointer was passed as argument",                // 1
    "An invalid 'part' argument was passed as argument",              // 2
    "Malformed input to a URL function",                              // 3
    "Port number was not a decimal number between 0 and 65535",       // 4
    "Unsupported URL scheme",                                         // 5
    "URL decode error, most likely because of rubbish in the input",  // 6
    "A memory function failed",                                       // 7
    "Credentials was passed in the URL when prohibited",              // 8
    "An unknown part ID was passed to a URL API function",            // 9
    "No scheme part in the URL",                                      // 10
    "No user part in the URL",                                        // 11
    "No password part in the URL",                                    // 12
    "No options part in the URL",                                     // 13
    "No host part in the URL",                                        // 14
    "No port part in the URL",                                        // 15
    "No query part in the URL",                                       // 16
    "No fragment part in the URL",                                    // 17
    "No zoneid part in the URL",                                      // 18
    "Bad file:// URL",                                                // 19
    "Bad fragment",                                                   // 20
    "Bad hostname",                                                   // 21
    "Bad IPv6 address",                                               // 22
    "Bad login part",                                                 // 23
    "Bad password",                                                   // 24
    "Bad path",                                                       // 25
    "Bad query",                                                      // 26
    "Bad scheme",                                                     // 27
    "Unsupported number of slashes following scheme",                 // 28
    "Bad user",                                                       // 29
};
constexpr const char* kUnknownURLError = "CURLUcode unknown";

[[noreturn]] void throwURLError(const std::string& message) {
  throw ClientException(1, message, kURLReason);
}

[[noreturn]] void throwDomainError(const std::string& message) {
  throw ClientException(1, message, kDomainReason);
}

// curl_url returns null when it cannot allocate; throwing here means callers need no null check of
// their own.
URL::Handle newHandle() {
  URL::Handle handle(curl_url());
  if (!handle) throw std::bad_alloc();
  return handle;
}

// libcurl reads a C string and would stop at the first NUL, silently storing only the front of the
// text, so setPart refuses such input.
bool hasEmbeddedNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// setPart is the single place that hands text to libcurl. An empty text
// passes no value, which makes libcurl remove the part.
CURLUcode setPart(Curl_URL* handle, CURLUPart part, const std::string& value, unsigned int flags) {
  // A moved-from URL has no handle; it gets an error code here instead of a call into libcurl.
  if (handle == nullptr) return CURLUE_BAD_HANDLE;
  if (hasEmbeddedNul(value)) return CURLUE_MALFORMED_INPUT;
  return curl_url_set(handle, part, value.empty() ? nullptr : value.c_str(), flags);
}

// The default locale's space class for the bytes below 0x80; bytes from 0x80
// up are never space, whatever locale the host may have installed.
bool isAsciiSpace(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

// Only the ends are trimmed. A space inside the name stays and is rejected later by
// isValidCharacter.
std::string normaliseDomain(const std::string& name) {
  std::string lowered = ascii::to_lower(name);
  std::size_t begin = 0;
  std::size_t end = lowered.size();
  while (begin < end && isAsciiSpace(lowered[begin])) ++begin;
  while (end > begin && isAsciiSpace(lowered[end - 1])) --end;
  return lowered.substr(begin, end - begin);
}

// Empty pieces are kept so that validation can see them: "a..b" gives "a", "", "b", and "a." gives
// "a", "". The result holds at least one label, even for empty text.
std::vector<std::string> splitLabels(const std::string& text) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string::npos) {
      labels.push_back(text.substr(start));
      return labels;
    }
    labels.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

const char* hx_curl_url_strerror(CURLUcode code) {
  // Widened to a signed type so that a negative code fails the range check instead of wrapping to
  // a large index. Code 29 gets the last text, 30 the unknown one.
  const auto index = static_cast<long long>(code);
  if (index < 0 || index >= static_cast<long long>(std::size(kURLErrorTexts))) {
    return kUnknownURLError;
  }
  return kURLErrorTexts[index];
}

// Lets a caller of the Set methods turn the returned status into the same exception the
// constructors raise.
void throwOnURLError(const URLStatus& status) {
  if (status.code == CURLUE_OK) return;
  throw ClientException(1, status.message, kURLReason);
}

void URL::URLHandleDeleter::operator()(Curl_URL* handle) const noexcept {
  curl_url_cleanup(handle);
}

URL::URL(const std::string& url) : handle_(newHandle()) {
  // Must come before setPart, which would take empty text as a request to remove the part and
  // could report success for a URL with nothing in it.
  if (url.empty()) throwURLError("URL is empty");
  CURLUcode code = setPart(handle_.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) throwURLError(hx_curl_url_strerror(code));
}

URL::URL(const std::string& scheme, const std::string& host) : handle_(newHandle()) {
  if (scheme.empty()) throwURLError("scheme is empty");
  if (host.empty()) throwURLError("host is empty");
  // The host is set only if the scheme was accepted, so the error reported is that of the first
  // part to fail.
  CURLUcode code = setPart(handle_.get(), CURLUPART_SCHEME, scheme, CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_OK) code = setPart(handle_.get(), CURLUPART_HOST, host, 0);
  if (code != CURLUE_OK) throwURLError(hx_curl_url_strerror(code));
}

// Takes over a handle that Parse or FromSchemeHost has already filled; nothing is checked here.
URL::URL(Handle handle) noexcept : handle_(std::move(handle)) {}

URL::URL(const URL& other) {
  // A moved-from source has nothing to duplicate, and curl_url_dup would
  // dereference the missing handle.
  if (other.handle_) {
    // Duplicated rather than shared, so that setting a part on one URL leaves its copy unchanged.
    handle_.reset(curl_url_dup(other.handle_.get()));
    if (!handle_) throw std::bad_alloc();
  }
}

URL& URL::operator=(const URL& other) {
  if (this != &other) {
    // The copy is made first: if it throws, this URL still holds its old handle.
    URL copy(other);
    handle_ = std::move(copy.handle_);
  }
  return *this;
}

// The source is left without a handle. Reading or setting its parts then reports CURLUE_BAD_HANDLE
// until another URL is assigned to it.
URL::URL(URL&& other) noexcept = default;

URL& URL::operator=(URL&& other) noexcept {
  if (this != &other) handle_ = std::move(other.handle_);
  return *this;
}

URL::~URL() = default;

// Bad input is reported through the result, with url set only on success. Empty input gets the
// generic malformed-input text here, not the "URL is empty" message of the constructor.
URLParseResult URL::Parse(const std::string& url) {
  URLParseResult result;
  if (url.empty()) {
    result.code = CURLUE_MALFORMED_INPUT;
    result.message = hx_curl_url_strerror(result.code);
    return result;
  }
  Handle handle = newHandle();
  CURLUcode code = setPart(handle.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    result.code = code;
    result.message = hx_curl_url_strerror(code);
    return result;
  }
  result.url = std::make_unique<URL>(std::move(handle));
  return result;
}

URLParseResult URL::FromSchemeHost(const std::string& scheme, const std::string& host) {
  URLParseResult result;
  CURLUcode code = CURLUE_OK;
  // The scheme is checked first, so two empty arguments report CURLUE_NO_SCHEME. No handle is
  // allocated unless both are present.
  if (scheme.empty()) {
    code = CURLUE_NO_SCHEME;
  } else if (host.empty()) {
    code = CURLUE_NO_HOST;
  }
  Handle handle;
  if (code == CURLUE_OK) {
    handle = newHandle();
    code = setPart(handle.get(), CURLUPART_SCHEME, scheme, CURLU_NON_SUPPORT_SCHEME);
    if (code == CURLUE_OK) code = setPart(handle.get(), CURLUPART_HOST, host, 0);
  }
  if (code != CURLUE_OK) {
    result.code = code;
    result.message = hx_curl_url_strerror(code);
    return result;
  }
  result.url = std::make_unique<URL>(std::move(handle));
  return result;
}

URL URL::ParseWithErrMsg(const std::string& url, const std::string& context) {
  try {
    return URL(url);
  } catch (const ClientException& e) {
    // Code and reason are kept, so handlers that test them work as before; only the message gains
    // the context. A std::bad_alloc passes through without it.
    throw ClientException(e.code(), context + ": " + e.message(), e.reason());
  }
}

// An absent part is an error, not an empty value: value stays null and the code says which part is
// missing.
URLGetResult URL::get(CURLUPart part, unsigned int flags) const {
  URLGetResult result;
  if (!handle_) {
    result.code = CURLUE_BAD_HANDLE;
    result.message = hx_curl_url_strerror(result.code);
    return result;
  }
  char* text = nullptr;
  CURLUcode code = curl_url_get(handle_.get(), part, &text, flags);
  // Owned before anything below can throw, so libcurl's copy is always freed.
  std::unique_ptr<char, decltype(&curl_free)> owned(text, &curl_free);
  // Lack of memory is thrown, as in newHandle, so callers do not mistake it for a missing part.
  if (code == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (code != CURLUE_OK) {
    result.code = code;
    result.message = hx_curl_url_strerror(code);
    return result;
  }
  // Guards against building a std::string from a null pointer.
  result.value = std::make_unique<std::string>(owned ? owned.get() : "");
  return result;
}

// An empty value removes the part. A rejected value comes back in the status and nothing is thrown
// for it, so callers have to look at the code or pass the status to throwOnURLError.
URLStatus URL::set(CURLUPart part, const std::string& value, unsigned int flags) {
  URLStatus status;
  status.code = setPart(handle_.get(), part, value, flags);
  status.message = hx_curl_url_strerror(status.code);
  return status;
}

std::string URL::getOrThrow(CURLUPart part, unsigned int flags) const {
  URLGetResult result = get(part, flags);
  if (!result.value) throwURLError(result.message);
  return std::move(*result.value);
}

std::string URL::ToString() const { return getOrThrow(CURLUPART_URL, 0); }
std::string URL::GetScheme() const { return getOrThrow(CURLUPART_SCHEME, 0); }
std::string URL::GetHost() const { return getOrThrow(CURLUPART_HOST, 0); }
std::string URL::GetPort() const { return getOrThrow(CURLUPART_PORT, 0); }
std::string URL::GetPortOrDefault() const { return getOrThrow(CURLUPART_PORT, CURLU_DEFAULT_PORT); }
std::string URL::GetPath() const { return getOrThrow(CURLUPART_PATH, 0); }
std::string URL::GetQuery() const { return getOrThrow(CURLUPART_QUERY, 0); }
std::string URL::GetFragment() const { return getOrThrow(CURLUPART_FRAGMENT, 0); }

URLGetResult URL::TryToString() const { return get(CURLUPART_URL, 0); }
URLGetResult URL::TryGetScheme() const { return get(CURLUPART_SCHEME, 0); }
URLGetResult URL::TryGetHost() const { return get(CURLUPART_HOST, 0); }
URLGetResult URL::TryGetPort() const { return get(CURLUPART_PORT, 0); }
URLGetResult URL::TryGetPortOrDefault() const { return get(CURLUPART_PORT, CURLU_DEFAULT_PORT); }
URLGetResult URL::TryGetPath() const { return get(CURLUPART_PATH, 0); }
URLGetResult URL::TryGetQuery() const { return get(CURLUPART_QUERY, 0); }
URLGetResult URL::TryGetFragment() const { return get(CURLUPART_FRAGMENT, 0); }

// Without this flag libcurl refuses schemes it has no support for; the constructors pass it too,
// so a scheme accepted there is accepted here.
URLStatus URL::SetScheme(const std::string& scheme) {
  return set(CURLUPART_SCHEME, scheme, CURLU_NON_SUPPORT_SCHEME);
}
URLStatus URL::SetHost(const std::string& host) { return set(CURLUPART_HOST, host, 0); }
// libcurl does the range check: "70000" comes back as CURLUE_BAD_PORT_NUMBER.
URLStatus URL::SetPort(const std::string& port) { return set(CURLUPART_PORT, port, 0); }
URLStatus URL::SetPath(const std::string& path) { return set(CURLUPART_PATH, path, 0); }
// With no flags the text replaces the whole query instead of being appended, and it is not
// percent-encoded, so the caller must pass it encoded.
URLStatus URL::SetQuery(const std::string& query) { return set(CURLUPART_QUERY, query, 0); }
URLStatus URL::SetFragment(const std::string& fragment) {
  return set(CURLUPART_FRAGMENT, fragment, 0);
}

std::string URL::PrintDebug() const {
  std::string out = "ToString(): \"";
  URLGetResult whole = TryToString();
  if (whole.value) {
    out += *whole.value;
  } else {
    out += "<error: " + whole.message + ">";
  }
  out += "\" ";

  struct Labelled {
    const char* label;
    CURLUPart part;
  };
  static constexpr Labelled kParts[] = {
      {"Scheme: ", CURLUPART_SCHEME}, {"Port: ", CURLUPART_PORT},
      {"Host: ", CURLUPART_HOST},     {"Path: ", CURLUPART_PATH},
      {"Query: ", CURLUPART_QUERY},   {"Fragment: ", CURLUPART_FRAGMENT},
  };
  bool first = true;
  for (const Labelled& p : kParts) {
    // The text before the loop already ends in a space, so the first part adds none.
    if (!first) out += ' ';
    first = false;
    URLGetResult r = get(p.part, 0);
    out += p.label;
    out += r.value ? *r.value : std::string("<unset>");
  }
  return out;
}

FQDN::FQDN(const std::string& name) {
  std::string text = normaliseDomain(name);
  if (text.empty()) throwDomainError("domain name is empty");
  // Measured on the trimmed text, so surrounding white space does not count towards the limit.
  if (text.size() > kMaxDomainLength) {
    throwDomainError("domain name is too long");
  }
  std::vector<std::string> labels = splitLabels(text);
  if (!isValidDomain(labels)) {
    throwDomainError("invalid formatting found when validating domain");
  }
  // Stored only after validation, so a constructed FQDN holds the normalised name and the labels
  // that were checked.
  text_ = std::move(text);
  labels_ = std::move(labels);
}

FQDN FQDN::ParseWithErrMsg(const std::string& name, const std::string& context) {
  try {
    return FQDN(name);
  } catch (const ClientException& e) {
    throw ClientException(e.code(), context + ": " + e.message(), e.reason());
  }
}

URLParseResult FQDN::TryToURL(URL::Scheme scheme) const {
  // Stays empty for a value outside the two cases, which FromSchemeHost then reports as
  // CURLUE_NO_SCHEME.
  std::string schemeText;
  switch (scheme) {
    case URL::Scheme::http:
      schemeText = "http";
      break;
    case URL::Scheme::https:
      schemeText = "https";
      break;
  }
  return URL::FromSchemeHost(schemeText, text_);
}

URL FQDN::ToURL(URL::Scheme scheme) const {
  URLParseResult result = TryToURL(scheme);
  // A failure here carries the URL reason, not the domain reason, because the name itself was
  // already accepted.
  if (!result.url) throwURLError(result.message);
  return std::move(*result.url);
}

bool FQDN::isValidDomain(const std::vector<std::string>& labels) {
  if (labels.empty()) return false;
  bool sawNonDigit = false;
  for (const std::string& label : labels) {
    // An empty label comes from a leading, trailing or doubled dot, so "example.com." is rejected.
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    for (char c : label) {
      if (!isValidCharacter(c)) return false;
      if (!ascii::is_digit(c)) sawNonDigit = true;
    }
  }
  return sawNonDigit;
}

// Hyphens are accepted at any position in a label, and underscores are allowed too. Dots do not
// reach this check because splitLabels has removed them.
bool FQDN::isValidCharacter(char c) { return ascii::is_alnum(c) || c == '-' || c == '_'; }

}  // namespace halcyx
