// The per-user context: one user's identity, the services made for that
// user and plain pointers to what the main object owns.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/user_services.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/enum_names.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "keys/device_key.h"

namespace halcyx {

class Manager;
class VexoAppAdapter;

// GlobalContext is what belongs to one signed-in user rather than to the
// library instance or one meeting. Every operation takes the context's
// mutex for its own duration only (the key-server settings have a mutex of
// their own, taken after it); handlers, the poster's cache clearing and
// telemetry's stop run without it, so they may call the context again. The
// main object's mutexes come before this one.
//
// Services leave the getters with shared ownership: a setter that replaces
// one never frees it under a caller that still holds it. The main object's
// own objects (adapter, Manager, log sink, clock) are plain pointers that
// Shutdown drops, so none outlives the object it points to.
class GlobalContext {
 public:
  // MapKey is the key of the main object's map of contexts: the text of
  // the user identifier.
  struct MapKey {
    std::string uid;
    bool operator==(const MapKey& other) const { return uid == other.uid; }
    bool operator!=(const MapKey& other) const { return !(*this == other); }
  };
  // MapKeyHash hash-combines the key's characters taken as signed bytes,
  // then combines that seed once more into a zero seed.
  struct MapKeyHash {
    size_t operator()(const MapKey& key) const;
  };

  GlobalContext();
  GlobalContext(const GlobalContext&) = delete;
  GlobalContext& operator=(const GlobalContext&) = delete;
  virtual ~GlobalContext();

  static MapKey GetMapKey(const UserID& uid) { return MapKey{uid}; }

  void setUID(const UserID& uid);
  UserID GetUID() const;
  void setHardwareID(const std::string& hardware_id);
  std::string GetHardwareID() const;

  void setHXDeviceID(const HXDeviceID& id);
  bool HasHXDeviceID() const;
  HXDeviceID GetHXDeviceIDAllowEmpty() const;
  // GetHXDeviceID returns the identifier; an empty one throws
  // ClientException code 1, reason 71.
  HXDeviceID GetHXDeviceID() const;

  // setDeviceKey stores `key` (an empty pointer clears it), then calls the
  // device-key-change handlers in registration order without the lock. An
  // empty handler throws std::bad_function_call; the key stays stored and
  // the later handlers are not called.
  void setDeviceKey(std::unique_ptr<DeviceKey>&& key);
  bool HasDeviceKey() const;
  std::optional<DeviceKey> GetDeviceKeyAllowNone() const;
  // GetDeviceKey returns a copy of the key. Without one it throws
  // ClientException, reason 0, code 2002 once the user's set-up has
  // finished and 2001 before.
  DeviceKey GetDeviceKey() const;

  void setInitUserPersistentAuth();
  void unsetInitUserPersistentAuth();
  bool IsInited() const;

  void SetManifestVersionObsolescence(quillo::ManifestVersionObsolescence value);
  quillo::ManifestVersionObsolescence GetManifestVersionObsolescence() const;
  // CheckMinManifestVersion throws ClientException code 13006 unless the
  // version is OKAY.
  void CheckMinManifestVersion() const;

  // The pointer getters throw InternalError code 1, reason 70,
  // "GlobalContext: <member> is a nullptr" when the member is unset.
  void setClock(IClock* clock);
  IClock* GetClock() const;
  void SetLog(ILogger* log);
  bool HasLog() const;
  ILogger* GetLog() const;
  // GetLogOrNull returns the log sink, or null when none is set (one read,
  // so no check-then-get gap).
  ILogger* GetLogOrNull() const;
  void setVa(VexoAppAdapter* va);
  VexoAppAdapter* GetVa() const;
  // setManager and setHXClient keep the Manager's development flag in step
  // with the key-server client, whichever of the two comes first.
  void setManager(Manager* manager);
  bool HasManager() const;
  Manager* GetManager() const;

  // SetKeyServerSettings replaces the user's key-server settings (made
  // with this build's values); GetKeyServerSettings returns a copy. Both
  // take only the settings' own mutex, which is innermost, so they may run
  // while the context's mutex is held: setHXClient asks the client's IsDev
  // under it, and IsDev reads the service domains here.
  void SetKeyServerSettings(const KeyServerSettings& settings);
  KeyServerSettings GetKeyServerSettings() const;

  // SetIdpSettings and GetIdpSettings are the same for the user's
  // identity-provider settings, under the same innermost mutex.
  void SetIdpSettings(const IdpSettings& settings);
  IdpSettings GetIdpSettings() const;

  void setInitAuthOptions(const InitUserPersistentAuthOptions& options);
  InitUserPersistentAuthOptions GetInitAuthOptions() const;
  // HasIdpInitOptions: the four identity-provider texts of the options are
  // all non-empty.
  bool HasIdpInitOptions() const;

  void setHXClient(std::unique_ptr<IHalcyxdClient>&& client);
  bool HasHXClient() const;
  std::shared_ptr<IHalcyxdClient> GetHXClient() const;
  void setServerKeys(std::unique_ptr<IServerKeys>&& keys);
  bool HasServerKeys() const;
  std::shared_ptr<IServerKeys> GetServerKeys() const;
  void setPerfInstrumenter(std::unique_ptr<PerformanceInstrumenter>&& instrumenter);
  std::shared_ptr<PerformanceInstrumenter> GetPerfInstrumenter() const;
  void setDeviceKeyPoster(std::unique_ptr<IDeviceKeyPoster>&& poster);
  bool HasDeviceKeyPoster() const;
  std::shared_ptr<IDeviceKeyPoster> GetDeviceKeyPoster() const;
  // setTelemetry stores the reporter and starts it, under the lock.
  void setTelemetry(const std::shared_ptr<Context>& ctx, std::unique_ptr<ITelemetry>&& telemetry);
  bool HasTelemetry() const;
  std::shared_ptr<ITelemetry> GetTelemetry() const;
  void setIdpManager(std::unique_ptr<IIdpManager>&& idp_manager);
  bool HasIdpManager() const;
  std::shared_ptr<IIdpManager> GetIdpManager() const;

  // Handlers are kept, in order, as long as the context.
  void RegisterDeviceKeyChangeHandler(const std::function<void()>& handler);
  void RegisterOnLogoutAndDeprovisionHandler(const std::function<void()>& handler);
  // OnLogoutAndDeprovision runs the logout handlers without the lock, then
  // has the device-key poster clear its cache.
  void OnLogoutAndDeprovision(const std::shared_ptr<Context>& ctx);

  // Shutdown stops the user's telemetry (a failure is logged at level 4
  // when a log sink is set, else dropped) and then drops what is bound to
  // the main object's host objects: the log sink, adapter and Manager
  // pointers and every service that logs through that sink (the key-server
  // client, the server keys, the device-key poster, the identity-provider
  // manager and the stopped telemetry, whose thread pool was made over the
  // Manager and the sink too). The next set-up of the user rebuilds them,
  // over the sink of the engine that runs then; the server keys are fetched
  // and verified again. Never throws.
  void Shutdown(const std::shared_ptr<Context>& ctx);

 private:
  // replace swaps `next` into `slot` under the lock and hands back what it
  // held, for the caller to release once the lock is gone.
  template <typename T>
  std::shared_ptr<T> replace(std::shared_ptr<T>& slot, std::unique_ptr<T>&& next);
  template <typename T>
  std::shared_ptr<T> required(const std::shared_ptr<T>& slot, const char* name) const;

  mutable std::mutex mutex_;
  UserID uid_;
  std::string hardware_id_;
  bool init_user_persistent_auth_ = false;
  std::unique_ptr<DeviceKey> device_key_;
  HXDeviceID hx_device_id_;
  quillo::ManifestVersionObsolescence manifest_version_obsolescence_ =
      quillo::ManifestVersionObsolescence::OKAY;
  IClock* clock_;
  ILogger* log_ = nullptr;
  VexoAppAdapter* va_ = nullptr;
  Manager* manager_ = nullptr;
  InitUserPersistentAuthOptions init_auth_options_;
  std::shared_ptr<IHalcyxdClient> halcyxd_client_;
  std::shared_ptr<IServerKeys> server_keys_;
  std::shared_ptr<PerformanceInstrumenter> instrumenter_;
  std::shared_ptr<IDeviceKeyPoster> devicekey_poster_;
  std::shared_ptr<ITelemetry> telemetry_;
  std::vector<std::function<void()>> device_key_change_handlers_;
  std::vector<std::function<void()>> logout_and_deprovision_handlers_;
  std::shared_ptr<IIdpManager> idp_manager_;

  mutable std::mutex settings_mutex_;
  KeyServerSettings settings_;  // guarded by settings_mutex_
  IdpSettings idp_settings_;    // guarded by settings_mutex_
};

// Contextified is the base of every per-user and per-meeting component: it
// keeps the user's context, which lives as long as the main object.
class Contextified {
 public:
  explicit Contextified(GlobalContext* gctx) : gctx_(gctx) {}
  virtual ~Contextified();

 protected:
  GlobalContext* gctx_;
};

}  // namespace halcyx
