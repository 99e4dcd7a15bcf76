/*
 * Turns the text of one DNS TXT record into a delegation, or throws at the first check that fails.
 * The prefix is checked first, then the rest is trimmed, split at "=" and both halves are parsed
 * as domains. No state is kept between calls.
 */
#include "identity/idp_dns.h"

#include <locale>
#include <utility>
#include <vector>

#include "core/user_services.h"
#include "foundation/ascii.h"
#include "foundation/errors.h"

namespace halcyx {
namespace idp_dns {

namespace {

constexpr int32_t kReason = 116;

[[noreturn]] void refuse(const std::string& text) { throw ClientException(1, text, kReason); }

// trimmed drops the white space the global locale sees at both ends.
std::string trimmed(const std::string& text) {
  const std::locale locale;
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(text[begin], locale)) ++begin;
  while (end > begin && std::isspace(text[end - 1], locale)) --end;
  return text.substr(begin, end - begin);
}

// Empty pieces are kept, so n separators give n + 1 pieces: "a=b" gives two, "a=b=c" three, and
// "a=" gives "a" and an empty string.
std::vector<std::string> splitAll(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

bool HasHalcyxPrefix(const std::string& record) {
  return HasPrefixString(record, kDelegationPrefix);
}

Delegation ParseDelegation(const std::string& record, const std::string& cloud_identifier) {
  if (!HasHalcyxPrefix(record)) refuse("no v=vexoadn prefix");
  // sizeof counts the closing zero byte, so 10 bytes are skipped; the prefix check above
  // guarantees that the record is that long.
  const std::string rest = trimmed(record.substr(sizeof(kDelegationPrefix) - 1));
  if (rest.empty()) refuse("no delegation data");
  const std::vector<std::string> pieces = splitAll(rest, '=');
  if (pieces.size() != 2) refuse("invalid format, expected a key-value pair");
  const FQDN cloud = FQDN::ParseWithErrMsg(pieces[0], "couldn't parse cloud domain");
  FQDN delegated = FQDN::ParseWithErrMsg(pieces[1], "couldn't parse delegated domain");
  if (delegated.GetPartCount() <= 1) {
    refuse("unexpected top-level domain name: " + delegated.ToString());
  }
  // The parsed domain's text is lower case, so the configured identifier is lowered to match it.
  if (cloud.ToString() != ascii::to_lower(cloud_identifier))
    refuse("unknown cloud: " + cloud.ToString());
  return Delegation{0, std::move(delegated)};
}

Delegation ParseDelegation(const std::string& record) {
  return ParseDelegation(record, IdpSettings().commercial_cloud_identifier);
}

}  // namespace idp_dns
}  // namespace halcyx
