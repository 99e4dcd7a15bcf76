// One user's key-server client wired to the fake key server through the real
// web transport and the test host's web service, with manual clocks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/global_context.h"
#include "host/curly.h"
#include "keys/device_key.h"
#include "keyserver/rest_halcyxd_client.h"
#include "support/core/call_journal.h"
#include "support/core/fake_key_server.h"
#include "support/core/fake_web_service.h"
#include "support/core/secret_canary.h"
#include "support/foundation/manual_clock.h"
#include "support/foundation/recorders.h"

namespace halcyx {
namespace test {

constexpr char kUid[] = "user-1";
constexpr char kHardwareId[] = "hw-1";
// The access token; the canary looks for it in every line and error text.
constexpr char kAccessToken[] = "vak-canary-3b9d7e51f0a2";

// KeyServerWorld: `clock` is the user's clock (token times, back-off waits,
// lifespans, the fake's idea of now) and advances by itself through every
// timed wait; `transport_clock` times the transport's attempt deadlines and
// moves only when a test moves it.
class KeyServerWorld {
 public:
  explicit KeyServerWorld(bool with_device_key = true)
      : journal(&main),
        server(&clock),
        web(
            &journal, "user", &routes, [] { return uint64_t{0}; },
            [this](const std::string& text) {
              if (entry_) entry_(text);
            }),
        curly(&log, &transport_clock) {
    clock.SetAutoAdvance(true);
    server.AddUser(kUid, kAccessToken);
    server.Install(&routes);
    entry_ = curly.Init(&web);
    gctx.setClock(&clock);
    gctx.SetLog(&log);
    gctx.setUID(UserID(kUid));
    gctx.setHardwareID(kHardwareId);
    gctx.SetKeyServerSettings(server.TrustingSettings());
    auto made = std::make_unique<RESTHalcyxdClient>(&gctx, server.Address(), kAccessToken, &curly);
    client = made.get();
    gctx.setHXClient(std::move(made));
    if (with_device_key) GiveDeviceKey();
    canary.Register("access token", std::string(kAccessToken));
  }

  // GiveDeviceKey loads a fresh device key and tells the fake the user
  // posted it.
  void GiveDeviceKey() {
    const DeviceKey key = DeviceKey::KeyGen();
    const tarnik::signing::PublicKey pub = key.PublicSigningKey();
    FakeKeyServer::DeviceRecord record;
    record.device_key.assign(reinterpret_cast<const char*>(pub.bytes().data()), pub.bytes().size());
    server.PutDevice(kUid, kHardwareId, record);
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
  FakeKeyServer server;
  SecretCanary canary;

 private:
  std::function<void(const std::string&)> entry_;

 public:
  FakeWebService web;
  Curly curly;
  GlobalContext gctx;
  RESTHalcyxdClient* client = nullptr;  // owned by gctx
};

// ArgOf parses the argument the fake received.
template <typename Message>
Message ArgOf(const FakeKeyServer::Received& received) {
  Message m;
  m.ParseFromString(received.arg);
  return m;
}

}  // namespace test
}  // namespace halcyx
