// What the key server's address tells, judged by its parsed host.
#include "keyserver/key_server_address.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "core/global_context.h"
#include "core/manager.h"
#include "keyserver/rest_halcyxd_client.h"
#include "support/core/test_main_thread.h"

namespace halcyx {
namespace {

using Names = std::vector<std::string>;

// The build's values: a root certificate that parses, and the waits.
TEST(KeyServerSettingsTest, TheBuildsValues) {
  const KeyServerSettings s;
  // The memory BIO reads the text in place, so the settings must outlive it. The length is passed
  // explicitly, so no terminator is needed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(s.trust_anchor_pem.data(), static_cast<int>(s.trust_anchor_pem.size())),
      &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> root(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(root);
  // The value 1 is compared exactly because the function has other non-zero results for
  // certificates that count as an authority on weaker grounds.
  EXPECT_EQ(X509_check_ca(root.get()), 1);
  // Issuer and subject are the same certificate here. This call matches the two against each other
  // but does not verify the signature.
  EXPECT_EQ(X509_check_issued(root.get(), root.get()), X509_V_OK) << "self-issued";
  // In nanoseconds: 100 ms before the first retry, 30 s for an attempt and 2 s for the telemetry
  // drain.
  EXPECT_EQ(s.first_retry_delay_ns, 100'000'000);
  EXPECT_EQ(s.attempt_deadline_ns, 30'000'000'000);
  EXPECT_EQ(s.telemetry_drain_deadline_ns, 2'000'000'000);
  for (const std::string* name :
       {&s.production_pki_name, &s.government_pki_name, &s.dev_keyserver_pki_name, &s.dev_pki_name,
        &s.government_dev_pki_name, &s.dev_keyserver_host, &s.test_certificate_name,
        &s.production_domain, &s.government_domain, &s.government_dev_domain}) {
    EXPECT_FALSE(name->empty());
  }
  GlobalContext gctx;
  // A new context must start with the same values as default-constructed settings, without anyone
  // setting them.
  EXPECT_EQ(gctx.GetKeyServerSettings().trust_anchor_pem, s.trust_anchor_pem);
}

// This build's values: production "vexo.net", government "vexogov.net",
// government development "vexogovdev.net", development key server
// "keyserver.vexodev.net".
TEST(KeyServerAddressTest, HostsAgainstTheServiceDomains) {
  const KeyServerSettings s;
  // The names a certificate may carry fall into three sets. The development key server gets a set
  // of one, narrower than that of other development hosts.
  const Names production = {s.production_pki_name, s.government_pki_name};
  const Names dev = {s.dev_keyserver_pki_name, s.dev_pki_name, s.government_dev_pki_name};
  const Names dev_keyserver = {s.dev_keyserver_pki_name};
  struct Case {
    const char* address;
    bool dev;
    uint32_t cloud;
    Names names;
  };
  // A host matches when it equals a domain or ends in it after a dot, ignoring case and a final
  // dot: "api.vexo.net" matches, "notvexo.net" does not. Port, path, query and the part before "@"
  // play no role. What matches nothing falls back to development with cloud 0, so an odd address
  // does not obtain the production names.
  const Case cases[] = {
      {"https://vexo.net", false, 0, production},
      {"https://api.vexo.net:8443/base", false, 0, production},
      {"https://API.Vexo.NET.", false, 0, production},
      {"https://vexogov.net", false, 2, production},
      {"https://keys.vexogovdev.net", true, 2, dev},
      {"https://keyserver.vexodev.net", true, 0, dev_keyserver},
      {"https://a.keyserver.vexodev.net", true, 0, dev_keyserver},
      {"https://other.vexodev.net", true, 0, dev},
      // The domain elsewhere than as the host or its end.
      {"https://evil.example/vexo.net", true, 0, dev},
      {"https://evil.example/?h=vexo.net&k=keyserver.vexodev.net", true, 0, dev},
      {"https://vexo.net@evil.example", true, 0, dev},
      {"https://keyserver.vexodev.net@evil.example", true, 0, dev},
      {"https://vexo.net.evil.example", true, 0, dev},
      {"https://notvexo.net", true, 0, dev},
      {"https://vexogov.net.example", true, 0, dev},
      // Empty or unparsable: a development server in the commercial cloud.
      {"", true, 0, dev},
      {"vexo.net", true, 0, dev},
  };
  GlobalContext gctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    RESTHalcyxdClient client(&gctx, c.address, "", nullptr);
    EXPECT_EQ(client.IsDev(), c.dev);
    EXPECT_EQ(client.GetCloudID(), c.cloud);
    EXPECT_EQ(ExpectedCertificateNames(client, s), c.names);
  }
}

TEST(KeyServerAddressTest, EmptySettingsMatchNothing) {
  KeyServerSettings s;
  // Every string ends in the empty string, so a plain suffix test would put all hosts into an
  // unset domain. Here the host must still come out as development with cloud 0.
  s.production_domain = "";
  s.government_domain = "";
  s.government_dev_domain = "";
  s.dev_keyserver_host = "";
  s.dev_pki_name = "";
  GlobalContext gctx;
  gctx.SetKeyServerSettings(s);
  RESTHalcyxdClient client(&gctx, "https://anything.example", "", nullptr);
  EXPECT_TRUE(client.IsDev());
  EXPECT_EQ(client.GetCloudID(), 0u);
  // The emptied dev_pki_name is dropped from the development set, leaving two of its three names
  // in their order; an empty name must not be passed on as an expected one.
  EXPECT_EQ(ExpectedCertificateNames(client, s),
            (Names{s.dev_keyserver_pki_name, s.government_dev_pki_name}));
  EXPECT_FALSE(HostInDomain("anything.example", ""));
  EXPECT_FALSE(HostInDomain("", ""));
  // The domain argument is normalized like the host: case and the final dot are ignored on this
  // side as well.
  EXPECT_TRUE(HostInDomain("a.b.example", "B.Example."));
}

// setHXClient asks IsDev under the context's mutex; IsDev reads the
// settings through their own.
TEST(KeyServerAddressTest, SetHXClientMayAskIsDev) {
  test::RecordingApp app;
  Manager manager(&app, &app);
  GlobalContext gctx;
  gctx.setManager(&manager);
  // Reaching the next line is part of the test: if IsDev needed the mutex that is held during this
  // call, the call could block on itself.
  gctx.setHXClient(std::make_unique<RESTHalcyxdClient>(&gctx, "https://vexo.net", "", nullptr));
  EXPECT_FALSE(gctx.GetHXClient()->IsDev());
}

}  // namespace
}  // namespace halcyx
