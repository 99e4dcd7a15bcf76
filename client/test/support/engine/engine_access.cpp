/*
 * Connects tests to real Halcyx engines: it builds and ends them, runs calls on them on the main
 * thread, and takes a user through set-up against the fake key server. A participant's running
 * engine may wrap the library engine, so access to internals first goes through
 * Participant::Library and then casts to Halcyx. Set-up prepares the server, notes how many
 * outcomes the host has heard, starts the set-up on the main thread and then pumps until the
 * journal shows a further outcome. That count has to be taken before the start, or a fast outcome
 * would be mistaken for an old one.
 */
#include "support/engine/engine_access.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "keyserver/telemetry.h"

namespace halcyx {

// Takes the engine's own meetings lock, so it must not be called by code that already holds it.
// The number is a snapshot and may be outdated on return.
size_t HalcyxTestAccess::MeetingCount(Halcyx& engine) {
  std::lock_guard<std::mutex> lock(engine.meetings_mutex_);
  return engine.meetings_.size();
}

namespace test {

EngineFactory HalcyxEngines() {
  EngineFactory factory;
  factory.create = [] { return static_cast<IHalcyx*>(new Halcyx()); };
  factory.destroy = [](IHalcyx* engine) {
    // Uninit comes first, while the object is still whole; the delete matches the new in create.
    engine->Uninit();
    delete engine;
  };
  factory.apply_timeouts = [](IHalcyx* engine, const TimeoutOverrides& timeouts) {
    // The cast is unchecked and holds because create above makes nothing but Halcyx objects.
    auto& halcyx = static_cast<Halcyx&>(*engine);
    ApplyTimeouts(timeouts, HalcyxTestAccess::Adapter(halcyx),
                  HalcyxTestAccess::TaskManager(halcyx));
  };
  return factory;
}

bool OnHalcyx(Participant& participant, const std::function<void(Halcyx&)>& call) {
  // Written by the lambda through a reference, which relies on OnMain returning only after the
  // call is over.
  bool called = false;
  const bool ran = participant.OnMain([&](IHalcyx& engine) {
    IHalcyx* const library = participant.Library(&engine);
    // OnMain can run and still find no library engine. The separate flag turns that case into
    // false as well.
    if (library == nullptr) return;
    call(static_cast<Halcyx&>(*library));
    called = true;
  });
  return ran && called;
}

// The reference leaves the main-thread callback, so it is good only as long as this engine keeps
// running; fetch it again after a restart.
Halcyx& EngineOf(Participant& participant) {
  Halcyx* found = nullptr;
  OnHalcyx(participant, [&](Halcyx& engine) { found = &engine; });
  if (found == nullptr) {
    // ADD_FAILURE records the failure but does not stop the test. The throw does, as there is no
    // engine to refer to.
    ADD_FAILURE() << participant.Name() << " runs no engine";
    throw std::logic_error("no engine");
  }
  return *found;
}

size_t SetUpReports(TestHost& host, Participant& participant) {
  return host.Journal().Count(participant.Name(), "OnInitUserPersistentAuthEx");
}

std::optional<SetUpOutcome> AwaitSetUp(TestHost& host, Participant& participant, size_t before) {
  std::optional<SetUpOutcome> outcome;
  const bool arrived = host.PumpUntil([&] {
    // Compares against the caller's earlier count: with before at 2, the wait goes on until a
    // third outcome is in the journal.
    if (SetUpReports(host, participant) <= before) return false;
    const std::vector<std::string> calls = host.Journal().Calls(participant.Name());
    // Searches from the newest line back, so the last outcome wins if several arrived since the
    // count was taken.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->rfind("OnInitUserPersistentAuthEx(", 0) != 0) continue;
      // "...,<ok>,<error>)": the error is what follows the last flag.
      const std::string body = it->substr(0, it->size() - 1);
      // The line's closing bracket is already cut off, and the search goes from the end so that
      // earlier arguments do not matter.
      const size_t flag =
          body.rfind(",true,") != std::string::npos ? body.rfind(",true,") : body.rfind(",false,");
      SetUpOutcome heard;
      // For a line ending in ,false,no route) the six characters at the flag are ,false and do not
      // match, so ok is false. Skipping 7 characters then leaves no route as the error. A success
      // skips 6 and leaves an empty text.
      heard.ok = body.compare(flag, 6, ",true,") == 0;
      heard.error = body.substr(flag + (heard.ok ? 6 : 7));
      outcome = std::move(heard);
      break;
    }
    return true;
  });
  return arrived ? outcome : std::nullopt;
}

std::optional<std::string> SetUpUser(TestHost& host, Participant& participant,
                                     FakeKeyServer& server,
                                     const InitUserPersistentAuthOptions& options,
                                     const std::optional<std::string>& uid,
                                     const std::string& hardware_id,
                                     const std::string& access_token) {
  // A missing uid and an empty one differ: the first takes the participant's identity, the second
  // asks for an anonymous set-up. For the hardware id, empty already means the default.
  const std::string user = uid ? *uid : std::string(participant.Identity().uid);
  const std::string hardware = hardware_id.empty() ? participant.Identity().hardware_id : hardware_id;
  // An anonymous set-up's identifier is made by the library; the fake
  // takes its token for any such identifier.
  if (user.empty()) {
    server.AddAnonymousUser(access_token);
  } else {
    server.AddUser(user, access_token);
  }
  KeyServerSettings settings = server.TrustingSettings();
  // The value is in nanoseconds: 1000000 ns is 1 ms.
  settings.first_retry_delay_ns = 1000000;
  host.Canary().Register("access token", access_token);
  const size_t before = SetUpReports(host, participant);
  // A participant with an account at the identity provider hands its
  // provider texts over as a host signed in with one does.
  InitUserPersistentAuthOptions with_idp = options;
  // Works on a copy, since the caller's options are const and may be shared by several set-ups.
  participant.AddIdpOptions(&with_idp);
  // The test-only settings go to the library engine; the set-up itself to
  // the participant's engine, as its host makes it (through the module's
  // adapter, for an engine that is one).
  participant.OnMain([&](IHalcyx& engine) {
    IHalcyx* const library = participant.Library(&engine);
    if (library == nullptr) {
      // The failure is only recorded here. No set-up starts, so the wait below ends without a new
      // outcome and the caller gets nullopt.
      ADD_FAILURE() << participant.Name() << " has no library engine";
      return;
    }
    // The settings are stored per user and must be in place before the set-up starts using the
    // server. An anonymous user has no identifier yet to store them under, so this step is left
    // out.
    if (!user.empty()) static_cast<Halcyx&>(*library).SetKeyServerSettings(UserID(user), settings);
    engine.InitUserPersistentAuth(UserID(user), hardware, access_token, server.Address(), with_idp);
  });
  const std::optional<SetUpOutcome> heard = AwaitSetUp(host, participant, before);
  if (!heard) return std::nullopt;
  FakeIdentityProvider* const provider = participant.AccountProvider();
  // Only a successful set-up, with its empty error text, goes on to register the device with the
  // provider.
  if (provider != nullptr && heard->error.empty()) {
    // The provider takes the privacy proxy's device tokens of this device.
    std::optional<DeviceKey> key;
    // The key is copied out on the main thread, so the steps after it no longer touch the engine.
    OnHalcyx(participant, [&](Halcyx& engine) {
      key = engine.getUserGCtx(UserID(user))->GetDeviceKeyAllowNone();
    });
    if (key) {
      const tarnik::signing::PublicKey pub = key->PublicSigningKey();
      // The key bytes are passed with their length, so a zero byte inside the key does not cut the
      // string short.
      provider->TrustDevice(
          user, std::string(reinterpret_cast<const char*>(pub.bytes().data()), pub.bytes().size()));
    } else {
      ADD_FAILURE() << participant.Name() << " was set up without a device key";
    }
  }
  return heard->error;
}

}  // namespace test
}  // namespace halcyx
