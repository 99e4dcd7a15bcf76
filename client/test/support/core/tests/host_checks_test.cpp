// The checks the test host makes on the library's behalf: no host call off
// the main thread, no registered secret in a log line or an error text.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/ascii.h"
#include "foundation/base64.h"
#include "foundation/hex.h"
#include "support/core/test_host.h"

namespace halcyx {
namespace test {
namespace {

// Misuses the host on purpose and checks that it notices: calls off the main thread, and
// registered secrets in log lines or error texts. Host calls land in the journal, thread
// violations are reported as they happen, and the canary scans the journal's entries afterwards
// for each form of a secret. These options turn the driver off, which makes the test's own thread
// the main thread, and turn off the host's closing secret check, since many tests leak a secret
// deliberately. The expected failures are caught with gtest's own interception tools, so they do
// not fail the run.
TestHost::Options Manual() {
  TestHost::Options o;
  o.start_driver = false;
  o.check_secrets = false;
  return o;
}

// --- the thread check ------------------------------------------------------------------

TEST(HostThreadCheckThreadsTest, AnOffThreadCallbackFailsTheTestWithItsName) {
  TestHost host(Manual());
  Participant& a = host.Add("a");
  const MeetingDesc desc = TestHost::Meeting("m1");

  a.App().OnMeetingLockChanged(desc, true);  // the test thread is the main thread here
  EXPECT_TRUE(host.Journal().Violations().empty());

  // The failure is raised on the new thread, and the plain macro would catch only those of the
  // current one. The join has to be inside the statement, so that the failure falls within the
  // interception.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      std::thread([&] { EXPECT_NO_THROW(a.App().OnKeyRotation(desc, 3, 4)); }).join(),
      "a: host call OnKeyRotation came off the main thread");
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([&] {
                                           std::vector<uint8_t> value;
                                           a.SecretStore().Get("dev-k", &value);
                                         }).join(),
                                         "a: host call Get came off the main thread");
  // The web service is the one host interface the library calls anywhere.
  std::thread([&] { a.App().WebServiceRequest("not a request"); }).join();

  const auto violations = host.Journal().Violations();
  // OnKeyRotation and Get, but not the web service request, which was also made off the main
  // thread.
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_NE(violations[0].find("OnKeyRotation"), std::string::npos);
  // The calls were made all the same: nothing is thrown into the library.
  EXPECT_EQ(host.Journal().Calls("a"),
            (std::vector<std::string>{"OnMeetingLockChanged(m1,true)", "OnKeyRotation(m1,3,4)",
                                      "Get(dev-k)", "WebServiceRequest(undecodable)"}));
}

TEST(HostThreadCheckThreadsTest, WhileTheDriverRunsOnlyItsThreadIsTheMainThread) {
  TestHost::Options o;
  o.check_secrets = false;
  TestHost host(o);
  Participant& a = host.Add("a");
  const MeetingDesc desc = TestHost::Meeting("m1");
  // The driver runs by default, so the test's thread no longer counts as the main thread and has
  // to go through it to make a proper host call.
  ASSERT_TRUE(host.Driver().RunOnMainThread([&] { a.App().OnLeaderSecurityCodeChanged(desc); }));
  // The call is made on this very thread, so the plain macro is enough to catch its failure.
  EXPECT_NONFATAL_FAILURE(a.App().OnLeaderSecurityCodeChanged(desc),
                          "host call OnLeaderSecurityCodeChanged came off the main thread");
  EXPECT_EQ(host.Journal().Violations().size(), 1u);
}

// --- the secret canary -------------------------------------------------------------------

// A secret whose bytes span the whole range, so that its hex has letters and
// its base64 both alphabets' special characters.
const std::string kSecret("\x00\xfb\xff\x3e\x10\x7f\x80\xc4\xf8\x01\x9d\xfe\xef", 13);

// Base64 encodes three bytes at a time, so the same secret gives different text depending on where
// it starts in a group. Offsets 0, 1 and 2 cover the three cases. With 13 secret bytes, offset 0
// leaves the last one in a group with "ta", offset 1 puts the first two in a group with an "x",
// and offset 2 ends exactly on a group boundary.
std::string base64At(size_t offset, bool url) {
  const std::string framed = std::string(offset, 'x') + kSecret + "tail";
  return url ? base64::encode_url(framed) : base64::encode_standard(framed);
}

TEST(SecretCanaryTest, FindsASecretInEveryForm) {
  const std::string upper = ascii::to_upper(hexEncode(kSecret));
  struct Case {
    const char* name;
    std::string line;
    // The form name the finding should carry. It tells upper-case from lower-case hex and the two
    // base64 alphabets apart.
    const char* form;
  };
  const Case cases[] = {
      {"raw", "key=" + kSecret + ";", "raw"},
      {"lower hex", "key " + hexEncode(kSecret) + " end", "hex"},
      {"upper hex", "KEY:" + upper, "HEX"},
      {"base64 at 0", "blob " + base64At(0, false), "base64"},
      {"base64 at 1", "blob " + base64At(1, false), "base64"},
      {"base64 at 2", "blob " + base64At(2, false), "base64"},
      {"base64url at 0", "jwt." + base64At(0, true), "base64url"},
      {"base64url at 1", "jwt." + base64At(1, true), "base64url"},
      {"base64url at 2", "jwt." + base64At(2, true), "base64url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case restarts the line numbers and leaves one leak to find.
    TestHost host(Manual());
    host.Canary().Register("backup key", kSecret);
    Participant& a = host.Add("a");
    a.App().OnHalcyxLog("clean line", LogLevel::kInfo);
    a.App().OnHalcyxLog(c.line, LogLevel::kWarning);

    const auto findings = host.Canary().Scan(host.Journal().Entries());
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].label, "backup key");
    EXPECT_EQ(findings[0].form, c.form);
    // Participant name, kind of entry, its number counted from 1, and the log level, which is 3
    // for kWarning.
    EXPECT_EQ(findings[0].where, "a log line #2 (level 3)");
    EXPECT_NE(findings[0].redacted.find("[secret:backup key]"), std::string::npos);
    // The report holds no form of the secret.
    EXPECT_TRUE(host.Canary().ScanText("report", findings[0].redacted).empty())
        << findings[0].redacted;
  }
}

TEST(SecretCanaryTest, ErrorTextsAreScannedAndAHitFailsTheTestWithoutTheSecret) {
  TestHost host(Manual());
  host.Canary().Register("token", kSecret);
  Participant& a = host.Add("a");
  ErrorDesc error;
  error.code = 5001;
  error.message = "curl error: bad token " + hexEncode(kSecret);
  a.App().OnHalcyxError(error);

  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // Check reports each hit as a test failure and returns their number. The reporter in this
    // scope takes the failure, which can then be read as data.
    EXPECT_EQ(host.Canary().Check(host.Journal()), 1u);
  }
  ASSERT_EQ(results.size(), 1);
  const std::string message = results.GetTestPartResult(0).message();
  // The "a" in "a error #1" is the participant's name, not an article.
  EXPECT_NE(message.find("secret \"token\" appears as hex in a error #1"), std::string::npos)
      << message;
  EXPECT_NE(message.find("bad token [secret:token]"), std::string::npos) << message;
  // The message quotes the leaking text for context, so the secret in it must already be replaced
  // by its label.
  EXPECT_EQ(message.find(hexEncode(kSecret)), std::string::npos);
}

TEST(SecretCanaryTest, StaysQuietOnCleanLogs) {
  TestHost host(Manual());
  host.Canary().Register("seed", kSecret);
  // A second registered secret that appears nowhere in the logs and so must not be reported
  // either.
  host.Canary().Register("other", std::vector<uint8_t>(16, 0x42));
  Participant& a = host.Add("a");
  // Pieces of the secret, and its neighbours, are no hit.
  a.App().OnHalcyxLog("prefix " + hexEncode(kSecret.substr(0, 12)), LogLevel::kInfo);
  // Without its first byte the secret is one byte short, just like the 12 of 13 bytes in the line
  // before; a hit needs the whole of it.
  a.App().OnHalcyxLog(base64::encode_standard(kSecret.substr(1)), LogLevel::kInfo);
  a.App().OnHalcyxLog("Halcyx::Init: git hash: 0123abcd", LogLevel::kInfo);
  // Values the secret never reaches as text are not looked at.
  a.App().SetMeetingValue(TestHost::Meeting("m1"), "k",
                          std::vector<uint8_t>(kSecret.begin(), kSecret.end()));
  EXPECT_TRUE(host.Canary().Scan(host.Journal().Entries()).empty());
}

TEST(SecretCanaryTest, ValuesTheLibraryStoresAreWatched) {
  TestHost host(Manual());
  Participant& a = host.Add("a");
  const std::vector<uint8_t> seed(kSecret.begin(), kSecret.end());
  // Nothing is registered by hand in this test: storing the value through the host call is what
  // makes the canary watch for it.
  a.SecretStore().Set("dev-seed", seed);
  a.SecretStore().Set("dev-flag", {0x01});  // too short to look for
  a.App().OnHalcyxLog("stored " + base64::encode_url(kSecret), LogLevel::kInfo);
  // Holds the hex of the short "dev-flag" value. If that value were watched, this line would give
  // a second finding.
  a.App().OnHalcyxLog("flag 01", LogLevel::kInfo);
  const auto findings = host.Canary().Scan(host.Journal().Entries());
  ASSERT_EQ(findings.size(), 1u);
  // The label is made from the store and the key, so a report can name the value without showing
  // it.
  EXPECT_EQ(findings[0].label, "secret store dev-seed");
  EXPECT_EQ(findings[0].form, "base64url");
}

TEST(SecretCanaryTest, ShortSecretsAreRefused) {
  SecretCanary canary;
  // Seven characters are refused and eight are taken. Shorter values would turn up in ordinary
  // text by chance.
  EXPECT_THROW(canary.Register("pin", std::string("1234567")), std::invalid_argument);
  EXPECT_NO_THROW(canary.Register("pin", std::string("12345678")));
}

TEST(SecretCanaryTest, TheHostChecksAtTheEnd) {
  // The host is a local of this block, so it is destroyed while failures are still being
  // intercepted. check_secrets keeps its default here, and no explicit Check is called: the
  // failure comes from the host's own end.
  EXPECT_NONFATAL_FAILURE(
      {
        TestHost::Options o;
        o.start_driver = false;
        TestHost host(o);
        host.Canary().Register("seed", kSecret);
        host.Add("a").App().OnHalcyxLog("leak " + hexEncode(kSecret), LogLevel::kNormal);
      },
      "secret \"seed\" appears as hex in a log line #1 (level 0)");
}

}  // namespace
}  // namespace test
}  // namespace halcyx
