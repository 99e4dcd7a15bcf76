// One user's identity-provider manager wired to the fake identity provider,
// the scripted DNS answers and the fake key server through the real web
// transport and the test host's web service, with manual clocks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/global_context.h"
#include "host/curly.h"
#include "identity/idp_manager.h"
#include "keys/device_key.h"
#include "keyserver/rest_halcyxd_client.h"
#include "support/core/call_journal.h"
#include "support/core/fake_dns.h"
#include "support/core/fake_identity_provider.h"
#include "support/core/fake_key_server.h"
#include "support/core/fake_web_service.h"
#include "support/core/secret_canary.h"
#include "support/foundation/manual_clock.h"
#include "support/foundation/recorders.h"

namespace halcyx {
namespace test {

constexpr char kIdpUid[] = "user-1";
constexpr char kIdpHardwareId[] = "hw-1";
constexpr char kProxy[] = "proxy.example.test:3128";
constexpr char kAdn[] = "example.test";
// The provider's access token; the canary looks for it in every line and
// error text.
constexpr char kIdpAccessToken[] = "idp-access-canary-7c41e0d95b";
constexpr char kEmail[] = "alice.canary@example.test";
// The key server's access token of the user.
constexpr char kKeyServerToken[] = "vak-canary-5e02c8a7d4";

// IdpWorld: `clock` is the user's clock (token times, back-off waits) and
// advances by itself through every timed wait; `transport_clock` times the
// transport's attempt deadlines and moves only when a test moves it. The
// provider answers under `idp_domain`, which the user's options name too.
class IdpWorld {
 public:
  explicit IdpWorld(std::string proxy = kProxy,
                    std::string idp_domain = FakeIdentityProvider::kDefaultDomain)
      : journal(&main),
        provider(&clock, kProxy, std::move(idp_domain)),
        dns(&routes),
        server(&clock),
        web(
            &journal, "user", &routes, [] { return uint64_t{0}; },
            [this](const std::string& text) {
              if (entry_) entry_(text);
            }),
        curly(&log, &transport_clock) {
    clock.SetAutoAdvance(true);
    provider.Install(&routes);
    provider.AddUser(kIdpAccessToken, FakeIdentityProvider::User{kEmail, "Alice Canary"});
    server.AddUser(kIdpUid, kKeyServerToken);
    // What the key server knows of the account, whatever a post shows.
    halcyxd::v1::VakInfo account;
    account.set_email(kEmail);
    account.set_adn(kAdn);
    account.set_idp_domain(provider.Domain());
    server.SetAccount(kIdpUid, account);
    server.Install(&routes);
    entry_ = curly.Init(&web);
    gctx.setClock(&clock);
    gctx.SetLog(&log);
    gctx.setUID(UserID(kIdpUid));
    gctx.setHardwareID(kIdpHardwareId);
    InitUserPersistentAuthOptions options;
    options.login_email = kEmail;
    options.idp_domain = provider.Domain();
    options.adn = kAdn;
    options.idp_extra = FakeIdentityProvider::kDefaultSnapshotPath;
    gctx.setInitAuthOptions(options);
    gctx.SetKeyServerSettings(server.TrustingSettings());
    auto key_server =
        std::make_unique<RESTHalcyxdClient>(&gctx, server.Address(), kKeyServerToken, &curly);
    key_server_client = key_server.get();
    gctx.setHXClient(std::move(key_server));
    auto made = std::make_unique<IdpManager>(&gctx, curly, std::move(proxy));
    manager = made.get();
    gctx.setIdpManager(std::move(made));
    GiveDeviceKey();
    canary.Register("access token", std::string(kIdpAccessToken));
    canary.Register("e-mail address", std::string(kEmail));
    canary.Register("key-server token", std::string(kKeyServerToken));
  }

  // GiveDeviceKey loads a fresh device key that the provider's proxy check
  // trusts and the key server holds as posted.
  void GiveDeviceKey() {
    const DeviceKey key = DeviceKey::KeyGen();
    const tarnik::signing::PublicKey pub = key.PublicSigningKey();
    const std::string bytes(reinterpret_cast<const char*>(pub.bytes().data()), pub.bytes().size());
    provider.TrustDevice(kIdpUid, bytes);
    FakeKeyServer::DeviceRecord record;
    record.device_key = bytes;
    server.PutDevice(kIdpUid, kIdpHardwareId, record);
    gctx.setDeviceKey(std::make_unique<DeviceKey>(key));
  }

  static std::shared_ptr<Context> Worker() {
    return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  }

  // LeakFindings scans the log lines and `texts` (error texts) for the
  // registered secrets.
  size_t LeakFindings(const std::vector<std::string>& texts = {}) const {
    size_t found = 0;
    for (const auto& line : log.Lines()) found += canary.ScanText("log line", line).size();
    for (const auto& text : texts) found += canary.ScanText("error text", text).size();
    return found;
  }

  ManualClock clock;
  ManualClock transport_clock;
  LockingLogger log;
  MainThread main;
  CallJournal journal;
  WebRoutes routes;
  FakeIdentityProvider provider;
  FakeDns dns;
  FakeKeyServer server;
  SecretCanary canary;

 private:
  std::function<void(const std::string&)> entry_;

 public:
  FakeWebService web;
  Curly curly;
  GlobalContext gctx;
  IdpManager* manager = nullptr;                  // owned by gctx
  RESTHalcyxdClient* key_server_client = nullptr;  // owned by gctx
};

}  // namespace test
}  // namespace halcyx
