// DNS TXT delegation records, as the host relays them for an account
// domain: the prefix test and the record parser, with this build's cloud
// identifier or one given by the input.
//
// Input: one selector byte (bit 0: put "v=vexoadn " before the record, so
// that most inputs reach the fields; bit 1: parse against the cloud
// identifier that follows instead of the build's), a cloud identifier with a
// 16-bit length in front, then the record text.

#include <cstdint>
#include <string>

#include "core/user_services.h"
#include "foundation/ascii.h"
#include "foundation/errors.h"
#include "foundation/url.h"
#include "fuzz_support.h"
#include "identity/idp_dns.h"

namespace {

namespace idp_dns = halcyx::idp_dns;

const std::string kPrefix = idp_dns::kDelegationPrefix;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// KnownRefusal tells whether `message` is one of the parser's own texts.
bool KnownRefusal(const halcyx::ClientException& e) {
  const std::string& m = e.message();
  if (e.code() != 1) return false;
  if (e.reason() == 116) {
    return m == "no v=vexoadn prefix" || m == "no delegation data" ||
           m == "invalid format, expected a key-value pair" ||
           StartsWith(m, "unexpected top-level domain name: ") || StartsWith(m, "unknown cloud: ");
  }
  if (e.reason() == 109) {
    return StartsWith(m, "couldn't parse cloud domain: ") ||
           StartsWith(m, "couldn't parse delegated domain: ");
  }
  return false;
}

void Check(const std::string& record, const std::string& cloud) {
  const bool prefixed = idp_dns::HasHalcyxPrefix(record);
  FUZZ_CHECK(prefixed == StartsWith(record, kPrefix), "HasHalcyxPrefix disagrees with the bytes");
  try {
    const idp_dns::Delegation d = idp_dns::ParseDelegation(record, cloud);
    FUZZ_CHECK(prefixed, "a record without the prefix parsed");
    FUZZ_CHECK(d.cloud == 0, "a record named another cloud than the commercial one");
    const std::string domain = d.delegated_domain.ToString();
    FUZZ_CHECK(d.delegated_domain.GetPartCount() >= 2, "a top-level domain was delegated to");
    FUZZ_CHECK(!domain.empty() && domain.size() <= 128, "delegated domain outside 1 to 128");
    FUZZ_CHECK(halcyx::ascii::to_lower(domain) == domain, "delegated domain not lower-cased");
    const std::string rest = record.substr(kPrefix.size());
    FUZZ_CHECK(rest.find('=') == rest.rfind('='), "a record with two \"=\" parsed");
    // The record written back from what was read says the same.
    const std::string again = kPrefix + halcyx::ascii::to_lower(cloud) + "=" + domain;
    const idp_dns::Delegation round = idp_dns::ParseDelegation(again, cloud);
    FUZZ_CHECK(round.delegated_domain == d.delegated_domain, "the written record reads otherwise");
  } catch (const halcyx::ClientException& e) {
    FUZZ_CHECK(KnownRefusal(e), "ParseDelegation: unexpected error");
    FUZZ_CHECK(prefixed || e.message() == "no v=vexoadn prefix",
               "a record without the prefix failed for another reason");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halcyx_fuzz::Input in(data, size);
  const uint8_t selector = in.Byte();
  const std::string given_cloud = in.SizedString();
  std::string record = in.RestString();
  if ((selector & 1) != 0) record = kPrefix + record;
  const std::string cloud =
      (selector & 2) != 0 ? given_cloud : halcyx::IdpSettings().commercial_cloud_identifier;
  Check(record, cloud);
  return 0;
}
