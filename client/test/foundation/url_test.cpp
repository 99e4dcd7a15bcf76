/*
 * Checks the URL wrapper around libcurl's URL API and the FQDN domain name type against exact
 * texts and codes. Most tests walk a table of cases through one call, with SCOPED_TRACE naming the
 * failing row. Failures come in two shapes: throwing calls go through expectURLError or
 * expectDomainError, which fix the reason number, while Parse, the Try getters and the setters
 * hand back a code and message to compare. FQDN meets URL in the last test, where a checked name
 * becomes a URL.
 */
#include "foundation/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"

namespace halcyx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// expectClientError runs `fn` and checks it throws ClientException with code
// 1, source kind 3, `reason` and exactly `message`.
template <typename Fn>
void expectClientError(Fn&& fn, int reason, const std::string& message) {
  // Only ClientException is caught; another exception type escapes and fails the whole test.
  // ADD_FAILURE records a failure and goes on, so a call that returns normally is reported and the
  // remaining table rows still run.
  try {
    fn();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), reason);
    EXPECT_EQ(e.source_kind(), 3);
    EXPECT_EQ(e.message(), message);
  }
}

// Reason 157 is shared by every URL failure here, so the message is what tells one case from
// another.
void expectURLError(const std::function<void()>& fn, const std::string& message) {
  expectClientError(fn, 157, message);
}

// Reason 109 marks a refused domain name, even when the text holds URL-like parts such as a port.
void expectDomainError(const std::function<void()>& fn, const std::string& message) {
  expectClientError(fn, 109, message);
}

// Joins two texts around one NUL byte. The byte is pushed separately because a std::string built
// from a plain literal ends at its first NUL, which would silently drop `after` and leave nothing
// to test.
std::string nul(const std::string& before, const std::string& after) {
  std::string s = before;
  s.push_back('\0');
  return s + after;
}

TEST(URLErrorText, FixedTableForKnownCodesAndUnknownBeyond) {
  struct Case {
    int code;
    const char* text;
  } const kCases[] = {
      {0, "No error"},
      {1, "An invalid CURLU pointer was passed as argument"},
      {3, "Malformed input to a URL function"},
      {4, "Port number was not a decimal number between 0 and 65535"},
      {7, "A memory function failed"},
      {10, "No scheme part in the URL"},
      {14, "No host part in the URL"},
      {15, "No port part in the URL"},
      {16, "No query part in the URL"},
      {17, "No fragment part in the URL"},
      {21, "Bad hostname"},
      {27, "Bad scheme"},
      {28, "Unsupported number of slashes following scheme"},
      {29, "Bad user"},
      // libcurl knows code 30 but the library's table ends at 29 on purpose.
      {30, "CURLUcode unknown"},
      {1000, "CURLUcode unknown"},
      {-1, "CURLUcode unknown"},
  };
  // The cast lets numbers without an enumerator, such as 1000, reach the function. EXPECT_STREQ
  // compares characters; comparing the const char pointers would test addresses instead.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(hx_curl_url_strerror(static_cast<CURLUcode>(c.code)), c.text);
  }
}

TEST(URLErrorText, EveryKnownCodeHasItsOwnText) {
  std::vector<std::string> seen;
  // The bound 29 is the last code in the table. Each text is looked up among the earlier ones
  // before it is added, so a row copied from another code fails at the second of the two.
  for (int code = 0; code <= 29; ++code) {
    std::string text = hx_curl_url_strerror(static_cast<CURLUcode>(code));
    EXPECT_NE(text, "CURLUcode unknown") << code;
    EXPECT_THAT(seen, Not(::testing::Contains(text))) << code;
    seen.push_back(text);
  }
}

// Parts come back without their delimiters: the query lacks "?" and the fragment lacks "#". The
// host keeps its capitals, unlike an FQDN, which is lowercased, and the port is text rather than a
// number.
TEST(URL, ParsesPartsOfAWholeURL) {
  URL url("https://Example.COM:8443/a/b?x=1#frag");
  EXPECT_EQ(url.GetScheme(), "https");
  EXPECT_EQ(url.GetHost(), "Example.COM");
  EXPECT_EQ(url.GetPort(), "8443");
  EXPECT_EQ(url.GetPortOrDefault(), "8443");
  EXPECT_EQ(url.GetPath(), "/a/b");
  EXPECT_EQ(url.GetQuery(), "x=1");
  EXPECT_EQ(url.GetFragment(), "frag");
  EXPECT_EQ(url.ToString(), "https://Example.COM:8443/a/b?x=1#frag");
}

TEST(URL, AcceptsSchemesLibcurlDoesNotKnow) {
  URL url("foo://host/p");
  EXPECT_EQ(url.GetScheme(), "foo");
  EXPECT_EQ(url.ToString(), "foo://host/p");
  // No default port is known for such a scheme.
  EXPECT_EQ(url.TryGetPortOrDefault().code, CURLUE_NO_PORT);
}

// The empty text has its own message here, "URL is empty", while URL::Parse reports the same input
// with the text of code 3. Callers that match on messages see the difference.
TEST(URL, ConstructorRefusesBadTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } const kCases[] = {
      {"empty", "", "URL is empty"},
      {"no scheme", "example.com", "Bad scheme"},
      {"no host", "https://", "No host part in the URL"},
      {"blank in host", "http://a b", "Bad hostname"},
      {"port too large", "ftp://h:99999/",
       "Port number was not a decimal number between 0 and 65535"},
      {"leading blank", " https://h/", "Bad scheme"},
      // The NUL would otherwise hide the tail from libcurl and yield a URL
      // for another host than the text names.
      {"embedded NUL", nul("https://good.example", ".evil.example/"),
       "Malformed input to a URL function"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The object is built inside the lambda so that the constructor's exception is raised within
    // the helper's try block.
    expectURLError([&] { URL url(c.text); }, c.message);
  }
}

TEST(URL, ParseGivesCodeAndMessageInsteadOfThrowing) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    std::string message;
  } const kCases[] = {
      {"empty", "", 3, "Malformed input to a URL function"},
      {"no scheme", "example.com", 27, "Bad scheme"},
      {"no host", "https://", 14, "No host part in the URL"},
      {"bad path", "https://h/ x", 25, "Bad path"},
      {"embedded NUL", nul("https://h/", "x"), 3, "Malformed input to a URL function"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    URLParseResult r = URL::Parse(c.text);
    // A refused text leaves no URL in the result, so callers must test `url` before using it; the
    // code and message carry the cause.
    EXPECT_FALSE(r.url);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }

  URLParseResult ok = URL::Parse("https://h/p");
  // ASSERT ends the test here on failure, so the dereference below is not reached without a URL.
  ASSERT_TRUE(ok.url);
  EXPECT_EQ(ok.code, CURLUE_OK);
  // Success gives an empty message here, whereas a successful setter gives "No error".
  EXPECT_EQ(ok.message, "");
  EXPECT_EQ(ok.url->ToString(), "https://h/p");
}

TEST(URL, SchemeAndHostConstruction) {
  URL url("https", "idp.example");
  // No path was given, yet the assembled text ends in "/", the root path that stands in for a
  // missing one.
  EXPECT_EQ(url.ToString(), "https://idp.example/");

  struct Case {
    const char* name;
    std::string scheme;
    std::string host;
    std::string message;
  } const kCases[] = {
      {"empty scheme", "", "h", "scheme is empty"},
      {"empty host", "https", "", "host is empty"},
      {"both empty", "", "", "scheme is empty"},
      {"bad host", "https", "a/b", "Bad hostname"},
      {"NUL in host", "https", nul("good.example", "evil"), "Malformed input to a URL function"},
  };
  // Empty arguments get wording of their own, with the scheme checked before the host: two empty
  // strings report only the scheme. The other failures keep the text of the libcurl code.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expectURLError([&] { URL u(c.scheme, c.host); }, c.message);
  }
}

// The same inputs as for the two-argument constructor, but an empty scheme or host is reported as
// a libcurl code with its table text, not as "scheme is empty" or "host is empty".
TEST(URL, FromSchemeHostReportsFirstFailure) {
  struct Case {
    const char* name;
    std::string scheme;
    std::string host;
    CURLUcode code;
    std::string message;
  } const kCases[] = {
      {"empty scheme", "", "h", CURLUE_NO_SCHEME, "No scheme part in the URL"},
      {"empty host", "https", "", CURLUE_NO_HOST, "No host part in the URL"},
      {"scheme checked first", "", "", CURLUE_NO_SCHEME, "No scheme part in the URL"},
      {"bad host", "https", "a/b", CURLUE_BAD_HOSTNAME, "Bad hostname"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    URLParseResult r = URL::FromSchemeHost(c.scheme, c.host);
    EXPECT_FALSE(r.url);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }

  URLParseResult ok = URL::FromSchemeHost("http", "h.example");
  ASSERT_TRUE(ok.url);
  EXPECT_EQ(ok.code, CURLUE_OK);
  EXPECT_EQ(ok.message, "");
  EXPECT_EQ(ok.url->ToString(), "http://h.example/");
}

TEST(URL, ParseWithErrMsgPrefixesContext) {
  // The context and ": " go in front of the message the constructor would give, so an empty text
  // reads "URL is empty" here too, not the text of code 3.
  expectURLError([] { URL::ParseWithErrMsg("", "discovery"); }, "discovery: URL is empty");
  expectURLError([] { URL::ParseWithErrMsg("https://", "jwks"); }, "jwks: No host part in the URL");
  EXPECT_EQ(URL::ParseWithErrMsg("https://h/x", "ctx").ToString(), "https://h/x");
}

TEST(URL, MissingPartsThrowOrReportCode) {
  URL url("https://h");
  struct Case {
    const char* name;
    // Each row pairs a throwing getter with its Try twin, so both are held to the same message for
    // the same missing part.
    std::string (URL::*get)() const;
    URLGetResult (URL::*tryGet)() const;
    int code;
    std::string message;
  } const kCases[] = {
      {"port", &URL::GetPort, &URL::TryGetPort, 15, "No port part in the URL"},
      {"query", &URL::GetQuery, &URL::TryGetQuery, 16, "No query part in the URL"},
      {"fragment", &URL::GetFragment, &URL::TryGetFragment, 17, "No fragment part in the URL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The inner parentheses are required: a call binds tighter than the .* operator, so without
    // them the expression does not compile.
    expectURLError([&] { (url.*c.get)(); }, c.message);
    URLGetResult r = (url.*c.tryGet)();
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(URL, DefaultPortOfKnownSchemes) {
  URL url("https://h");
  // The same URL makes GetPort throw in the test above; only the OrDefault getters turn https into
  // "443". The value is derived on reading and is not part of the text.
  EXPECT_EQ(url.GetPortOrDefault(), "443");
  URLGetResult def = url.TryGetPortOrDefault();
  ASSERT_TRUE(def.value);
  EXPECT_EQ(*def.value, "443");
  EXPECT_EQ(def.code, CURLUE_OK);
  EXPECT_EQ(def.message, "");

  EXPECT_EQ(URL("http://h/").GetPortOrDefault(), "80");
}

TEST(URL, WritersReturnStatusAndNeverThrow) {
  URL url("https://h/old?q=1#f");

  struct Case {
    const char* name;
    URLStatus (URL::*set)(const std::string&);
    std::string value;
    CURLUcode code;
  } const kCases[] = {
      {"host", &URL::SetHost, "new.example", CURLUE_OK},
      {"port", &URL::SetPort, "8080", CURLUE_OK},
      {"path", &URL::SetPath, "/new", CURLUE_OK},
      {"query", &URL::SetQuery, "a=b", CURLUE_OK},
      {"fragment", &URL::SetFragment, "top", CURLUE_OK},
      {"bad port", &URL::SetPort, "abc", CURLUE_BAD_PORT_NUMBER},
      {"port zero", &URL::SetPort, "0", CURLUE_BAD_PORT_NUMBER},
      {"bad host", &URL::SetHost, "a/b", CURLUE_BAD_HOSTNAME},
      {"NUL in path", &URL::SetPath, nul("/a", "b"), CURLUE_MALFORMED_INPUT},
  };
  // All rows write to one URL, so their order matters: five accepted writes come first, then the
  // refused ones. Putting a refused write to a part before its accepted one would hide a setter
  // that damages the part on failure.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    URLStatus s = (url.*c.set)(c.value);
    EXPECT_EQ(s.code, c.code);
    // Message and code must agree on success as well, where the text is "No error".
    EXPECT_EQ(s.message, hx_curl_url_strerror(c.code));
  }
  // Refused writes leave the earlier parts in place.
  EXPECT_EQ(url.ToString(), "https://new.example:8080/new?a=b#top");

  URLStatus scheme = url.SetScheme("foo");
  EXPECT_EQ(scheme.code, CURLUE_OK);
  EXPECT_EQ(url.GetScheme(), "foo");
}

TEST(URL, EmptyTextRemovesPart) {
  URL url("https://h:8443/path?q=1#f");
  struct Case {
    const char* name;
    URLStatus (URL::*set)(const std::string&);
  } const kCases[] = {
      {"path", &URL::SetPath},
      {"port", &URL::SetPort},
      {"query", &URL::SetQuery},
      {"fragment", &URL::SetFragment},
  };
  // The removals add up on one URL, and the assembled text is checked once at the end. The host is
  // not in the table, because a URL such as this needs one.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    URLStatus s = (url.*c.set)("");
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.message, "No error");
  }
  // A removed path reads as "/", so it has no missing-part code to check, unlike the query and the
  // port below.
  EXPECT_EQ(url.ToString(), "https://h/");
  EXPECT_EQ(url.TryGetQuery().code, CURLUE_NO_QUERY);
  EXPECT_EQ(url.TryGetPort().code, CURLUE_NO_PORT);
}

TEST(URL, GenericGetAndSet) {
  URL url("https://user@h/");
  // The user has no named getter in these tests, so it is reached through the generic call with
  // libcurl's part number and no flags.
  URLGetResult user = url.get(CURLUPART_USER, 0);
  ASSERT_TRUE(user.value);
  EXPECT_EQ(*user.value, "user");

  // Empty text removes a part through the generic setter too, so the next read reports a missing
  // user rather than an empty one.
  URLStatus s = url.set(CURLUPART_USER, "", 0);
  EXPECT_EQ(s.code, CURLUE_OK);
  EXPECT_EQ(url.get(CURLUPART_USER, 0).code, CURLUE_NO_USER);

  // 99 is no part number libcurl defines; the call must answer with a code and leave the value
  // unset, not throw.
  URLGetResult unknown = url.get(static_cast<CURLUPart>(99), 0);
  EXPECT_FALSE(unknown.value);
  EXPECT_EQ(unknown.code, CURLUE_UNKNOWN_PART);
  EXPECT_EQ(unknown.message, "An unknown part ID was passed to a URL API function");
}

TEST(URL, PrintDebugShowsEveryPart) {
  struct Case {
    const char* name;
    std::string text;
    std::string debug;
  } const kCases[] = {
      {"full", "https://h:8443/p?q=1#f",
       "ToString(): \"https://h:8443/p?q=1#f\" Scheme: https Port: 8443 Host: h Path: /p "
       "Query: q=1 Fragment: f"},
      {"no query, no fragment", "https://h/p",
       "ToString(): \"https://h/p\" Scheme: https Port: <unset> Host: h Path: /p "
       "Query: <unset> Fragment: <unset>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(URL(c.text).PrintDebug(), c.debug);
  }
}

TEST(URL, PrintDebugOfUnreadableURLShowsError) {
  // A handle with a host but no scheme cannot be assembled into a whole URL.
  URL::Handle handle(curl_url());
  // curl_url returns null when it runs out of memory, and the rest of the test needs a real
  // handle.
  ASSERT_TRUE(handle);
  // The unique handle is moved in, so the URL owns it from here on and `handle` must not be used
  // again.
  URL url(std::move(handle));
  ASSERT_EQ(url.SetHost("h").code, CURLUE_OK);
  // The failure to assemble the text is printed in place of the URL, and the parts that can be
  // read still follow. A throw here would make the call useless for logging a broken URL.
  EXPECT_EQ(url.PrintDebug(),
            "ToString(): \"<error: No scheme part in the URL>\" Scheme: <unset> Port: <unset> "
            "Host: h Path: / Query: <unset> Fragment: <unset>");
}

TEST(URL, CopiesAreIndependent) {
  URL original("https://a.example/x");
  URL copy(original);
  // Independence is checked both ways: first the copy changes and the original must not, then the
  // original changes and the assigned object must not. Sharing one libcurl handle would fail
  // either check.
  ASSERT_EQ(copy.SetHost("b.example").code, CURLUE_OK);
  EXPECT_EQ(original.ToString(), "https://a.example/x");
  EXPECT_EQ(copy.ToString(), "https://b.example/x");

  URL assigned("http://c.example/");
  assigned = original;
  ASSERT_EQ(original.SetPath("/changed").code, CURLUE_OK);
  EXPECT_EQ(assigned.ToString(), "https://a.example/x");

  URL& self = assigned;
  // Self-assignment must keep the value; an assignment that freed its old handle before
  // duplicating the source would lose it. The reference avoids the compiler warning for assigning
  // a variable to itself.
  assigned = self;
  EXPECT_EQ(assigned.ToString(), "https://a.example/x");
}

TEST(URL, MovedFromHoldsNoHandleButStaysSafe) {
  URL source("https://a.example/");
  URL target(std::move(source));
  EXPECT_EQ(target.ToString(), "https://a.example/");

  URL assigned("http://old.example/");
  // The handle travels from `source` to `target` to `assigned`, so after this line both `source`
  // and `target` are empty. The first tests a move by constructor, the second a move by
  // assignment.
  assigned = std::move(target);
  EXPECT_EQ(assigned.ToString(), "https://a.example/");

  // Reads, writes and copies of the moved-from objects report a bad handle
  // rather than reaching libcurl without one.
  URLGetResult r = source.TryToString();
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.code, CURLUE_BAD_HANDLE);
  expectURLError([&] { source.GetHost(); }, hx_curl_url_strerror(CURLUE_BAD_HANDLE));
  EXPECT_EQ(source.SetHost("x").code, CURLUE_BAD_HANDLE);
  // Copying an empty object does not throw; it gives another empty object, and the bad handle
  // shows up at the first read.
  URL copyOfEmpty(target);
  EXPECT_EQ(copyOfEmpty.TryGetHost().code, CURLUE_BAD_HANDLE);
  EXPECT_THAT(target.PrintDebug(), HasSubstr("<error: "));
}

TEST(FQDN, NormalisesCaseAndBlanks) {
  FQDN name("  IdP.Example.COM ");
  EXPECT_EQ(name.ToString(), "idp.example.com");
  EXPECT_THAT(name.GetParts(), ElementsAre("idp", "example", "com"));
  EXPECT_EQ(name.GetPartCount(), 3);

  FQDN two("  MyHost.Example ");
  EXPECT_EQ(two.ToString(), "myhost.example");
  EXPECT_THAT(two.GetParts(), ElementsAre("myhost", "example"));
  EXPECT_TRUE(two == FQDN("myhost.example"));
  EXPECT_FALSE(two != FQDN("myhost.example"));
  EXPECT_TRUE(two != FQDN("other.example"));

  // All six ASCII blanks (space, tab, newline, vertical tab, form feed, carriage return) are
  // trimmed, at both ends.
  EXPECT_EQ(FQDN("\t\n\v\f\rh.example\r\n").ToString(), "h.example");
}

TEST(FQDN, AcceptsAndRefusesNames) {
  const std::string label63(63, 'a');
  // The non-breaking space row splits its literal because a hex escape takes every hex digit that
  // follows: "\xA0a" would be read as one oversized character.
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } const kCases[] = {
      {"single label", "localhost", true},
      {"digits with a letter", "1.2.3.a", true},
      {"underscore and trailing hyphen", "my_host-", true},
      {"leading hyphen", "-a.b", true},
      {"digits and hyphen", "1-2.3", true},
      {"label of 63", label63 + ".com", true},
      {"label of 64", label63 + "a.com", false},
      {"two dots", "a..b", false},
      {"leading dot", ".a", false},
      {"trailing dot", "a.", false},
      {"only a dot", ".", false},
      {"dotted IPv4", "1.2.3.4", false},
      {"all digits", "12345", false},
      {"inner blank", "a b.com", false},
      {"slash", "a/b.com", false},
      {"colon and port", "a.com:443", false},
      {"at sign", "user@a.com", false},
      {"NUL inside", nul("good.example", "evil"), false},
      {"non-ASCII byte", "caf\xC3\xA9.example", false},
      {"non-breaking space is not trimmed",
       "\xA0"
       "a.com",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.valid) {
      EXPECT_NO_THROW(FQDN{c.text});
    } else {
      expectDomainError([&] { FQDN f(c.text); }, "invalid formatting found when validating domain");
    }
  }
}

TEST(FQDN, LengthLimits) {
  // Two labels of 60 with their dots make 122 characters, so 6 more give 128 and 7 more give 129.
  // Every label stays below 63, which leaves the total length as the only possible reason for a
  // refusal.
  const std::string labels = std::string(60, 'a') + "." + std::string(60, 'b') + ".";
  const std::string name128 = labels + std::string(6, 'c');
  const std::string name129 = labels + std::string(7, 'c');
  ASSERT_EQ(name128.size(), 128u);
  ASSERT_EQ(name129.size(), 129u);

  EXPECT_EQ(FQDN(name128).ToString(), name128);
  expectDomainError([&] { FQDN f(name129); }, "domain name is too long");
  // The limit applies after trimming.
  EXPECT_EQ(FQDN("   " + name128 + "   ").ToString(), name128);
}

TEST(FQDN, EmptyNames) {
  // Blanks are trimmed before the emptiness check, so a name of blanks alone is reported as empty
  // and not as badly formatted.
  for (const std::string text : {"", " ", " \t\r\n "}) {
    SCOPED_TRACE("[" + text + "]");
    expectDomainError([&] { FQDN f(text); }, "domain name is empty");
  }
}

TEST(FQDN, ParseWithErrMsgPrefixesContext) {
  expectDomainError([] { FQDN::ParseWithErrMsg("", "idp"); }, "idp: domain name is empty");
  expectDomainError([] { FQDN::ParseWithErrMsg("a..b", "idp"); },
                    "idp: invalid formatting found when validating domain");
  EXPECT_EQ(FQDN::ParseWithErrMsg("A.B", "idp").ToString(), "a.b");
}

TEST(FQDN, LabelChecksOnTheirOwn) {
  // The label check works without the trimming and lowercasing of the constructor: it must refuse
  // an empty list by itself, and it accepts a capital "A".
  EXPECT_FALSE(FQDN::isValidDomain({}));
  EXPECT_FALSE(FQDN::isValidDomain({""}));
  EXPECT_FALSE(FQDN::isValidDomain({"1", "2"}));
  EXPECT_TRUE(FQDN::isValidDomain({"1", "_"}));
  EXPECT_TRUE(FQDN::isValidDomain({"A", "b"}));

  // The ends of each accepted range, plus the two punctuation characters, catch a bound that is
  // off by one.
  for (char c : std::string("azAZ09-_")) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(FQDN::isValidCharacter(c));
  }
  const char kInvalid[] = ".: /@\t\x7F\x80\xFF";
  // The length is given explicitly, and the -1 drops the literal's terminator; NUL is therefore
  // checked on its own after the loop.
  for (char c : std::string(kInvalid, sizeof kInvalid - 1)) {
    // Going through unsigned char shows 0xFF as 255; where char is signed it would print as -1.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
    EXPECT_FALSE(FQDN::isValidCharacter(c));
  }
  EXPECT_FALSE(FQDN::isValidCharacter('\0'));
}

TEST(FQDN, ToURL) {
  FQDN name("Idp.Example");
  EXPECT_EQ(name.ToURL(URL::Scheme::https).ToString(), "https://idp.example/");
  EXPECT_EQ(name.ToURL(URL::Scheme::http).ToString(), "http://idp.example/");
  EXPECT_EQ(name.ToURL(URL::Scheme::https).GetPortOrDefault(), "443");

  URLParseResult ok = name.TryToURL(URL::Scheme::http);
  ASSERT_TRUE(ok.url);
  EXPECT_EQ(ok.code, CURLUE_OK);

  // A scheme value outside the named ones must not yield a URL with a made-up scheme. TryToURL
  // reports CURLUE_NO_SCHEME, and ToURL throws the text of that code.
  const auto other = static_cast<URL::Scheme>(7);
  URLParseResult bad = name.TryToURL(other);
  EXPECT_FALSE(bad.url);
  EXPECT_EQ(bad.code, CURLUE_NO_SCHEME);
  EXPECT_EQ(bad.message, "No scheme part in the URL");
  expectURLError([&] { name.ToURL(other); }, "No scheme part in the URL");
}

}  // namespace
}  // namespace halcyx
