/*
 * Holds one user's identity, keys, settings and services. Setters and getters lock mutex_ briefly
 * and copy in or out, while the two settings records have settings_mutex_ to themselves. Services
 * sit in shared pointers: a setter swaps the new one in and lets the old one go after the unlock,
 * and a getter returns a share or throws when the slot is empty. Handler lists are copied under
 * the lock and run after it, because std::mutex is not recursive and a handler may come back here.
 * Shutdown stops telemetry first, then empties the slots bound to the host.
 */
#include "core/global_context.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "core/manager.h"
#include "foundation/errors.h"

namespace halcyx {

namespace {

constexpr int32_t kReasonNullMember = 70;
constexpr int32_t kReasonEmptyHXDeviceID = 71;

// Folds one value into a running hash. The shifts mix in the seed itself, so the order of calls
// matters, and unsigned overflow simply wraps. With seed 0 both shifts vanish and the result is
// value + 0x9e3779b9.
uint64_t hashCombine(uint64_t seed, uint64_t value) {
  return seed ^ (value + 0x9e3779b9u + (seed << 6) + (seed >> 2));
}

[[noreturn]] void throwNullMember(const char* name) {
  throw InternalError(1, std::string("GlobalContext: ") + name + " is a nullptr",
                      kReasonNullMember);
}

// runHandlers calls each handler in order; an empty one throws
// std::bad_function_call and ends the run.
void runHandlers(const std::vector<std::function<void()>>& handlers) {
  for (const auto& handler : handlers) handler();
}

}  // namespace

size_t GlobalContext::MapKeyHash::operator()(const MapKey& key) const {
  uint64_t seed = 0;
  for (char c : key.uid) {
    // Sign-extended, as a signed byte widened to 64 bits.
    seed =
        hashCombine(seed, static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c))));
  }
  // For the key "a" (97) the loop leaves 0x9e377a1a and this step gives 0x13c6ef3d3 where size_t
  // has 64 bits. An empty key skips the loop and hashes to 0x9e3779b9.
  return static_cast<size_t>(hashCombine(0, seed));
}

// Of the pointers and services, only the clock and the instrumenter are filled from the start. The
// getters of the others throw until a setter has run, except GetLogOrNull.
GlobalContext::GlobalContext()
    : clock_(g_systemClock), instrumenter_(std::make_shared<PerformanceInstrumenter>()) {}

GlobalContext::~GlobalContext() = default;

Contextified::~Contextified() = default;

// Takes no lock itself: the caller must hold mutex_. A null `next` leaves the slot empty, which is
// how a setter removes a service. The returned share may be the last one, so the caller has to
// keep it until the mutex is released.
template <typename T>
std::shared_ptr<T> GlobalContext::replace(std::shared_ptr<T>& slot, std::unique_ptr<T>&& next) {
  std::shared_ptr<T> previous = std::move(slot);
  slot = std::move(next);
  return previous;
}

// The slot comes by reference so that it is first read under the lock here; by value it would be
// copied unguarded at the call. The copy in `out` adds an owner before the lock goes, so a setter
// running next cannot free the service.
template <typename T>
std::shared_ptr<T> GlobalContext::required(const std::shared_ptr<T>& slot, const char* name) const {
  std::shared_ptr<T> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out = slot;
  }
  if (!out) throwNullMember(name);
  return out;
}

void GlobalContext::setUID(const UserID& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  uid_ = uid;
}

UserID GlobalContext::GetUID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uid_;
}

void GlobalContext::setHardwareID(const std::string& hardware_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  hardware_id_ = hardware_id;
}

std::string GlobalContext::GetHardwareID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hardware_id_;
}

void GlobalContext::setHXDeviceID(const HXDeviceID& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  hx_device_id_ = id;
}

bool GlobalContext::HasHXDeviceID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !hx_device_id_.empty();
}

HXDeviceID GlobalContext::GetHXDeviceIDAllowEmpty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hx_device_id_;
}

HXDeviceID GlobalContext::GetHXDeviceID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hx_device_id_.empty()) {
    throw ClientException(
        1, "GetHXDeviceID: hx_device_id is empty. Is GetHXDeviceID called outside of P2 code?",
        kReasonEmptyHXDeviceID);
  }
  return hx_device_id_;
}

// The old key is moved out under the lock and destroyed after it. Handlers run from a copy of the
// list: one may read the new key or register another handler without deadlock, and a handler added
// that way first runs at the next change.
void GlobalContext::setDeviceKey(std::unique_ptr<DeviceKey>&& key) {
  std::vector<std::function<void()>> handlers;
  std::unique_ptr<DeviceKey> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(device_key_);
    device_key_ = std::move(key);
    handlers = device_key_change_handlers_;
  }
  // Before the handlers, so the old key is gone when they start, even if one of them throws.
  previous.reset();
  runHandlers(handlers);
}

bool GlobalContext::HasDeviceKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_key_ != nullptr;
}

std::optional<DeviceKey> GlobalContext::GetDeviceKeyAllowNone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device_key_) return std::nullopt;
  return *device_key_;
}

DeviceKey GlobalContext::GetDeviceKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device_key_) {
    throw ClientException(init_user_persistent_auth_ ? 2002 : 2001,
                          "GetDeviceKey: long term signing key pair not loaded, failed permanently",
                          error_reason::kNone);
  }
  return *device_key_;
}

void GlobalContext::setInitUserPersistentAuth() {
  std::lock_guard<std::mutex> lock(mutex_);
  init_user_persistent_auth_ = true;
}

void GlobalContext::unsetInitUserPersistentAuth() {
  std::lock_guard<std::mutex> lock(mutex_);
  init_user_persistent_auth_ = false;
}

bool GlobalContext::IsInited() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return init_user_persistent_auth_;
}

void GlobalContext::SetManifestVersionObsolescence(quillo::ManifestVersionObsolescence value) {
  std::lock_guard<std::mutex> lock(mutex_);
  manifest_version_obsolescence_ = value;
}

quillo::ManifestVersionObsolescence GlobalContext::GetManifestVersionObsolescence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return manifest_version_obsolescence_;
}

// The member starts as OKAY, so a context passes until it is told otherwise.
void GlobalContext::CheckMinManifestVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (manifest_version_obsolescence_ == quillo::ManifestVersionObsolescence::OKAY) return;
  throw ClientException(13006, "CheckMinManifestVersion: Version too old for account. Update Vexo.",
                        error_reason::kNone);
}

void GlobalContext::setClock(IClock* clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock;
}

// setClock accepts null, and a null clock comes to light here. The pointer is copied out first so
// that the throw happens without the lock.
IClock* GlobalContext::GetClock() const {
  IClock* out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out = clock_;
  }
  if (out == nullptr) throwNullMember("clock_");
  return out;
}

void GlobalContext::SetLog(ILogger* log) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = log;
}

bool GlobalContext::HasLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_ != nullptr;
}

ILogger* GlobalContext::GetLogOrNull() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

ILogger* GlobalContext::GetLog() const {
  ILogger* out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out = log_;
  }
  if (out == nullptr) throwNullMember("log_");
  return out;
}

void GlobalContext::setVa(VexoAppAdapter* va) {
  std::lock_guard<std::mutex> lock(mutex_);
  va_ = va;
}

VexoAppAdapter* GlobalContext::GetVa() const {
  VexoAppAdapter* out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out = va_;
  }
  if (out == nullptr) throwNullMember("va_");
  return out;
}

// While the client slot is empty there is no flag to copy, and setHXClient does it later. IsDev
// and SetIsDev run with mutex_ held, so neither may call a method here that locks it again.
void GlobalContext::setManager(Manager* manager) {
  std::lock_guard<std::mutex> lock(mutex_);
  manager_ = manager;
  if (manager_ != nullptr && halcyxd_client_) manager_->SetIsDev(halcyxd_client_->IsDev());
}

bool GlobalContext::HasManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return manager_ != nullptr;
}

Manager* GlobalContext::GetManager() const {
  Manager* out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out = manager_;
  }
  if (out == nullptr) throwNullMember("manager_");
  return out;
}

void GlobalContext::SetKeyServerSettings(const KeyServerSettings& settings) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  settings_ = settings;
}

KeyServerSettings GlobalContext::GetKeyServerSettings() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return settings_;
}

void GlobalContext::SetIdpSettings(const IdpSettings& settings) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  idp_settings_ = settings;
}

IdpSettings GlobalContext::GetIdpSettings() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return idp_settings_;
}

void GlobalContext::setInitAuthOptions(const InitUserPersistentAuthOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  init_auth_options_ = options;
}

InitUserPersistentAuthOptions GlobalContext::GetInitAuthOptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return init_auth_options_;
}

bool GlobalContext::HasIdpInitOptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& o = init_auth_options_;
  return !o.login_email.empty() && !o.idp_domain.empty() && !o.adn.empty() && !o.idp_extra.empty();
}

// `previous` lives outside the locked block, so an old client with no other owner is destroyed
// after the unlock. A null client clears the slot and leaves the Manager's flag as it was.
void GlobalContext::setHXClient(std::unique_ptr<IHalcyxdClient>&& client) {
  std::shared_ptr<IHalcyxdClient> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = replace(halcyxd_client_, std::move(client));
    if (manager_ != nullptr && halcyxd_client_) manager_->SetIsDev(halcyxd_client_->IsDev());
  }
}

bool GlobalContext::HasHXClient() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return halcyxd_client_ != nullptr;
}

std::shared_ptr<IHalcyxdClient> GlobalContext::GetHXClient() const {
  return required(halcyxd_client_, "halcyxd_client_");
}

void GlobalContext::setServerKeys(std::unique_ptr<IServerKeys>&& keys) {
  // Declared before the lock: locals die in reverse order, so the mutex is released first and the
  // old keys after it. Swapping the two lines would run their destructor under mutex_.
  // setPerfInstrumenter, setDeviceKeyPoster, setTelemetry and setIdpManager depend on the same
  // order.
  std::shared_ptr<IServerKeys> previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous = replace(server_keys_, std::move(keys));
}

bool GlobalContext::HasServerKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_keys_ != nullptr;
}

std::shared_ptr<IServerKeys> GlobalContext::GetServerKeys() const {
  return required(server_keys_, "server_keys_");
}

void GlobalContext::setPerfInstrumenter(std::unique_ptr<PerformanceInstrumenter>&& instrumenter) {
  std::shared_ptr<PerformanceInstrumenter> previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous = replace(instrumenter_, std::move(instrumenter));
}

std::shared_ptr<PerformanceInstrumenter> GlobalContext::GetPerfInstrumenter() const {
  return required(instrumenter_, "instrumenter_");
}

void GlobalContext::setDeviceKeyPoster(std::unique_ptr<IDeviceKeyPoster>&& poster) {
  std::shared_ptr<IDeviceKeyPoster> previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous = replace(devicekey_poster_, std::move(poster));
}

bool GlobalContext::HasDeviceKeyPoster() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devicekey_poster_ != nullptr;
}

std::shared_ptr<IDeviceKeyPoster> GlobalContext::GetDeviceKeyPoster() const {
  return required(devicekey_poster_, "devicekey_poster_");
}

void GlobalContext::setTelemetry(const std::shared_ptr<Context>& ctx,
                                 std::unique_ptr<ITelemetry>&& telemetry) {
  std::shared_ptr<ITelemetry> previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous = replace(telemetry_, std::move(telemetry));
  // Start runs with mutex_ held, so it must not call back into a method that locks it. If it
  // throws, the new reporter stays stored. A null reporter only empties the slot.
  if (telemetry_) telemetry_->Start(ctx);
}

bool GlobalContext::HasTelemetry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telemetry_ != nullptr;
}

std::shared_ptr<ITelemetry> GlobalContext::GetTelemetry() const {
  return required(telemetry_, "telemetry_");
}

void GlobalContext::setIdpManager(std::unique_ptr<IIdpManager>&& idp_manager) {
  std::shared_ptr<IIdpManager> previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous = replace(idp_manager_, std::move(idp_manager));
}

bool GlobalContext::HasIdpManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idp_manager_ != nullptr;
}

std::shared_ptr<IIdpManager> GlobalContext::GetIdpManager() const {
  return required(idp_manager_, "idp_manager_");
}

// Takes handlers as they come: the same one registered twice runs twice, and an empty one fails
// only when setDeviceKey reaches it.
void GlobalContext::RegisterDeviceKeyChangeHandler(const std::function<void()>& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_key_change_handlers_.push_back(handler);
}

void GlobalContext::RegisterOnLogoutAndDeprovisionHandler(const std::function<void()>& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  logout_and_deprovision_handlers_.push_back(handler);
}

void GlobalContext::OnLogoutAndDeprovision(const std::shared_ptr<Context>& ctx) {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers = logout_and_deprovision_handlers_;
  }
  // A handler that throws ends the call here, and the poster's cache is then not cleared.
  runHandlers(handlers);
  std::shared_ptr<IDeviceKeyPoster> poster;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read after the handlers, so a poster they replaced or removed is not the one used. The
    // shared copy keeps it alive during ClearCache, which runs without the lock.
    poster = devicekey_poster_;
  }
  if (poster) poster->ClearCache(ctx);
}

// Works in two locked steps with Stop between them: telemetry stops before this method clears the
// log sink and Manager pointers. A repeated call with nothing set in between finds the slots empty
// and changes nothing. Identity, device key, settings, clock, instrumenter and handlers stay.
void GlobalContext::Shutdown(const std::shared_ptr<Context>& ctx) {
  std::shared_ptr<ITelemetry> telemetry;
  ILogger* log;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    telemetry = telemetry_;
    log = log_;
  }
  if (telemetry) {
    try {
      telemetry->Stop(ctx);
    } catch (...) {
      if (log != nullptr) {
        ErrorDesc error = ExceptionToErrorDesc("Shutdown", std::current_exception());
        try {
          log->Log(ctx, "unable to shutdown Telemetry: " + error.printf(), LogLevel::kError);
        } catch (...) {
          // A failing sink must not keep the rest of the shutdown from running.
        }
      }
    }
  }

  // Released after the lock: a destructor may call the context again.
  std::shared_ptr<IHalcyxdClient> client;
  std::shared_ptr<IDeviceKeyPoster> poster;
  std::shared_ptr<IIdpManager> idp_manager;
  std::shared_ptr<IServerKeys> server_keys;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = nullptr;
    va_ = nullptr;
    manager_ = nullptr;
    client = std::move(halcyxd_client_);
    poster = std::move(devicekey_poster_);
    idp_manager = std::move(idp_manager_);
    server_keys = std::move(server_keys_);
    telemetry = std::move(telemetry_);
  }
}

}  // namespace halcyx
