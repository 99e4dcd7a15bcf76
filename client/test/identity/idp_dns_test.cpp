/*
 * Tests how the text of a DNS TXT record becomes a delegation, from the fixed prefix through the
 * key-value split and the two domain checks to the match against the configured cloud. A table
 * drives the parsing cases: a record either yields its delegated domain in lower case or is
 * refused with a ClientException whose reason and text are both pinned. The tests share only
 * constants and the record helper, so their order does not matter.
 */
#include "identity/idp_dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/user_services.h"
#include "foundation/errors.h"

namespace halcyx {
namespace {

constexpr char kCloud[] = "net.vexo.id.commercial";

// The prefix ends in a space and rest follows it unchanged, so a case can add white space or leave
// the data out.
std::string record(const std::string& rest) { return std::string("v=vexoadn ") + rest; }

// FQDN's limits: 128 characters, labels of 1 to 63.
const std::string kName128 = std::string(60, 'a') + "." + std::string(62, 'b') + ".test";
// One more character in the first label gives 61 + 1 + 62 + 5 = 129, while each label stays below
// 63, so only the total length can cause the refusal. kName128 sits on the limit with 60 + 1 + 62
// + 5.
const std::string kName129 = std::string(61, 'a') + "." + std::string(62, 'b') + ".test";
const std::string kLabel63 = std::string(63, 'c') + ".example.test";
// The whole name has 64 + 13 = 77 characters, well below 128, so its refusal comes from the first
// label alone.
const std::string kLabel64 = std::string(64, 'c') + ".example.test";

TEST(IdpDnsTest, TheCommercialCloudIsAFourLabelReverseName) {
  const std::string cloud = IdpSettings().commercial_cloud_identifier;
  EXPECT_EQ(cloud, kCloud);
  EXPECT_EQ(cloud.size(), 22u);
  // The identifier has to be a well-formed FQDN, because the cloud part of a record is parsed as
  // one.
  EXPECT_EQ(FQDN(cloud).GetPartCount(), 4);
  EXPECT_EQ(FQDN(cloud).ToString(), cloud) << "held lower-case";
}

TEST(IdpDnsTest, ThePrefixIsTenExactBytes) {
  EXPECT_EQ(std::string(idp_dns::kDelegationPrefix), "v=vexoadn ");
  EXPECT_TRUE(idp_dns::HasHalcyxPrefix("v=vexoadn "));
  EXPECT_TRUE(idp_dns::HasHalcyxPrefix(record("x")));
  // The trailing space belongs to the prefix: nine characters are too few, and a tab does not
  // stand in for it. Letter case counts too, unlike in the domains that follow.
  EXPECT_FALSE(idp_dns::HasHalcyxPrefix("v=vexoadn"));
  EXPECT_FALSE(idp_dns::HasHalcyxPrefix("v=vexoadn\tx"));
  EXPECT_FALSE(idp_dns::HasHalcyxPrefix("V=VEXOADN x"));
  EXPECT_FALSE(idp_dns::HasHalcyxPrefix(" v=vexoadn x"));
  EXPECT_FALSE(idp_dns::HasHalcyxPrefix(""));
}

// One record and its expected outcome. A non-empty delegated marks a case that must parse, and
// reason and message are then unused. Among the refusals, 109 goes with a domain that cannot be
// parsed, 116 with the record's shape, a single-label domain or an unknown cloud.
struct ParseCase {
  const char* name;
  std::string record;
  std::string delegated;  // the result; empty when the record is refused
  int32_t reason;         // of the refusal
  std::string message;
};

// The message tells which check stopped a record. In the last case other.cloud=test is wrong
// twice, by its single-label domain and by its cloud, and the expected text fixes that the domain
// is reported first.
TEST(IdpDnsTest, RecordsParseOrFailWithTheirText) {
  const std::string cloud = kCloud;
  const std::vector<ParseCase> cases = {
      {"plain", record(cloud + "=idp.example.test"), "idp.example.test", 0, ""},
      {"white space around", record(" \t" + cloud + "=idp.example.test \t\n"), "idp.example.test",
       0, ""},
      {"white space inside the pieces", record(cloud + " = idp.example.test"), "idp.example.test",
       0, ""},
      {"upper case domains", record("NET.Vexo.ID.commercial=IdP.Example.TEST"), "idp.example.test",
       0, ""},
      {"delegated name of 128", record(cloud + "=" + kName128), kName128, 0, ""},
      {"label of 63", record(cloud + "=" + kLabel63), kLabel63, 0, ""},
      {"two labels suffice", record(cloud + "=example.test"), "example.test", 0, ""},
      {"no prefix", cloud + "=idp.example.test", "", 116, "no v=vexoadn prefix"},
      {"no space after the prefix", "v=vexoadn" + cloud + "=idp.example.test", "", 116,
       "no v=vexoadn prefix"},
      {"upper-case prefix", "V=VEXOADN " + cloud + "=idp.example.test", "", 116,
       "no v=vexoadn prefix"},
      {"only the prefix", record(""), "", 116, "no delegation data"},
      {"only white space", record(" \t "), "", 116, "no delegation data"},
      {"no equals sign", record(cloud), "", 116, "invalid format, expected a key-value pair"},
      {"two equals signs", record(cloud + "=idp.example.test=x"), "", 116,
       "invalid format, expected a key-value pair"},
      {"adjacent equals signs", record(cloud + "==idp.example.test"), "", 116,
       "invalid format, expected a key-value pair"},
      {"empty cloud", record("=idp.example.test"), "", 109,
       "couldn't parse cloud domain: domain name is empty"},
      {"bad cloud", record("net.vexo!.id.commercial=idp.example.test"), "", 109,
       "couldn't parse cloud domain: invalid formatting found when validating domain"},
      {"empty delegated domain", record(cloud + "="), "", 109,
       "couldn't parse delegated domain: domain name is empty"},
      {"delegated name of 129", record(cloud + "=" + kName129), "", 109,
       "couldn't parse delegated domain: domain name is too long"},
      {"label of 64", record(cloud + "=" + kLabel64), "", 109,
       "couldn't parse delegated domain: invalid formatting found when validating domain"},
      {"all digits", record(cloud + "=10.0.0.1"), "", 109,
       "couldn't parse delegated domain: invalid formatting found when validating domain"},
      {"top-level domain", record(cloud + "=Test"), "", 116,
       "unexpected top-level domain name: test"},
      {"another cloud", record("net.vexo.id.government=idp.example.test"), "", 116,
       "unknown cloud: net.vexo.id.government"},
      {"the cloud checked after the delegated domain", record("other.cloud=test"), "", 116,
       "unexpected top-level domain name: test"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const idp_dns::Delegation d = idp_dns::ParseDelegation(c.record);
      EXPECT_EQ(d.cloud, 0u);
      // A record that ought to be refused but parses fails here, since its delegated is empty and
      // a parsed domain is not.
      EXPECT_EQ(d.delegated_domain.ToString(), c.delegated);
    } catch (const ClientException& e) {
      EXPECT_TRUE(c.delegated.empty()) << "refused: " << e.what();
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.source_kind(), error_source::kClient);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// The second argument replaces the built-in cloud instead of adding to it: the given name is
// accepted whatever its letter case and yields 0, and a record for the built-in cloud is then
// refused.
TEST(IdpDnsTest, TheCloudIsTheOneGiven) {
  const std::string text = record("org.example.cloud.test=idp.example.test");
  EXPECT_EQ(idp_dns::ParseDelegation(text, "org.example.cloud.test").delegated_domain.ToString(),
            "idp.example.test");
  EXPECT_EQ(idp_dns::ParseDelegation(text, "ORG.example.cloud.test").cloud, 0u);
  try {
    idp_dns::ParseDelegation(record(std::string(kCloud) + "=idp.example.test"),
                             "org.example.cloud.test");
    // Without this failure a call that returned normally would skip the catch block and pass the
    // test.
    ADD_FAILURE() << "the build's cloud passed under another setting";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.message(), std::string("unknown cloud: ") + kCloud);
  }
}

}  // namespace
}  // namespace halcyx
