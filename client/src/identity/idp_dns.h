// DNS delegation records: an account domain lets an identity provider on
// another domain vouch for its users by publishing, in a TXT record of its
// own name, "v=vexoadn " followed by "<cloud>=<provider domain>".
#pragma once

#include <cstdint>
#include <string>

#include "foundation/url.h"

namespace halcyx {
namespace idp_dns {

// kDelegationPrefix is the record's first ten bytes, compared exactly.
constexpr char kDelegationPrefix[] = "v=vexoadn ";

// Delegation is what one record says: the cloud (always 0, the commercial
// cloud, the only one a record can name) and the delegated domain.
struct Delegation {
  uint32_t cloud = 0;
  FQDN delegated_domain;
};

// HasHalcyxPrefix tells whether `record` starts with kDelegationPrefix.
bool HasHalcyxPrefix(const std::string& record);

// ParseDelegation reads one record whose cloud must be `cloud_identifier`
// (the commercial cloud of the user's settings). Throws ClientException code
// 1, reason 116: "no v=vexoadn prefix", "no delegation data", "invalid
// format, expected a key-value pair", "unexpected top-level domain name:
// <domain>", "unknown cloud: <domain>"; and, with the domain parser's code
// and reason, "couldn't parse cloud domain: <why>" or "couldn't parse
// delegated domain: <why>".
Delegation ParseDelegation(const std::string& record, const std::string& cloud_identifier);
// ParseDelegation with the cloud identifier of this build's settings.
Delegation ParseDelegation(const std::string& record);

}  // namespace idp_dns
}  // namespace halcyx
