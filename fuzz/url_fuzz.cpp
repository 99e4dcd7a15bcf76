// URLs and domain names from the host's configuration, the key server and
// identity-provider documents: whole-URL parsing, part reads and writes, the
// scheme-and-host form, and the checked domain names.
//
// Input: one selector byte (which part to write, which scheme to build), a
// URL text with a 16-bit length in front, then a text used as the written
// part, the host and the domain name.

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ascii.h"
#include "foundation/errors.h"
#include "foundation/url.h"
#include "fuzz_support.h"

namespace {

using halcyx::URL;
using halcyx::URLGetResult;

bool Printable(const std::string& text) {
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

void CheckGet(const URLGetResult& r, const char* what) {
  if (r.value) {
    FUZZ_CHECK(r.code == CURLUE_OK && r.message.empty(), what);
  } else {
    FUZZ_CHECK(r.code != CURLUE_OK && r.message == halcyx::hx_curl_url_strerror(r.code), what);
  }
}

void ReadAll(const URL& url) {
  CheckGet(url.TryToString(), "TryToString: inconsistent result");
  CheckGet(url.TryGetScheme(), "TryGetScheme: inconsistent result");
  CheckGet(url.TryGetHost(), "TryGetHost: inconsistent result");
  CheckGet(url.TryGetPort(), "TryGetPort: inconsistent result");
  CheckGet(url.TryGetPortOrDefault(), "TryGetPortOrDefault: inconsistent result");
  CheckGet(url.TryGetPath(), "TryGetPath: inconsistent result");
  CheckGet(url.TryGetQuery(), "TryGetQuery: inconsistent result");
  CheckGet(url.TryGetFragment(), "TryGetFragment: inconsistent result");
  (void)url.PrintDebug();
  // The throwing readers agree with the others.
  const URLGetResult path = url.TryGetPath();
  try {
    const std::string p = url.GetPath();
    FUZZ_CHECK(path.value && *path.value == p, "GetPath differs from TryGetPath");
  } catch (const halcyx::ClientException& e) {
    FUZZ_CHECK(!path.value && e.code() == 1, "GetPath threw where TryGetPath did not");
  }
}

void CheckUrl(const std::string& text, uint8_t selector, const std::string& part) {
  halcyx::URLParseResult parsed = URL::Parse(text);
  FUZZ_CHECK((parsed.url != nullptr) == (parsed.code == CURLUE_OK), "Parse: inconsistent result");
  FUZZ_CHECK(text.find('\0') == std::string::npos || parsed.url == nullptr,
             "Parse accepted a text with a NUL byte");
  bool threw = false;
  try {
    URL direct(text);
  } catch (const halcyx::ClientException& e) {
    threw = true;
    FUZZ_CHECK(e.code() == 1, "URL(text): unexpected code");
  }
  FUZZ_CHECK(threw == (parsed.url == nullptr), "URL(text) and Parse disagree");
  if (!parsed.url) return;

  URL url = *parsed.url;
  ReadAll(url);
  const URLGetResult whole = url.TryToString();
  if (whole.value && Printable(*whole.value)) {
    // What libcurl writes of a URL it read, it reads again. Not asked of
    // written texts with control or non-ASCII bytes: libcurl decodes a
    // percent-escaped host (such as "%7F") into raw bytes it then refuses
    // when it reads its own text back.
    halcyx::URLParseResult again = URL::Parse(*whole.value);
    FUZZ_CHECK(again.url != nullptr, "a written URL does not parse again");
  }

  static const CURLUPart kParts[] = {CURLUPART_SCHEME, CURLUPART_HOST,    CURLUPART_PORT,
                                     CURLUPART_PATH,   CURLUPART_QUERY,   CURLUPART_FRAGMENT,
                                     CURLUPART_USER,   CURLUPART_PASSWORD};
  const CURLUPart which = kParts[selector % 8];
  const halcyx::URLStatus status =
      url.set(which, part, (selector & 0x80) != 0 ? CURLU_URLENCODE : 0);
  FUZZ_CHECK(status.message == halcyx::hx_curl_url_strerror(status.code),
             "set: message does not match the code");
  if (part.find('\0') != std::string::npos) {
    FUZZ_CHECK(status.code == CURLUE_MALFORMED_INPUT, "set accepted a text with a NUL byte");
  }
  ReadAll(url);

  // A moved-from URL reports a bad handle and never reaches libcurl.
  URL moved = std::move(url);
  FUZZ_CHECK(url.TryToString().code == CURLUE_BAD_HANDLE, "moved-from URL still has a handle");
  FUZZ_CHECK(url.SetPath("/x").code == CURLUE_BAD_HANDLE, "moved-from URL accepted a write");
  ReadAll(moved);
}

void CheckSchemeHost(const std::string& scheme, const std::string& host) {
  halcyx::URLParseResult built = URL::FromSchemeHost(scheme, host);
  FUZZ_CHECK((built.url != nullptr) == (built.code == CURLUE_OK),
             "FromSchemeHost: inconsistent result");
  if (built.url) ReadAll(*built.url);
}

void CheckDomain(const std::string& name) {
  std::optional<halcyx::FQDN> fqdn;
  try {
    fqdn.emplace(name);
  } catch (const halcyx::ClientException& e) {
    FUZZ_CHECK(e.code() == 1 && e.reason() == 109, "FQDN: unexpected error");
    return;
  }
  const std::string text = fqdn->ToString();
  FUZZ_CHECK(!text.empty() && text.size() <= 128, "FQDN: length outside 1 to 128");
  FUZZ_CHECK(halcyx::ascii::to_lower(text) == text, "FQDN: not lower-cased");
  FUZZ_CHECK(halcyx::FQDN::isValidDomain(fqdn->GetParts()), "FQDN: invalid labels kept");
  std::string joined;
  for (const std::string& label : fqdn->GetParts()) {
    joined += (joined.empty() ? "" : ".") + label;
  }
  FUZZ_CHECK(joined == text, "FQDN: labels do not make the name");
  FUZZ_CHECK(halcyx::FQDN(text) == *fqdn, "FQDN: its own text reads differently");
  for (const auto scheme : {URL::Scheme::http, URL::Scheme::https}) {
    halcyx::URLParseResult url = fqdn->TryToURL(scheme);
    FUZZ_CHECK((url.url != nullptr) == (url.code == CURLUE_OK), "TryToURL: inconsistent result");
    if (url.url) ReadAll(*url.url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halcyx_fuzz::Input in(data, size);
  const uint8_t selector = in.Byte();
  const std::string url = in.SizedString();
  const std::string rest = in.RestString();
  CheckUrl(url, selector, rest);
  CheckSchemeHost((selector & 0x40) != 0 ? "https" : url, rest);
  CheckDomain(rest);
  return 0;
}
