// One end-to-end encrypted meeting in the test host, shown line by line:
// four participants, A to D, each with its own host, first in the legacy key
// scheme and then with the ratchet, while a fifth, E, is turned away by the
// lock. The demo is a host of the loadable module: it loads libhalcyx.so,
// makes one module object per participant with InitModule, asks it for the
// meeting side and drives the participant only through the meeting adapter,
// its sessions, their events and the module's media-crypto functions; at the
// end every module object goes with TermModule. Behind the host objects
// stand the test host's meeting server, stores, web service, key server and
// identity provider. Each participant has an account at the identity
// provider; in the meeting A shares its identity with e-mail and name, B its
// name only, C nothing and D both again, and each shows how it sees the
// others. The demo prints public values only (names, generations, security
// codes, frame counts, timings, and the names and e-mail addresses
// participants chose to show), checks each line against the secrets the
// hosts were handed, and ends with "all checks passed" or the checks that
// failed.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/ascii.h"
#include "foundation/clock.h"
#include "foundation/version_byte.h"
#include "host_module/conf_api.h"
#include "host_module/exports.h"
#include "host_module/module_entry.h"
#include "meeting/meeting_crypto.h"
#include "protocol/feature_flags/feature_flags_record.h"
#include "support/core/fake_dns.h"
#include "support/core/fake_identity_provider.h"
#include "support/core/fake_key_server.h"
#include "support/core/test_host.h"
#include "support/engine/engine_access.h"
#include "support/engine/host_media.h"
#include "support/foundation/thread_count.h"
#include "support/host_module/module_engine.h"
#include "support/tarnik/test_pki.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace demo {
namespace {

using test::HostMedia;
using test::Participant;
using Frame = HostMedia::Frame;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kAttendee = uint64_t{1} << ParticipantRoleAttendee;
constexpr uint64_t kHostRole = uint64_t{1} << ParticipantRoleHost;
constexpr int32_t kHeartbeatFailure = 7002;
const char kLockedText[] = "Meeting is locked by host, unable to join.";

enum : size_t { kA, kB, kC, kD, kE };

// DemoRootKey is the demo PKI root's key once UseDemoPki has read it; each
// meeting's canary watches for it, like every other secret the hosts hold.
std::string& DemoRootKey() {
  static std::string key;
  return key;
}

std::string Hex32(uint32_t generation) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", generation);
  return text;
}

// Sharing is what a participant shows of its identity in the meeting.
struct Sharing {
  bool share = false;
  bool show_email = false;
  bool show_name = false;
};

// IdentityText is how a host shows a participant's identity.
std::string IdentityText(const ParticipantInfoUserIdentity& identity) {
  const VerifiedIdentityAttestationData& data = identity.get_identity_attestation_data();
  switch (identity.get_verification_status()) {
    case ParticipantVerificationStatus::VERIFIED: {
      std::string text = "verified";
      if (!data.name.empty()) text += " " + data.name;
      if (!data.email.empty()) text += " <" + data.email + ">";
      return text + " (" + data.adn + " through " + data.iss + ")";
    }
    case ParticipantVerificationStatus::NO_IDENTITY:
      return "no identity";
    case ParticipantVerificationStatus::FAILED_VERIFICATION:
      return "failed verification";
    default:
      return "pending";
  }
}

long long MillisSince(Clock::time_point start) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Checks keeps the names of the checks that failed, in order.
class Checks {
 public:
  // Expect records `name` as failed unless `ok`; returns `ok`.
  bool Expect(bool ok, const std::string& name) {
    if (!ok) failed_.push_back(name);
    return ok;
  }
  const std::vector<std::string>& Failed() const { return failed_; }

 private:
  std::vector<std::string> failed_;
};

// Module is the loaded module file and what the host takes from it: the two
// entry functions and the media-crypto factory and destroyer. Every module
// object InitModule made goes back through TermModule before Close.
class Module {
 public:
  using Client = Dru::IDruMessageQueueClient;

  ~Module() { Close(); }

  // Open loads the module file at `path` and resolves the four functions;
  // false (with the module closed again) when one is missing.
  bool Open(const std::string& path) {
    path_ = path;
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return false;
    init_ = reinterpret_cast<InitFn>(dlsym(handle_, "InitModule"));
    term_ = reinterpret_cast<TermFn>(dlsym(handle_, "TermModule"));
    create_ = reinterpret_cast<CreateFn>(dlsym(handle_, exported::kCreateE2EEMeetingCrypto));
    destroy_ = reinterpret_cast<DestroyFn>(dlsym(handle_, exported::kDestroyE2EEMeetingCrypto));
    if (init_ == nullptr || term_ == nullptr || create_ == nullptr || destroy_ == nullptr) {
      Close();
      return false;
    }
    return true;
  }

  // Close unloads the module file; true when it is gone from the process.
  bool Close() {
    if (handle_ == nullptr) return true;
    dlclose(handle_);
    handle_ = nullptr;
    init_ = nullptr;
    term_ = nullptr;
    create_ = nullptr;
    destroy_ = nullptr;
    // RTLD_NOLOAD finds the file only while it is still loaded.
    void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr) return true;
    dlclose(still);
    return false;
  }

  Client* Init() { return init_(); }
  uint32_t Term(Client* client) { return term_(client); }

  // Standalone is the module's media-crypto factory and destroyer.
  HostMedia::Standalone Standalone() const {
    return {[create = create_] { return create(); },
            [destroy = destroy_](aesgcm::IE2EEMeetingCrypto** crypto) { destroy(crypto); }};
  }

  // Engines makes each participant's engine over a module object of its
  // own: InitModule, the meeting side from QueryInterface, the test host's
  // module engine over it; after the engine's end the module object goes
  // with TermModule.
  test::EngineFactory Engines() {
    test::EngineFactory factory;
    factory.create = [this] {
      Client* client = Init();
      auto* crypto = client != nullptr
                         ? static_cast<VxObCryptoNS::IVxObCrypto*>(
                               client->QueryInterface(VxObCryptoNS::kMeetingInterfaceName))
                         : nullptr;
      IHalcyx* engine = new test::ModuleEngine(crypto);
      clients_[engine] = client;
      return engine;
    };
    factory.destroy = [this](IHalcyx* engine) {
      engine->Uninit();
      delete engine;
      const auto it = clients_.find(engine);
      if (it == clients_.end()) return;
      terms_ok_ = terms_ok_ && Term(it->second) == 0;
      clients_.erase(it);
    };
    return factory;
  }

  // Live counts the module objects made and not yet ended; TermsOk tells
  // whether every TermModule answered 0.
  size_t Live() const { return clients_.size(); }
  bool TermsOk() const { return terms_ok_; }

 private:
  using InitFn = HalcyxInitModuleFn;
  using TermFn = HalcyxTermModuleFn;
  using CreateFn = decltype(&aesgcm::CreateE2EEMeetingCrypto);
  using DestroyFn = decltype(&aesgcm::DestroyE2EEMeetingCrypto);

  std::string path_;
  void* handle_ = nullptr;
  InitFn init_ = nullptr;
  TermFn term_ = nullptr;
  CreateFn create_ = nullptr;
  DestroyFn destroy_ = nullptr;
  // Only the main thread makes and ends engines.
  std::map<IHalcyx*, Client*> clients_;
  bool terms_ok_ = true;
};

// MeetingShow is one meeting of one key scheme in a test host of its own.
class MeetingShow {
 public:
  MeetingShow(bool ratchet, Checks& checks, Module& module)
      : ratchet_(ratchet),
        checks_(checks),
        keys_(g_systemClock),
        host_(HostOptions(module)),
        media_(host_, desc_, module.Standalone(), test::SessionKeys(desc_)) {
    keys_.Install(&host_.Routes());
    host_.Journal().SetViolationReporter([this](const std::string&) { ++violations_; });
    // The library reaches identity providers only through the key server's
    // privacy proxy, which this deployment keeps at "proxy." in front of the
    // key server's host.
    provider_ = std::make_unique<test::FakeIdentityProvider>(
        g_systemClock, HalcyxTestAccess::ProxyAddress(keys_.Address()));
    provider_->Install(&host_.Routes());
    dns_ = std::make_unique<test::FakeDns>(&host_.Routes());
    // The meeting's identity sharing key comes with each key binding.
    keys_.SetIdentitySharingKey(kSharingKey);
    host_.Canary().Register("identity sharing key", std::string(kSharingKey));
    if (!DemoRootKey().empty()) host_.Canary().Register("demo PKI root key", DemoRootKey());
    // Every participant signs in with an account at the provider.
    host_.OnAdd([this](Participant& p) {
      p.GiveIdpAccount(AccountOf(p.Name()), provider_.get(), dns_.get(), &keys_);
    });
    // The module has no meeting option: a meeting held with the ratchet
    // says so in the feature flags its meeting keeps from the start, which
    // its first leader takes up in place of its own.
    if (ratchet_) {
      const std::string flags = feature_flags::ExportFeatureFlags({{"ratchet", true}});
      host_.Server().Set(desc_, constants::kMeetingValueKeyFeatureFlags,
                         prependLatestVersion(std::vector<uint8_t>(flags.begin(), flags.end())));
    }
  }

  ~MeetingShow() {
    for (size_t i = 0; i < joined_.size(); ++i) {
      if (joined_[i]) Gone(i);
    }
    // The provider and the DNS answers go after the host; no engine may
    // reach them by then.
    for (Participant* p : members_) p->Stop();
  }

  // Run goes through the meeting's events; false at the first event that
  // could not happen (the checks name it).
  bool Run() {
    for (size_t i : {kA, kB, kC}) {
      if (!Expect(JoinAs(i, i == kA ? kHostRole : kAttendee), Name(i) + " joins")) return false;
    }
    Lead(kA);
    const uint32_t first = SendingAbove({kA, kB, kC}, 0);
    if (!Expect(first != 0, "the first generation reaches A, B and C")) return false;
    ShowKeyed({kA, kB, kC});
    ShowCode({kA, kB, kC});

    // D joins late and opens everyone's frames.
    const Clock::time_point admitted = Clock::now();
    if (!Expect(JoinAs(kD, kAttendee), "D joins")) return false;
    long long first_opened_ms = -1;
    const bool opened = host_.PumpUntil([&] {
      refused_ += media_.Serve();
      const uint32_t mine = media_.Sending(kD);
      if (mine == 0) return false;
      for (size_t i : {kA, kB, kC}) {
        if (media_.Sending(i) != mine) return false;
      }
      const std::vector<Frame> frames = media_.SealAll({kA, kB, kC, kD}, "to D");
      if (first_opened_ms < 0 && media_.Open(kD, frames[0]) == frames[0].text) {
        first_opened_ms = MillisSince(admitted);
      }
      return media_.OpenEverywhere(frames, {kA, kB, kC, kD}) == 0;
    });
    ShowSwitches();
    if (!Expect(opened, "D opens the others' frames and they open D's")) return false;
    Say("D opened its first frame " + std::to_string(first_opened_ms) + " ms after its admission");
    ShowKeyed({kA, kB, kC, kD});
    ShowCode({kA, kB, kC, kD});

    // Identities: each chooses what it shows, and each sees the others.
    ShowIdentities({kA, kB, kC, kD});

    // The host locks the meeting; a fifth participant is turned away. The
    // meeting goes on either way.
    Lock();

    // C leaves; its last key opens none of the frames after the rekey. With
    // the ratchet only a full rekey will do: a step of the generation C
    // holds (such as the one a refused newcomer may cost) C could derive.
    const auto kept_key = media_.LastKey(kC);
    const uint32_t floor = ratchet_ ? (media_.Sending(kA) | 0xFFu) : media_.Sending(kA);
    const std::vector<Frame> before_leave = media_.SealAll({kA, kB, kD}, "before C left");
    const Clock::time_point left = Clock::now();
    if (!Expect(Gone(kC), "C leaves without a hang")) return false;
    Say("C leaves");
    const uint32_t without_c = SendingAbove({kA, kB, kD}, floor);
    if (!Expect(without_c != 0, "a new generation after C left")) return false;
    Say("the generation after C's leave is in use " + std::to_string(MillisSince(left)) +
        " ms after it");
    if (ratchet_) Expect((without_c & 0xFFu) == 0, "the rekey after C left is a full one");
    const std::vector<Frame> after_leave = media_.SealAll({kA, kB, kD}, "after C left");
    Expect(media_.OpenEverywhere(after_leave, {kA, kB, kD}) == 0 &&
               media_.OpenEverywhere(before_leave, {kA, kB, kD}) == 0,
           "A, B and D open the frames from before and after C left");
    HostMedia::Crypto kept = media_.Holding(kept_key.second, {kept_key.first, without_c});
    size_t kept_opens = 0;
    if (Expect(kept != nullptr, "C's last key can be held")) {
      for (const Frame& frame : after_leave) kept_opens += media_.OpensWith(*kept, frame) ? 1 : 0;
    }
    Say("C's last key (generation " + Hex32(kept_key.first) + ") opens " +
        std::to_string(kept_opens) + " of " + std::to_string(after_leave.size()) + " new frames");
    Expect(kept_opens == 0, "C's last key fails on new frames");
    ShowKeyed({kA, kB, kD});
    // E, still waiting at the door, was given nothing by that rekey either.
    if (in_lobby_) {
      const uint32_t held = media_.Newest(kE);
      Say(held == 0 ? "E holds no meeting key" : "E holds generation " + Hex32(held));
      Expect(held == 0, "E, turned away, holds no meeting key");
      Expect(Gone(kE), "E leaves without a hang");
      Say("E leaves");
    }

    // A leaves; B leads on.
    const std::vector<Frame> before_change = media_.SealAll({kB, kD}, "before A left");
    if (!Expect(Gone(kA), "A leaves without a hang")) return false;
    Say("A leaves");
    Lead(kB);
    const uint32_t under_b = SendingAbove({kB, kD}, without_c);
    if (!Expect(under_b != 0, "B rekeys as the new leader")) return false;
    Expect(media_.OpenEverywhere(media_.SealAll({kB, kD}, "under B"), {kB, kD}) == 0 &&
               media_.OpenEverywhere(before_change, {kB, kD}) == 0,
           "B and D open each other's frames under B");
    ShowKeyed({kB, kD});
    ShowCode({kB, kD});

    ShowFrames();
    for (size_t i : {kB, kD}) Expect(Gone(i), Name(i) + " leaves without a hang");
    Say("B and D leave");
    return true;
  }

  // Finish makes the checks over everything the hosts heard.
  void Finish() {
    size_t heartbeat_failures = 0;
    size_t aborted = 0;
    for (size_t i = 0; i < members_.size(); ++i) {
      for (const ErrorDesc& error : members_[i]->App().Errors()) {
        heartbeat_failures += error.code == kHeartbeatFailure ? 1 : 0;
      }
      for (const std::string& call : host_.Journal().Calls(Name(i))) {
        aborted += call.rfind("OnMeetingAborted(", 0) == 0 ? 1 : 0;
      }
    }
    Expect(heartbeat_failures == 0, "no host hears of a heartbeat failure (7002)");
    Expect(aborted == 0, "no meeting is aborted");
    Expect(lost_ == 0 && refused_ == 0, "no frame fails while the generation changes");
    Expect(host_.Canary().Scan(host_.Journal().Entries()).empty(),
           "no secret in a log line or an error text");
    Expect(violations_ == 0, "every host call comes on the host's main thread");
  }

 private:
  static test::TestHost::Options HostOptions(Module& module) {
    test::TestHost::Options options;
    options.engine = module.Engines();
    return options;
  }

  std::string Name(size_t i) const { return std::string(1, static_cast<char>('A' + i)); }

  bool Expect(bool ok, const std::string& name) {
    return checks_.Expect(ok, Scheme() + ": " + name);
  }
  std::string Scheme() const { return ratchet_ ? "ratchet" : "legacy"; }

  // Say prints one event line; a line that shows a secret the hosts hold
  // fails a check instead and is not printed.
  void Say(const std::string& line) { SayShown(line, {}); }

  // SayShown is Say for a line that may show the e-mail addresses in
  // `shown`, which their owners chose to show the meeting; every other
  // secret still fails the check.
  void SayShown(const std::string& line, const std::vector<std::string>& shown) {
    const std::string text = Scheme() + ": " + line;
    std::string scanned = text;
    for (const std::string& value : shown) {
      for (size_t at = scanned.find(value); at != std::string::npos; at = scanned.find(value)) {
        scanned.replace(at, value.size(), "[shown]");
      }
    }
    if (!Expect(host_.Canary().ScanText("demo output", scanned).empty(),
                "the demo prints no secret")) {
      return;
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }

  // Add makes participant `name`, starts its engine over a module object of
  // its own and signs its user in, as a host does: the key server knows the
  // user by an access token of its own, the set-up goes through the meeting
  // adapter, and its outcome comes back through the host's store provider.
  // The identity provider then takes the privacy proxy's tokens of the
  // device keys the key server holds for the user. False when any of that
  // fails.
  bool Add(const std::string& name) {
    Participant& p = host_.Add(name);
    members_.push_back(&p);
    joined_.push_back(false);
    media_.Add(p);
    if (!p.Start()) return false;
    const std::string uid(p.Identity().uid);
    const std::string token = "vak-demo-canary-51d0-" + name;
    keys_.AddUser(uid, token);
    host_.Canary().Register("access token", token);
    InitUserPersistentAuthOptions options;
    p.AddIdpOptions(&options);
    const size_t before = test::SetUpReports(host_, p);
    p.OnMain([&](IHalcyx& engine) {
      engine.InitUserPersistentAuth(UserID(uid), p.Identity().hardware_id, token, keys_.Address(),
                                    options);
    });
    // A set-up that succeeded carries no error text.
    const std::optional<test::SetUpOutcome> outcome = test::AwaitSetUp(host_, p, before);
    if (!outcome || !outcome->ok || !outcome->error.empty()) return false;
    const std::vector<test::FakeKeyServer::DeviceRecord> devices = keys_.DevicesOf(uid);
    for (const auto& device : devices) {
      if (!device.revoked) provider_->TrustDevice(uid, device.device_key);
    }
    return !devices.empty();
  }

  // JoinAs puts participant `i` (made and signed in on its first join) in
  // the roster with `roles`, waits until its host's JoinMeeting call into
  // the meeting's session has returned and gives its host a crypto object;
  // false when any of that fails.
  bool JoinAs(size_t i, uint64_t roles) {
    if (i == members_.size() && !Add(Name(i))) return false;
    Participant& p = *members_[i];
    const std::string join = "JoinMeeting(" + desc_.mid + "," + p.Identity().hardware_id + ")";
    const size_t before = Delivered(p, join);
    if (!p.Join(desc_, roles)) return false;
    joined_[i] = true;
    if (!host_.PumpUntil([&] { return Delivered(p, join) > before; })) return false;
    Say(Name(i) + (i == kE ? " asks to join" : " joins") +
        (roles & kHostRole ? " as the host" : ""));
    return media_.Bind(i);
  }

  // Delivered counts the host calls `notice` that participant `p`'s host
  // made into the module and that have returned.
  static size_t Delivered(Participant& p, const std::string& notice) {
    size_t n = 0;
    for (const std::string& delivered : p.Notices().Delivered()) n += delivered == notice ? 1 : 0;
    return n;
  }

  // Gone is participant `i` leaving in the host; false when its library
  // does not let the meeting go in time: the library's leave is done when
  // the host's LeaveMeeting call into the session has returned.
  bool Gone(size_t i) {
    media_.Unbind(i);
    joined_[i] = false;
    Participant& p = *members_[i];
    const std::string leave = "LeaveMeeting(" + desc_.mid + ")";
    const size_t before = Delivered(p, leave);
    if (!p.Leave(desc_.mid)) return false;
    return host_.PumpUntil([&] { return Delivered(p, leave) > before; });
  }

  void Lead(size_t i) {
    host_.Server().SetLeader(desc_.mid, members_[i]->Record());
    Say("the meeting server names " + Name(i) + " the leader");
  }

  uint32_t SendingAbove(const std::vector<size_t>& who, uint32_t floor) {
    const uint32_t common = media_.SendingAbove(who, floor, &lost_);
    ShowSwitches();
    return common;
  }

  void ShowSwitches() {
    for (const auto& [i, generation] : media_.TakeSwitches()) {
      Say(Name(i) + " seals with generation " + Hex32(generation));
    }
  }

  // Info is participant `i`'s participant list as its host asks the
  // meeting's session for it; false when it answers none.
  bool Info(size_t i, ParticipantInfo* info) {
    bool ok = false;
    members_[i]->OnMain([&](IHalcyx& engine) {
      try {
        *info = engine.GetParticipantInfo(desc_);
        ok = true;
      } catch (const std::exception&) {
      }
    });
    return ok;
  }

  std::string NameOf(const MeetingParticipant& participant) const {
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i]->Record() == participant) return Name(i);
    }
    return "someone else";
  }

  // KeyedView is the names participant `i` sees keyed, in list order.
  std::vector<std::string> KeyedView(size_t i) {
    ParticipantInfo info;
    std::vector<std::string> names;
    if (!Info(i, &info)) return names;
    for (const ParticipantInfoUser& user : info.keyed)
      names.push_back(NameOf(user.get_participant()));
    return names;
  }

  // ShowKeyed waits until every participant of `who` sees exactly `who`
  // keyed, and prints each one's view.
  void ShowKeyed(const std::vector<size_t>& who) {
    std::set<std::string> want;
    for (size_t i : who) want.insert(Name(i));
    const bool agree = host_.PumpUntil([&] {
      for (size_t i : who) {
        const std::vector<std::string> view = KeyedView(i);
        if (std::set<std::string>(view.begin(), view.end()) != want || view.size() != want.size()) {
          return false;
        }
      }
      return true;
    });
    for (size_t i : who) {
      std::string line;
      for (const std::string& name : KeyedView(i)) line += (line.empty() ? "" : " ") + name;
      Say(Name(i) + " sees keyed: " + line);
    }
    std::string names;
    for (const std::string& name : want) names += name;
    Expect(agree, "every participant sees " + names + " keyed");
  }

  // ShowCode waits until every participant of `who` shows the leader's
  // security code, prints each, and checks that they are one.
  void ShowCode(const std::vector<size_t>& who) {
    std::vector<std::string> codes(who.size());
    const bool shown = host_.PumpUntil([&] {
      bool all = true;
      for (size_t k = 0; k < who.size(); ++k) {
        if (!codes[k].empty()) continue;
        members_[who[k]]->OnMain([&](IHalcyx& engine) {
          try {
            const auto code = engine.GetMeetingLeaderSecurityCode(desc_);
            if (code.HasResult()) codes[k] = code.GetResult();
          } catch (const std::exception&) {
          }
        });
        all = all && !codes[k].empty();
      }
      return all;
    });
    std::set<std::string> distinct;
    for (size_t k = 0; k < who.size(); ++k) {
      Say(Name(who[k]) + " shows the leader's security code " +
          (codes[k].empty() ? "(none)" : codes[k]));
      distinct.insert(codes[k]);
    }
    Expect(shown && distinct.size() == 1, "every participant shows the same security code");
  }

  static constexpr const char* kSharingKey = "identity-sharing-key-demo-6a02f1";

  // AccountOf is participant `name`'s account at the identity provider.
  static test::IdpAccount AccountOf(const std::string& name) {
    test::IdpAccount account;
    account.provider_token = "provider-token-demo-" + name + "-93c4d7e1";
    account.email = ascii::to_lower(name) + ".person@example.test";
    account.name = name + " Person";
    return account;
  }

  // SharingOf is what participant `i` shares: A e-mail and name, B its name
  // only, C nothing, D e-mail and name.
  static Sharing SharingOf(size_t i) {
    switch (i) {
      case kA:
      case kD:
        return Sharing{true, true, true};
      case kB:
        return Sharing{true, false, true};
      default:
        return Sharing{};
    }
  }

  // ExpectedText is how the others should show participant `i`.
  std::string ExpectedText(size_t i) const {
    const Sharing sharing = SharingOf(i);
    if (!sharing.share) return "no identity";
    const test::IdpAccount account = AccountOf(Name(i));
    ParticipantInfoUserIdentity identity;
    identity.set_verification_status(ParticipantVerificationStatus::VERIFIED);
    VerifiedIdentityAttestationData data;
    data.name = sharing.show_name ? account.name : "";
    data.email = sharing.show_email ? account.email : "";
    data.adn = account.adn;
    data.iss = provider_->BaseURL();
    identity.set_identity_attestation_data(std::move(data));
    return IdentityText(identity);
  }

  // IdentityView is how participant `i`'s host shows each other
  // participant of `who`, by index, "not shown" for one it does not list.
  std::vector<std::string> IdentityView(size_t i, const std::vector<size_t>& who) {
    std::vector<std::string> texts(members_.size(), "not shown");
    ParticipantInfo info;
    if (!Info(i, &info)) return texts;
    for (const ParticipantInfoUser& user : info.keyed) {
      for (size_t j : who) {
        if (members_[j]->Record() == user.get_participant()) {
          texts[j] = IdentityText(user.get_identity());
        }
      }
    }
    return texts;
  }

  // ShowIdentities has every participant of `who` make its sharing call,
  // waits until each shows the others as they chose, and prints how each
  // sees each other one.
  void ShowIdentities(const std::vector<size_t>& who) {
    for (size_t i : who) {
      const Sharing sharing = SharingOf(i);
      Participant& p = *members_[i];
      const bool taken = sharing.share
                             ? p.ShareIdentity(desc_, sharing.show_email, sharing.show_name)
                             : p.UnshareIdentity(desc_);
      Expect(taken, Name(i) + "'s sharing call is taken");
      if (!sharing.share) {
        Say(Name(i) + " shares no identity");
      } else {
        Say(Name(i) + " shares its identity" +
            (sharing.show_name ? std::string(sharing.show_email ? " with name and e-mail"
                                                                : " with its name only")
                               : std::string(sharing.show_email ? " with its e-mail only" : "")));
      }
    }
    const bool agree = host_.PumpUntil(
        [&] {
          for (size_t i : who) {
            const std::vector<std::string> view = IdentityView(i, who);
            for (size_t j : who) {
              if (j != i && view[j] != ExpectedText(j)) return false;
            }
          }
          return true;
        },
        std::chrono::milliseconds(60000));
    std::vector<std::string> shown;
    for (size_t j : who) {
      const Sharing sharing = SharingOf(j);
      if (sharing.share && sharing.show_email) shown.push_back(AccountOf(Name(j)).email);
    }
    size_t unshown_emails = 0;
    for (size_t i : who) {
      const std::vector<std::string> view = IdentityView(i, who);
      for (size_t j : who) {
        if (j == i) continue;
        const Sharing sharing = SharingOf(j);
        if (!(sharing.share && sharing.show_email) &&
            view[j].find(AccountOf(Name(j)).email) != std::string::npos) {
          ++unshown_emails;
        }
        SayShown(Name(i) + " sees " + Name(j) + ": " + view[j], shown);
      }
    }
    Expect(agree, "every participant sees the others' identities as they chose to share them");
    Expect(unshown_emails == 0, "no participant sees an e-mail address it was not shown");
  }

  // LockedSeen tells whether participant `i`'s library has told its host,
  // through the meeting object, that the meeting is locked.
  bool LockedSeen(size_t i) {
    const std::string locked = "OnMeetingLockChanged(" + desc_.mid + ",true)";
    for (const std::string& call : host_.Journal().Calls(Name(i))) {
      if (call == locked) return true;
    }
    return false;
  }

  // Lock is the host's lock and the fifth participant turned away. The
  // leader's library tells its own host that the meeting is locked; that
  // host locks it at the meeting server, which tells every host.
  bool Lock() {
    members_[kA]->OnMain([&](IHalcyx& engine) {
      try {
        engine.SetMeetingLock(desc_, true);
      } catch (const std::exception&) {
        // The session reports what fails to the host; the check below fails.
      }
    });
    Say("the host (A) locks the meeting");
    if (!Expect(host_.PumpUntil([&] { return LockedSeen(kA); }),
                "the leader's library tells its host of the lock")) {
      return false;
    }
    host_.Server().SetLocked(desc_.mid, true);
    Say("A's host hears the meeting locked and locks it at the meeting server");
    const std::vector<size_t> in{kA, kB, kC, kD};
    const std::string told_locked = "SyncMeetingLockServerState(" + desc_.mid + ",true)";
    const bool locked = host_.PumpUntil([&] {
      for (size_t i : in) {
        if (Delivered(*members_[i], told_locked) == 0) return false;
      }
      return true;
    });
    if (!Expect(locked, "every participant's host hears of the lock")) return false;
    Say("A, B, C and D see the meeting locked");

    if (!Expect(JoinAs(kE, kAttendee), "E asks to join")) return false;
    Participant& e = *members_[kE];
    std::string told;
    const bool refused = host_.PumpUntil([&] {
      for (const ErrorDesc& error : e.App().Errors()) {
        if (error.code == 1 && error.message == kLockedText) told = error.message;
      }
      return !told.empty();
    });
    if (!Expect(refused, "E is turned away with the lock text")) return false;
    Say("E is turned away: " + told);
    in_lobby_ = true;
    ShowKeyed(in);
    return true;
  }

  void ShowFrames() {
    for (const auto& [pair, figures] : media_.Figures()) {
      Say("frames " + Name(pair.first) + " to " + Name(pair.second) + ": " +
          std::to_string(figures.opened) + " opened of " + std::to_string(figures.asked));
    }
    for (size_t i = 0; i < members_.size(); ++i) {
      if (media_.Sealed(i) != 0) {
        Say(Name(i) + " sealed " + std::to_string(media_.Sealed(i)) + " frames");
      }
    }
  }

  const bool ratchet_;
  Checks& checks_;
  // Made once the host's routes exist, and destroyed after the host.
  std::unique_ptr<test::FakeIdentityProvider> provider_;
  std::unique_ptr<test::FakeDns> dns_;
  // The key server outlives the engines, whose telemetry may still post to
  // it.
  test::FakeKeyServer keys_;
  test::TestHost host_;
  const MeetingDesc desc_ = test::TestHost::Meeting("demo");
  HostMedia media_;
  std::vector<Participant*> members_;
  std::vector<bool> joined_;
  size_t lost_ = 0;     // frames that did not open while the generation changed
  size_t refused_ = 0;  // keys a host's crypto object refused
  size_t violations_ = 0;
  bool in_lobby_ = false;  // E was turned away and has not left yet
};

// ReadFile is the whole text of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// UseDemoPki hands the test PKI the root the module's build trusts, so the
// fake key server's chains reach it; false when the root cannot be read or
// the build's names do not fit the fake key server.
bool UseDemoPki() {
  const std::string dir = HALCYX_DEMO_PKI_DIR;
  const std::string address = test::FakeKeyServer::kDefaultAddress;
  const std::string domain = HALCYX_DEMO_KEYSERVER_DOMAIN;
  if (std::string(test::TestPki::kLeafHost) != HALCYX_DEMO_KEYSERVER_PKI_NAME ||
      address != std::string("https://") + test::TestPki::kLeafHost ||
      address.size() <= domain.size() + 1 ||
      address.compare(address.size() - domain.size() - 1, domain.size() + 1, "." + domain) != 0) {
    return false;
  }
  try {
    DemoRootKey() = ReadFile(dir + "/root.key");
    test::TestPki::UseRoot(ReadFile(dir + "/root.pem"), DemoRootKey());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace
}  // namespace demo
}  // namespace halcyx

int main() {
  using halcyx::demo::Checks;
  using halcyx::demo::MeetingShow;
  using halcyx::demo::Module;
  Checks checks;
  const auto start = std::chrono::steady_clock::now();
  if (!checks.Expect(halcyx::demo::UseDemoPki(), "the demo's key-server PKI fits its build")) {
    std::printf("check failed: %s\n", checks.Failed().front().c_str());
    return 1;
  }
  const size_t threads_before = halcyx::test::ThreadCount();
  Module module;
  if (!checks.Expect(module.Open(HALCYX_MODULE_PATH), "the host loads the module")) {
    std::printf("check failed: %s\n", checks.Failed().front().c_str());
    return 1;
  }
  std::printf("module: the host loads libhalcyx.so and resolves InitModule, TermModule and the "
              "media-crypto functions\n");
  // The host's side runs on a thread of its own, which ends before the
  // module file goes: what the library keeps per thread of the host is
  // released with that thread, so the file can be unloaded after it.
  std::thread host_side([&] {
    for (bool ratchet : {false, true}) {
      MeetingShow show(ratchet, checks, module);
      show.Run();
      show.Finish();
    }
  });
  host_side.join();
  checks.Expect(module.Live() == 0 && module.TermsOk(),
                "every module object ends with TermModule");
  // With every module object gone, nothing of the library may still run.
  const size_t threads_after = halcyx::test::ThreadCount();
  const size_t left_running = threads_after > threads_before ? threads_after - threads_before : 0;
  checks.Expect(left_running == 0, "no thread of the module outlives TermModule");
  if (left_running == 0) {
    std::printf("module: every module object ended with TermModule; no thread of the library "
                "runs\n");
  } else {
    std::printf("module: every module object ended with TermModule; %zu threads still run\n",
                left_running);
  }
  checks.Expect(module.Close(), "the host unloads the module");
  // The test host reports what it finds amiss (a notice it could not
  // deliver, a secret in a log line) as test failures.
  checks.Expect(!::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(),
                "the test host finds nothing amiss");
  std::printf("both meetings took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  if (checks.Failed().empty()) {
    std::printf("all checks passed\n");
    return 0;
  }
  for (const std::string& name : checks.Failed()) std::printf("check failed: %s\n", name.c_str());
  return 1;
}
