// URLs over libcurl's URL interface, and validated domain names.
//
// Parsing, part access and re-assembly are libcurl's (curl_url_* only); this
// file adds value semantics, stable error texts and the library's exceptions.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halcyx {

class URL;

// hx_curl_url_strerror names a libcurl URL result code. Codes 0 to 29 get the
// texts libcurl itself uses for them; every other value (codes newer libcurl
// releases add, negative values) gives "CURLUcode unknown". The table is kept
// here so the texts do not change with the libcurl the library runs against.
const char* hx_curl_url_strerror(CURLUcode code);

// URLStatus is the outcome of a part write: libcurl's code and its message,
// "No error" on success.
struct URLStatus {
  CURLUcode code = CURLUE_OK;
  std::string message;
};

// throwOnURLError returns for a status of 0 and otherwise throws
// ClientException code 1, reason 157, with the status text as message.
void throwOnURLError(const URLStatus& status);

// URLGetResult is the outcome of a part read: the text on success (code 0,
// empty message), otherwise no value, the code and its message.
struct URLGetResult {
  std::unique_ptr<std::string> value;
  CURLUcode code = CURLUE_OK;
  std::string message;
};

// URLParseResult is the outcome of a non-throwing construction: the URL on
// success (code 0, empty message), otherwise no URL, the code and its message.
struct URLParseResult {
  std::unique_ptr<URL> url;
  CURLUcode code = CURLUE_OK;
  std::string message;
};

// URL is a value type over one libcurl URL handle. Copies duplicate the
// handle; only a moved-from URL holds none, and every read or write on such an
// object reports code 1 (CURLUE_BAD_HANDLE) instead of reaching libcurl.
//
// Texts with an embedded NUL byte are refused with code 3: libcurl reads C
// strings and would silently act on the text before the NUL only.
//
// Throwing operations raise ClientException code 1, reason 157. Failing to get
// a handle from libcurl, or a part read that libcurl answers with its
// out-of-memory code, raises std::bad_alloc.
class URL {
 public:
  enum class Scheme : int32_t { http = 0, https = 1 };

  struct URLHandleDeleter {
    void operator()(Curl_URL* handle) const noexcept;
  };
  using Handle = std::unique_ptr<Curl_URL, URLHandleDeleter>;

  // URL parses a whole URL text; schemes libcurl does not know are accepted.
  // Throws "URL is empty" for an empty text, otherwise libcurl's message.
  explicit URL(const std::string& url);
  // URL builds a URL from a scheme and a host. Throws "scheme is empty" or
  // "host is empty" for empty texts, otherwise libcurl's message.
  URL(const std::string& scheme, const std::string& host);
  // URL takes over `handle`.
  explicit URL(Handle handle) noexcept;

  URL(const URL& other);
  URL& operator=(const URL& other);
  URL(URL&& other) noexcept;
  URL& operator=(URL&& other) noexcept;
  ~URL();

  // Parse is the non-throwing form of URL(url). An empty text gives code 3
  // without asking libcurl.
  static URLParseResult Parse(const std::string& url);
  // FromSchemeHost is the non-throwing form of URL(scheme, host): an empty
  // scheme gives code 10, an empty host code 14; otherwise the first libcurl
  // failure of setting scheme, then host.
  static URLParseResult FromSchemeHost(const std::string& scheme, const std::string& host);
  // ParseWithErrMsg is URL(url) with `context` + ": " in front of the message
  // of a ClientException; code and reason stay.
  static URL ParseWithErrMsg(const std::string& url, const std::string& context);

  // get reads one part with libcurl's `flags`.
  URLGetResult get(CURLUPart part, unsigned int flags) const;
  // set writes one part with libcurl's `flags`; an empty `value` removes the
  // part. Never throws for a libcurl failure.
  URLStatus set(CURLUPart part, const std::string& value, unsigned int flags);

  // The throwing readers raise ClientException code 1, reason 157 with the
  // failure's message (for example "No port part in the URL").
  std::string ToString() const;
  std::string GetScheme() const;
  std::string GetHost() const;
  std::string GetPort() const;
  // GetPortOrDefault gives the scheme's default port when none is set.
  std::string GetPortOrDefault() const;
  std::string GetPath() const;
  std::string GetQuery() const;
  std::string GetFragment() const;

  URLGetResult TryToString() const;
  URLGetResult TryGetScheme() const;
  URLGetResult TryGetHost() const;
  URLGetResult TryGetPort() const;
  URLGetResult TryGetPortOrDefault() const;
  URLGetResult TryGetPath() const;
  URLGetResult TryGetQuery() const;
  URLGetResult TryGetFragment() const;

  // The writers never throw for a libcurl failure; an empty text removes the
  // part. Schemes libcurl does not know are accepted.
  URLStatus SetScheme(const std::string& scheme);
  URLStatus SetHost(const std::string& host);
  URLStatus SetPort(const std::string& port);
  URLStatus SetPath(const std::string& path);
  URLStatus SetQuery(const std::string& query);
  URLStatus SetFragment(const std::string& fragment);

  // PrintDebug shows the whole URL and each of its parts, "<unset>" for a
  // missing part; it reads without defaults and without throwing for a
  // libcurl failure.
  std::string PrintDebug() const;

 private:
  std::string getOrThrow(CURLUPart part, unsigned int flags) const;

  Handle handle_;
};

// FQDN is a lower-cased domain name of 1 to 128 characters whose dot-separated
// labels each hold 1 to 63 letters, digits, "-" or "_", and which is not made
// of digits alone (so a dotted IPv4 address is refused).
class FQDN {
 public:
  // FQDN lower-cases and trims `name`, then checks it. Throws ClientException
  // code 1, reason 109: "domain name is empty", "domain name is too long" or
  // "invalid formatting found when validating domain".
  explicit FQDN(const std::string& name);

  // ParseWithErrMsg is FQDN(name) with `context` + ": " in front of the
  // message of a ClientException; code and reason stay.
  static FQDN ParseWithErrMsg(const std::string& name, const std::string& context);

  bool operator==(const FQDN& other) const { return text_ == other.text_; }
  bool operator!=(const FQDN& other) const { return text_ != other.text_; }

  std::string ToString() const { return text_; }
  const std::vector<std::string>& GetParts() const { return labels_; }
  int GetPartCount() const { return static_cast<int>(labels_.size()); }

  // TryToURL builds "http" (0) or "https" (1) with the name as host; any other
  // scheme value passes an empty scheme and so gives code 10.
  URLParseResult TryToURL(URL::Scheme scheme) const;
  // ToURL is TryToURL that throws ClientException code 1, reason 157 with the
  // result's message when there is no URL.
  URL ToURL(URL::Scheme scheme) const;

  // isValidDomain applies the label checks to already split labels.
  static bool isValidDomain(const std::vector<std::string>& labels);
  // isValidCharacter accepts an ASCII letter or digit, "-" or "_".
  static bool isValidCharacter(char c);

 private:
  std::string text_;
  std::vector<std::string> labels_;
};

}  // namespace halcyx
