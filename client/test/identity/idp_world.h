// One user's identity-provider manager wired to the fake identity provider
// and the scripted DNS answers through the real web transport and the test
// host's web service, with manual clocks.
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
#include "support/core/call_journal.h"
#include "support/core/fake_dns.h"
#include "support/core/fake_identity_provider.h"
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
        web(
            &journal, "user", &routes, [] { return uint64_t{0}; },
            [this](const std::string& text) {
              if (entry_) entry_(text);
            }),
        curly(&log, &transport_clock) {
    clock.SetAutoAdvance(true);
    provider.Install(&routes);
    provider.AddUser(kIdpAccessToken, FakeIdentityProvider::User{kEmail, "Alice Canary"});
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
    auto made = std::make_unique<IdpManager>(&gctx, curly, std::move(proxy));
    manager = made.get();
    gctx.setIdpManager(std::move(made));
    GiveDeviceKey();
    canary.Register("access token", std::string(kIdpAccessToken));
    canary.Register("e-mail address", std::string(kEmail));
  }

  // GiveDeviceKey loads a fresh device key that the provider's proxy check
  // trusts.
  void GiveDeviceKey() {
    const DeviceKey key = DeviceKey::KeyGen();
    const tarnik::signing::PublicKey pub = key.PublicSigningKey();
    provider.TrustDevice(kIdpUid, std::string(reinterpret_cast<const char*>(pub.bytes().data()),
                                              pub.bytes().size()));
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
  SecretCanary canary;

 private:
  std::function<void(const std::string&)> entry_;

 public:
  FakeWebService web;
  Curly curly;
  GlobalContext gctx;
  IdpManager* manager = nullptr;  // owned by gctx
};

}  // namespace test
}  // namespace halcyx
