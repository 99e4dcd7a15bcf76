// What the key server's address tells: whether it is a development server,
// which cloud it belongs to, and which certificate names its PKI may use.
// Addresses are judged by their parsed host, never by substrings of the
// text, so that a domain in a path, a query, a user name or at the front of
// another host does not count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/user_services.h"

namespace halcyx {

// AddressHost returns the ASCII lower-cased host of `address` without a
// final ".", or nullopt when the address does not parse as a URL or names
// no host.
std::optional<std::string> AddressHost(const std::string& address);

// HostInDomain tells whether `host` (lower-cased) is `domain` or ends with
// "." and `domain`, the domain compared lower-cased and without a final
// ".". An empty domain matches nothing.
bool HostInDomain(const std::string& host, const std::string& domain);

// IsDevAddress is false when the address's host lies in the production or
// the government service domain, true otherwise: also for an empty or
// unparsable address.
bool IsDevAddress(const std::string& address, const KeyServerSettings& settings);

// CloudIDOfAddress is 2 (government) when the host lies in the government or
// the government development domain, else 0 (commercial); 0 for an empty or
// unparsable address.
uint32_t CloudIDOfAddress(const std::string& address, const KeyServerSettings& settings);

// ExpectedCertificateNames returns the names a key-server leaf certificate
// may carry, first matching row wins: in test mode the test certificate
// name; on the development key server's host its PKI name; on another
// development server the three development PKI names; else the production
// and government PKI names. Empty names are left out, so a list may be
// empty, and then no chain verifies.
std::vector<std::string> ExpectedCertificateNames(const IHalcyxdClient& client,
                                                  const KeyServerSettings& settings);

}  // namespace halcyx
