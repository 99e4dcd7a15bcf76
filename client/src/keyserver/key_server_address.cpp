/*
 * Judges an address by its parsed host and picks the certificate names that go with it.
 * AddressHost lower-cases the host and drops a final dot, then HostInDomain compares the result
 * with the configured domains. An address without a host lies in no domain, so it counts as
 * development and gets cloud 0.
 */
#include "keyserver/key_server_address.h"

#include "foundation/ascii.h"
#include "foundation/call_wrappers.h"
#include "foundation/url.h"

namespace halcyx {

namespace {

std::string withoutFinalDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool inAny(const std::optional<std::string>& host, const std::string& a, const std::string& b) {
  return host && (HostInDomain(*host, a) || HostInDomain(*host, b));
}

}  // namespace

std::optional<std::string> AddressHost(const std::string& address) {
  const URLParseResult parsed = URL::Parse(address);
  if (!parsed.url) return std::nullopt;
  const URLGetResult host = parsed.url->TryGetHost();
  if (!host.value || host.value->empty()) return std::nullopt;
  return withoutFinalDot(ascii::to_lower(*host.value));
}

bool HostInDomain(const std::string& host, const std::string& domain) {
  const std::string d = withoutFinalDot(ascii::to_lower(domain));
  if (d.empty()) return false;
  if (host == d) return true;
  // The host must be longer than the domain, which keeps the index of the dot from going below
  // zero. With domain "example.org" (11 characters), "api.example.org" (15) has a dot at index 3
  // and matches; "badexample.org" (14) has "d" at index 2 and does not.
  return host.size() > d.size() && HasSuffixString(host, d) &&
         host[host.size() - d.size() - 1] == '.';
}

bool IsDevAddress(const std::string& address, const KeyServerSettings& settings) {
  return !inAny(AddressHost(address), settings.production_domain, settings.government_domain);
}

uint32_t CloudIDOfAddress(const std::string& address, const KeyServerSettings& settings) {
  return inAny(AddressHost(address), settings.government_domain, settings.government_dev_domain)
             ? 2
             : 0;
}

std::vector<std::string> ExpectedCertificateNames(const IHalcyxdClient& client,
                                                  const KeyServerSettings& settings) {
  std::vector<std::string> names;
  if (getIsTesting() || getIsHxChat()) {
    names = {settings.test_certificate_name};
  } else {
    const std::optional<std::string> host = AddressHost(client.GetAddress());
    // Asked before IsDev, which may hold for this host too and would then give the longer list.
    // Subdomains of the host match as well.
    if (host && HostInDomain(*host, settings.dev_keyserver_host)) {
      names = {settings.dev_keyserver_pki_name};
    } else if (client.IsDev()) {
      names = {settings.dev_keyserver_pki_name, settings.dev_pki_name,
               settings.government_dev_pki_name};
    } else {
      names = {settings.production_pki_name, settings.government_pki_name};
    }
  }
  std::vector<std::string> out;
  for (auto& name : names) {
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace halcyx
