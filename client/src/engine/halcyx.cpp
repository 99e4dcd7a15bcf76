/*
 * Runs the engine behind a host application: start-up and shut-down, per-user set-up, the map of
 * joined meetings and the calls passed on to them. Init builds the shared objects,
 * InitUserPersistentAuth fills a user's GlobalContext and finishes on the worker pool, and
 * JoinMeeting adds a Meeting tied to that context. Control calls find the meeting under
 * meetings_mutex_, while frame calls read a published copy of the map inside a read section and
 * take no lock. Tasks pushed to the Manager, such as error reports and guest retries, wait for
 * Heartbeat or for the Manager's last flush in Uninit.
 */
#include "engine/halcyx.h"

#include <exception>
#include <utility>

#include "core/host_error_reporter.h"
#include "core/notification_tasks.h"
#include "core/task.h"
#include "core/vexo_app_logger.h"
#include "foundation/call_wrappers.h"
#include "foundation/clock.h"
#include "foundation/read_sections.h"
#include "foundation/url.h"
#include "foundation/version_byte.h"
#include "identity/device_key_poster.h"
#include "identity/idp_manager.h"
#include "keyserver/rest_halcyxd_client.h"
#include "keyserver/server_keys.h"
#include "keyserver/telemetry.h"
#include "protocol/signed_material/storage_names.h"

#ifndef HALCYX_GIT_HASH
// Used when the build defines no hash, so the start-up line then shows forty zeros.
#define HALCYX_GIT_HASH "0000000000000000000000000000000000000000"
#endif

namespace halcyx {

namespace {

constexpr auto kMainApp = Context::SourceApplication::kMeeting;

// Returned, not thrown, so a call before Init gives the caller an error without passing through
// reportErr.
ErrorDesc notInited() {
  ErrorDesc error;
  error.code = 1;
  error.message = "not inited";
  return error;
}

// Code 1002 is the one reportErr ignores, so a new error that the host must hear about needs
// another code.
ClientException meetingNotFound(const MeetingDesc& desc) {
  return ClientException(1002, "getMeetingLocked: meeting not found " + desc.printf(), 0);
}

// Works only inside a catch block, because std::current_exception() is null elsewhere. It lets a
// catch (...) handler keep what the exception said.
ErrorDesc currentError(const std::string& operation) {
  return ExceptionToErrorDesc(operation, std::current_exception());
}

// The options of the automatic guest retry: anonymous, ephemeral, marked
// as the retry, everything else at its default.
InitUserPersistentAuthOptions guestRetryOptions() {
  InitUserPersistentAuthOptions options;
  // Being ephemeral also ends the chain: setUpOnWorker queues a retry only for options that are
  // not ephemeral, so a failed retry cannot queue another.
  options.is_ephemeral = true;
  options.is_anonymous = true;
  // Two places read this mark: setUpOnWorker queues the retry's success for telemetry, and
  // LeaveMeeting keeps the cached device record.
  options.is_guest_retry = true;
  return options;
}

// Decides by the server code alone, not the HTTP status. Code 10 allows a guest retry, while 11
// ends the attempt with a failure outcome.
bool retriesAsGuest(int32_t server_code) {
  return server_code == 8 || server_code == 9 || server_code == 10 || server_code == 15;
}

}  // namespace

const std::string& Halcyx::StartupLine() {
  // Built once, on first use, so the returned reference stays valid between calls.
  static const std::string line =
      std::string("Halcyx::Init: git hash: ") + HALCYX_GIT_HASH + " (Release/NDEBUG/NO_LOG/HX/!HMK)";
  return line;
}

// The any-thread context is made once and shared by every Encrypt and Decrypt call, which saves
// building one per frame. The wrapped logger stays null until Init sets it.
Halcyx::Halcyx()
    : LabelingLogger(nullptr, "Halcyx"),
      any_thread_ctx_(Context::NewAnyThreadContext(Context::SourceApplication::kDefault)) {}

Halcyx::~Halcyx() {
  // The host ends the engine with DestroyHalcyx, which shuts it down first;
  // an engine deleted while running is shut down here, so that neither the
  // worker pool nor a meeting's threads outlive it.
  Uninit();
  // Only an Uninit that failed half-way leaves a published copy.
  delete frame_meetings_.exchange(nullptr);
}

// Works only while no logger is held, which means before Init or again after Uninit has released
// the old one. A logger set here is kept by Init, which otherwise makes its own.
void Halcyx::setLogger(std::unique_ptr<ILogger>&& logger) {
  if (logger_) throw ClientException(1, "setLogger: too late to set logger", 0);
  logger_ = std::move(logger);
}

// The acquire load pairs with the release store at the end of Init: a thread that reads true also
// sees the objects built before it.
bool Halcyx::isInited() const { return inited_.load(std::memory_order_acquire); }

bool Halcyx::IsInited() {
  try {
    return isInited();
  } catch (...) {
    return false;
  }
}

// Releases the start-up objects, users before what they use. The flag tells whether this Init made
// the logger: one given through setLogger survives a failed start-up and serves the next try.
void Halcyx::tearDown(bool logger_made_here) {
  SetWrappedLogger(nullptr);
  // The worker stops before the objects below go, since a queued set-up uses the cache, the
  // adapter and the manager.
  if (worker_pool_) {
    worker_pool_->Stop();
    worker_pool_.reset();
  }
  {
    // The exclusive lock waits for answers still being delivered, so none is inside the entry when
    // curly_, which handed it out, is destroyed.
    std::unique_lock<std::shared_mutex> lock(web_service_mutex_);
    web_service_response_ = nullptr;
  }
  curly_.reset();
  device_secret_cache_.reset();
  if (logger_made_here) logger_.reset();
  // The adapter was built with a pointer to the manager, so it goes first.
  va_.reset();
  manager_.reset();
  config_str_.clear();
}

// Returns false for a null secret store, for an engine already running and for any exception on
// the way. After a failure during the build the host may call Init again.
bool Halcyx::Init(IVexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) {
  try {
    const auto ctx = Context::NewMainThreadContext(kMainApp);
    if (secret_store == nullptr) return false;
    // Held for the whole start-up, so two Init calls at once cannot both pass the test below.
    // Since the flag is also written under this mutex, a relaxed load is enough here.
    std::lock_guard<std::mutex> lock(inited_mutex_);
    // A second Init would replace the objects that meetings and contexts
    // still use; the host calls Init once per Uninit.
    if (inited_.load(std::memory_order_relaxed)) return false;
    bool logger_made_here = false;
    try {
      // What a previous start-up left (the adapter, the task manager and
      // the cache stay after Uninit) goes first, dependants before what
      // they point to.
      tearDown(false);
      manager_ = std::make_unique<Manager>(app, secret_store);
      va_ = std::make_unique<VexoAppAdapter>(app, memory_store, manager_.get());
      if (!logger_) {
        logger_ = std::make_unique<VexoAppLogger>(manager_.get());
        logger_made_here = true;
      }
      // The pool is given the logger and the manager, so both must exist by now.
      worker_pool_ = std::make_unique<WorkerThread>(
          logger_.get(), hostErrorReporter(manager_.get()), Context::SourceApplication::kDefault, 1);
      worker_pool_->Start("halcyx_worker");
      config_str_ = app->GetConfigStr(VexoAppConfigStrTyp_Default);
      curly_ = std::make_unique<Curly>(logger_.get(), g_systemClock);
      auto entry = curly_->Init(app);
      {
        // WebServiceResponse reads the entry under the shared side of this lock, so an answer
        // finds either no entry or a complete one.
        std::unique_lock<std::shared_mutex> web_lock(web_service_mutex_);
        web_service_response_ = std::move(entry);
      }
      SetWrappedLogger(logger_.get());
      postLogTask(manager_.get(), ctx, StartupLine(), LogLevel(2));
      device_secret_cache_ = std::make_unique<MemoryStoreDeviceSecretStorageCache>(va_.get());
      // Comes last: from here on other threads may pass the isInited test and use everything built
      // above.
      inited_.store(true, std::memory_order_release);
      return true;
    } catch (...) {
      // Nothing of a failed start-up stays: no pool runs, no entry answers.
      try {
        tearDown(logger_made_here);
      } catch (...) {
      }
      return false;
    }
  } catch (...) {
    return false;
  }
}

// Shuts down in order: meetings leave, the adapter closes, the worker stops, the user contexts
// close, and the Manager goes last so that tasks queued by earlier steps are still delivered. The
// engine counts as inited until the end, and a second call returns at the first test.
void Halcyx::Uninit() {
  try {
    if (!isInited()) return;
    const auto ctx = Context::NewMainThreadContext(kMainApp);
    // Every step runs whatever an earlier one did; a failure is reported
    // and the Manager's last flush still hands it over.
    const auto step = [&](const std::function<void()>& body) {
      try {
        body();
      } catch (...) {
        reportErr(ctx, currentError("Uninit"));
      }
    };

    // The map is emptied under the lock but the meetings leave outside it. The mutex is not
    // recursive, so a Leave that came back to GetMeeting while it was held would deadlock.
    std::unordered_map<std::string, std::shared_ptr<Meeting>> meetings;
    {
      std::lock_guard<std::mutex> lock(meetings_mutex_);
      meetings.swap(meetings_);
      // Also waits for frames that still read the old copy, so no frame is running in a meeting
      // when Leave is called below.
      publishFrameMeetings(nullptr);
    }
    for (auto& entry : meetings) {
      try {
        entry.second->Leave(ctx);
      } catch (const std::exception&) {
        // One meeting's failure does not keep the others from leaving.
      } catch (...) {
        reportErr(ctx, currentError("Uninit"));
      }
    }
    // Drops the map's references while the adapter and the manager are still up. A meeting that
    // someone else still holds lives on until that reference goes.
    step([&] { meetings.clear(); });
    step([&] { va_->Shutdown(ctx); });
    // The worker must be idle before the contexts shut down, because queued set-ups hold plain
    // pointers to them.
    step([&] {
      if (!worker_pool_) return;
      worker_pool_->Stop();
      worker_pool_.reset();
    });
    for (auto& entry : gctxs_) {
      step([&] { entry.second->Shutdown(ctx); });
    }
    step([&] { manager_->Shutdown(ctx); });
    step([&] {
      {
        std::unique_lock<std::shared_mutex> lock(web_service_mutex_);
        web_service_response_ = nullptr;
      }
      curly_.reset();
    });
    // Init tests the flag under the same mutex, so it either finds the engine running or starts
    // after the logger has been released.
    std::lock_guard<std::mutex> lock(inited_mutex_);
    SetWrappedLogger(nullptr);
    // This also releases a logger given through setLogger, so the host must set it again before
    // the next Init if it wants to keep it.
    logger_.reset();
    inited_.store(false, std::memory_order_release);
  } catch (...) {
  }
}

// Gives queued work its turn on the host's thread: the adapter first, then the Manager's queue. If
// Pump throws, the queue is not run in this beat, and the error report waits in it for a later
// one.
void Halcyx::Heartbeat() {
  try {
    if (!isInited()) return;
    const auto ctx = Context::NewMainThreadContext(kMainApp);
    try {
      heartbeat_logger_.Heartbeat([](const std::string&) {});
      va_->Pump(ctx);
      manager_->ExecuteQueue(ctx);
    } catch (...) {
      reportErr(ctx, currentError("Heartbeat"));
    }
  } catch (...) {
  }
}

void Halcyx::WebServiceResponse(const std::string& answer) {
  try {
    // Held during the callback, so Init and Uninit cannot clear the entry while it runs. For the
    // same reason the callback must not lead back into either of them. An answer that finds no
    // entry is dropped.
    std::shared_lock<std::shared_mutex> lock(web_service_mutex_);
    if (web_service_response_) web_service_response_(answer);
  } catch (...) {
  }
}

void Halcyx::IncomingIPCMessage(const std::string& /*message*/) {}

void Halcyx::OnUserCompletedInputAuthInfo(const VxObProxyServer& /*server*/, bool /*completed*/) {}

// Queues the error for the host and then logs it. It is called from catch blocks, so it lets no
// exception out, and if the task cannot be queued the log line is skipped too.
void Halcyx::reportErr(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
  try {
    // Meeting not found: a notice that arrives after its meeting was left is not reported to the
    // host.
    if (error.code == 1002) return;
    if (Manager* manager = manager_.get()) {
      try {
        manager->PushTask(ctx, std::make_unique<OnHalcyxErrorTask>(error));
      } catch (...) {
        return;
      }
    }
    Log(ctx, nullptr, "reportErr", 204, error.printf(), LogLevel(0));
  } catch (...) {
  }
}

// The callback holds a plain pointer to the engine and must not be kept longer than the engine
// lives.
ReportErrorCallback Halcyx::reporter() {
  return [this](const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
    reportErr(ctx, error);
  };
}

bool Halcyx::runWithReportErr(const std::shared_ptr<Context>& ctx, const std::string& name,
                              const std::function<void()>& body) {
  return runWithReportCallbackErr(ctx, name, body, reporter());
}

// Wrapper for host calls that have no error result: before Init they do nothing, and a failure
// goes to reportErr. The bodies capture the caller's arguments by reference, so they must not be
// stored and run later.
void Halcyx::runMainThreadOperation(
    const std::string& name, const std::function<void(const std::shared_ptr<Context>&)>& body) {
  try {
    if (!isInited()) return;
    const auto ctx = Context::NewMainThreadContext(kMainApp);
    runWithReportErr(ctx, name, [&] { body(ctx); });
  } catch (...) {
  }
}

// Counterpart for calls that return a value: the failure goes back to the caller and is not sent
// to reportErr. The caller names T, since it cannot be deduced from the arguments.
template <typename T, typename Fn>
ErrorOrResult<T, ErrorDesc> Halcyx::runResultOperation(const std::string& name, Fn&& body) {
  try {
    if (!isInited()) return notInited();
    const auto ctx = Context::NewMainThreadContext(kMainApp);
    return ErrorOrResult<T, ErrorDesc>(body(ctx));
  } catch (...) {
    return currentError(name);
  }
}

// The pointer is used after the lock is released. That holds because each context sits behind its
// own unique_ptr, which a growing map does not move, and no method here erases an entry.
GlobalContext* Halcyx::getUserGCtx(const UserID& uid) const {
  std::lock_guard<std::mutex> lock(gctxs_mutex_);
  const auto found = gctxs_.find(GlobalContext::GetMapKey(uid));
  if (found == gctxs_.end()) {
    throw UnknownUserError(uid + " gctxs_.size()=" + std::to_string(gctxs_.size()));
  }
  return found->second.get();
}

// Creates the context on first use, so a clock, a client or settings can be given before the
// user's set-up. The callback runs under gctxs_mutex_ and must not call this method or
// getUserGCtx, which would deadlock. If it throws, the context stays with what was set so far.
GlobalContext* Halcyx::mutateUserGCtx(const UserID& uid,
                                      const std::function<void(GlobalContext*)>& fn) {
  std::lock_guard<std::mutex> lock(gctxs_mutex_);
  auto& slot = gctxs_[GlobalContext::GetMapKey(uid)];
  if (!slot) slot = std::make_unique<GlobalContext>();
  fn(slot.get());
  return slot.get();
}

// --- the per-user set-up -----------------------------------------------------

void Halcyx::InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                    const std::string& access_token, const std::string& address,
                                    const InitUserPersistentAuthOptions& options) {
  // Prepares the user's context on the calling thread and leaves the device key to the worker. A
  // repeated call for the same user refreshes the token and address and keeps the parts already
  // there.
  try {
    if (!isInited()) return;
    const auto ctx = Context::NewMainThreadContext(kMainApp);
    UserID user = uid;
    InitUserPersistentAuthOptions adjusted = options;
    // Only an anonymous call gets a substitute id, and only when it brings none.
    if (adjusted.is_anonymous && user.empty()) user = anonymousUID();
    // Ephemeral counts only together with anonymous: a request with ephemeral set and anonymous
    // unset goes on with both unset, which also leaves it open to a guest retry.
    if (!adjusted.is_anonymous) adjusted.is_ephemeral = false;
    runWithReportErr(ctx, "InitUserPersistentAuth", [&] {
      mutateUserGCtx(user, [&](GlobalContext* gctx) {
        {
          // Taken while gctxs_mutex_ is held, so that is the lock order: code holding
          // inited_mutex_ must not go on to take gctxs_mutex_.
          std::lock_guard<std::mutex> lock(inited_mutex_);
          if (!va_) throw ClientException(1, "operator(): Init must be called first.", 0);
          gctx->setVa(va_.get());
          gctx->setManager(manager_.get());
        }
        gctx->setUID(user);
        gctx->setHardwareID(hardware_id);
        if (!gctx->HasLog()) gctx->SetLog(logger_.get());
        // An existing client is updated in place, so one installed through setHalcyxdClient stays
        // and its other holders get the new token and address.
        if (gctx->HasHXClient()) {
          const std::shared_ptr<IHalcyxdClient> client = gctx->GetHXClient();
          client->UpdateAccessToken(access_token);
          client->UpdateAddress(address);
        } else {
          gctx->setHXClient(
              std::make_unique<RESTHalcyxdClient>(gctx, address, access_token, curly_.get()));
        }
        if (!gctx->HasDeviceKeyPoster()) {
          gctx->setDeviceKeyPoster(
              std::make_unique<LegacyDeviceKeyPoster>(gctx, *device_secret_cache_));
        }
        if (!gctx->HasTelemetry()) gctx->setTelemetry(ctx, std::make_unique<Telemetry>(gctx));
        if (!gctx->HasServerKeys()) gctx->setServerKeys(std::make_unique<ServerKeys>(gctx));
        // Unlike the guarded parts above, the instrumenter is replaced on each call.
        gctx->setPerfInstrumenter(std::make_unique<PerformanceInstrumenter>());
        // Everything is captured by value because the task can run after this call has returned.
        // The plain pointers hold because contexts stay in the map and the pool is stopped before
        // the engine is gone.
        worker_pool_->PushTask(ctx, [=](const std::shared_ptr<Context>& wctx) {
          setUpOnWorker(wctx, gctx, user, hardware_id, access_token, address, adjusted);
        });
      });
    });
  } catch (...) {
  }
}

void Halcyx::setUpOnWorker(const std::shared_ptr<Context>& wctx, GlobalContext* gctx,
                           const UserID& uid, const std::string& hardware_id,
                           const std::string& access_token, const std::string& address,
                           const InitUserPersistentAuthOptions& options) {
  // Lets one set-up run at a time, whichever user it is for.
  std::lock_guard<std::mutex> lock(setup_mutex_);
  std::string text = "error code: ";
  bool ok = false;
  bool retry_as_guest = false;
  try {
    gctx->GetDeviceKeyPoster()->EnsureDeviceKey(wctx, options);
    ok = true;
  } catch (const HTTPResponseException& e) {
    const auto info = e.http_info();
    // With status 401 and server code 8 the text becomes "error code: 1009(401,8)".
    text += "1009(" + std::to_string(info->http_status) + "," +
            std::to_string(info->server_code) + ")";
    retry_as_guest = retriesAsGuest(info->server_code);
    // Status 400 and above drops the cached record, while a lower status leaves it in place. The
    // guest retry is decided separately, by the server code.
    if (info->http_status >= 400) {
      try {
        gctx->GetDeviceKeyPoster()->ClearCache(wctx);
      } catch (const std::exception&) {
        // The outcome still goes out; a record left behind is only a cache.
      }
    }
  } catch (const InternalError& e) {
    // The inner code is kept, so code 5 gives "error code: 1010(5)". Exceptions of other kinds
    // give a bare 1011.
    text += "1010(" + std::to_string(e.code()) + ")";
  } catch (const std::exception&) {
    text += "1011";
  }

  // Every attempt that queues no retry ends in exactly one outcome, also
  // when the steps after the device key fail.
  try {
    // Stored after a failure too, because LeaveMeeting reads these options to decide whether to
    // clear the cached record.
    gctx->setInitAuthOptions(options);
    if (ok) {
      // A manager from an earlier set-up is kept, along with the proxy address it was built with.
      if (!gctx->HasIdpManager()) {
        const std::string proxy = getProxyAddress(wctx, address);
        if (proxy.empty()) {
          // Identity providers are reached only through the privacy proxy;
          // without its address none is reached at all.
          Log(wctx, nullptr, "setUpOnWorker", __LINE__,
              "no identity-provider manager: the key-server address gives no proxy address",
              LogLevel(0));
        } else {
          gctx->setIdpManager(std::make_unique<IdpManager>(gctx, *curly_, proxy));
        }
      }
      if (options.is_guest_retry) gctx->GetTelemetry()->QueueGuestRetrySuccess(wctx, uid);
    } else if (retry_as_guest && !options.is_ephemeral && !gctx->HasIdpInitOptions()) {
      // Reached only by a regular attempt without identity-provider options. The retry goes
      // through the Manager's queue, so it does not start on this worker, and it keeps the uid, so
      // a named user's guest attempt uses the same context.
      manager_->PushTask(wctx, std::make_unique<RetryInitUserPersistentAuthAsGuestTask>(
                                   this, uid, hardware_id, access_token, address,
                                   guestRetryOptions()));
      Log(wctx, nullptr, "setUpOnWorker", __LINE__,
          "set-up queued again as a guest after " + text, LogLevel(0));
      // Leaves without an outcome: the host hears only how the retry ended.
      return;
    }
  } catch (const InternalError& e) {
    // Turns an obtained key into a failure as well: the text is started again, so the outcome
    // names this later error and not the first one.
    ok = false;
    text = "error code: 1010(" + std::to_string(e.code()) + ")";
  } catch (const std::exception&) {
    ok = false;
    text = "error code: 1011";
  }
  try {
    // Set after success and failure alike, and before the host is told.
    gctx->setInitUserPersistentAuth();
    gctx->GetVa()->OnInitUserPersistentAuthEx(wctx, uid, hardware_id, access_token, address, ok,
                                              ok ? std::string() : text);
  } catch (const std::exception&) {
    // The adapter has been shut down: there is no host left to tell.
  }
}

// Puts "proxy." in front of the host and changes nothing else in the address, so host "a.b"
// becomes "proxy.a.b". An address that cannot be parsed or changed gives an empty string, which
// the caller takes as having no proxy.
std::string Halcyx::getProxyAddress(const std::shared_ptr<Context>& /*ctx*/,
                                    const std::string& address) {
  try {
    URL url(address);
    const std::string host = url.GetHost();
    throwOnURLError(url.SetHost("proxy." + host));
    return url.ToString();
  } catch (const std::exception&) {
    return std::string();
  }
}

// False can mean that there is no key, but also that the engine or the user is not set up yet or
// that the lookup failed. The hardware id is not used.
bool Halcyx::GetHasDeviceKeyInSecretStore(const UserID& uid, const std::string& /*hardware_id*/) {
  try {
    if (!isInited()) return false;
    GlobalContext* gctx = getUserGCtx(uid);
    if (!gctx->IsInited()) return false;
    return gctx->HasDeviceKey();
  } catch (...) {
    return false;
  }
}

void Halcyx::Logout(const UserID& uid, const std::string& hardware_id) {
  runMainThreadOperation("Logout", [&](const std::shared_ptr<Context>& ctx) {
    // A regular sign-out also forgets the user's anonymous and ephemeral
    // records on this hardware.
    removeEveryFlagVariant(*device_secret_cache_, ctx, uid, hardware_id);
  });
}

ErrorOrResult<std::nullptr_t, ErrorDesc> Halcyx::ShareIDPAttestation(
    const MeetingDesc& desc, bool show_name, bool show_email, const std::string& idp_access_token,
    const std::string& idp_id_token) {
  if (!isInited()) return notInited();
  return handleIDPAttestationSharing(desc, true, show_name, show_email, idp_access_token,
                                     idp_id_token);
}

// Passes empty tokens, which is allowed because the handler checks and stores them only when
// sharing.
ErrorOrResult<std::nullptr_t, ErrorDesc> Halcyx::UnshareIDPAttestation(const MeetingDesc& desc) {
  if (!isInited()) return notInited();
  return handleIDPAttestationSharing(desc, false, false, false, std::string(), std::string());
}

// Shared path of both calls above. Failures, including an unknown meeting, come back as the result
// and are not sent to reportErr.
ErrorOrResult<std::nullptr_t, ErrorDesc> Halcyx::handleIDPAttestationSharing(
    const MeetingDesc& desc, bool share, bool show_name, bool show_email,
    const std::string& idp_access_token, const std::string& idp_id_token) {
  try {
    if (!isInited()) return notInited();
    const auto ctx = Context::NewMainThreadContext(kMainApp);
    // Only the access token is required; an empty ID token is passed on as it is.
    if (share && idp_access_token.empty()) {
      throw ClientException(30001, "handleIDPAttestationSharing: idp_access_token cannot be empty",
                            0);
    }
    const std::shared_ptr<Meeting> meeting = GetMeeting(desc);
    GlobalContext* gctx = meeting->GetGCtx();
    if (!gctx->HasIdpInitOptions()) {
      throw ClientException(30001, "handleIDPAttestationSharing: IDP init auth options are not set",
                            0);
    }
    // The tokens are stored before the meeting's settings change, so they are in place once
    // sharing is switched on.
    if (share) {
      const std::shared_ptr<IIdpManager> idp = gctx->GetIdpManager();
      idp->SetIdpAccessToken(idp_access_token);
      idp->SetIdpIDToken(idp_id_token);
    }
    // Here show_email comes before show_name, unlike in this method's own parameters. Both are
    // bool, so the compiler would not notice a swap.
    meeting->SetIdentityAttestationSettings(ctx, share, show_email, show_name);
    return ErrorOrResult<std::nullptr_t, ErrorDesc>(nullptr);
  } catch (...) {
    return currentError("handleIDPAttestationSharing");
  }
}

// Replaces any client the user has. One installed before InitUserPersistentAuth is kept there and
// given only the new token and address.
void Halcyx::setHalcyxdClient(const UserID& uid, std::unique_ptr<IHalcyxdClient>&& client) {
  mutateUserGCtx(uid, [&](GlobalContext* gctx) {
    if (!gctx->HasLog()) gctx->SetLog(logger_.get());
    gctx->setHXClient(std::move(client));
  });
}

void Halcyx::SetClock(const UserID& uid, IClock* clock) {
  mutateUserGCtx(uid, [&](GlobalContext* gctx) { gctx->setClock(clock); });
}

void Halcyx::SetKeyServerSettings(const UserID& uid, const KeyServerSettings& settings) {
  mutateUserGCtx(uid, [&](GlobalContext* gctx) { gctx->SetKeyServerSettings(settings); });
}

// --- the meeting map ---------------------------------------------------------

Meeting* Halcyx::FrameMeetings::Find(const std::string& mid) const {
  // Needs no lock, since a published copy is never changed. The plain pointer it returns is good
  // only while the caller's read section is open.
  for (const auto& entry : entries) {
    if (entry.first == mid) return entry.second.get();
  }
  return nullptr;
}

// Needs meetings_mutex_ held. It copies the map, leaving out the entry named by skip if one is
// given: with meetings "a" and "b" and skip naming "a", the copy holds only "b". popMeeting uses
// this to build the next state before it erases anything.
std::unique_ptr<const Halcyx::FrameMeetings> Halcyx::frameMeetingsOf(
    const std::string* skip) const {
  auto copy = std::make_unique<FrameMeetings>();
  copy->entries.reserve(meetings_.size());
  for (const auto& entry : meetings_) {
    if (skip == nullptr || entry.first != *skip) copy->entries.emplace_back(entry);
  }
  // An empty map is published as null, which runFrame treats as meeting not found.
  if (copy->entries.empty()) return nullptr;
  return copy;
}

// Swaps in the next copy, waits until no frame can still read the old one, and then frees it.
// Callers hold meetings_mutex_ during the wait, so code inside a read section must not wait for
// that mutex or call this method, or neither side would go on.
void Halcyx::publishFrameMeetings(std::unique_ptr<const FrameMeetings> next) noexcept {
  std::unique_ptr<const FrameMeetings> old(
      frame_meetings_.exchange(next.release(), std::memory_order_seq_cst));
  // The old copy holds its meetings: a frame inside one keeps it alive
  // until the wait ends.
  if (old) ReadSections::Get().Synchronize();
}

// The caller must hold meetings_mutex_; GetMeeting is the form that takes it.
std::shared_ptr<Meeting> Halcyx::getMeetingLocked(const MeetingDesc& desc) const {
  const auto found = meetings_.find(desc.mid);
  if (found == meetings_.end()) throw meetingNotFound(desc);
  return found->second;
}

// The map is keyed by mid, so a lookup by number and type has to ask each meeting in turn. If two
// match, the one returned depends on the map's order.
std::shared_ptr<Meeting> Halcyx::getMeetingLocked(const std::string& id,
                                                  const MeetingType& type) const {
  for (const auto& entry : meetings_) {
    const MeetingDesc desc = entry.second->GetMeetingDesc();
    if (desc.meeting_number == id && desc.type == type) return entry.second;
  }
  throw ClientException(
      1002, "getMeetingLocked: meeting not found: id: " + id + " typ: " + meetingTypToStr(type), 0);
}

// The shared pointer keeps the meeting alive after the lock is released, even if another thread
// removes it from the map meanwhile.
std::shared_ptr<Meeting> Halcyx::GetMeeting(const MeetingDesc& desc) {
  std::lock_guard<std::mutex> lock(meetings_mutex_);
  return getMeetingLocked(desc);
}

std::shared_ptr<Meeting> Halcyx::GetMeeting(const std::string& id, const MeetingType& type) {
  std::lock_guard<std::mutex> lock(meetings_mutex_);
  return getMeetingLocked(id, type);
}

std::vector<ParticipantInfoUser> Halcyx::GetKeyedParticipants(const std::string& id,
                                                              const MeetingType& type) {
  // The map mutex is released before the meeting's own list is asked.
  return GetMeeting(id, type)->GetKeyedParticipants();
}

// Takes the meeting out of both the map and the published copy. Once it returns, no frame is
// running in that meeting, so the caller can let it leave.
std::shared_ptr<Meeting> Halcyx::popMeeting(const MeetingDesc& desc) {
  std::lock_guard<std::mutex> lock(meetings_mutex_);
  const auto found = meetings_.find(desc.mid);
  if (found == meetings_.end()) {
    throw ClientException(1002, "popMeeting: meeting not found " + desc.printf(), 0);
  }
  // The copy is made first: a failure leaves the meeting joined.
  std::unique_ptr<const FrameMeetings> next = frameMeetingsOf(&desc.mid);
  // Moved out before the erase, which would otherwise drop the map's reference.
  std::shared_ptr<Meeting> meeting = std::move(found->second);
  meetings_.erase(found);
  publishFrameMeetings(std::move(next));
  return meeting;
}

// --- meeting operations ------------------------------------------------------

void Halcyx::JoinMeeting(const UserID& uid, const std::string& /*text*/, const MeetingDesc& desc,
                         const MeetingParticipant& participant) {
  runMainThreadOperation("JoinMeeting", [&](const std::shared_ptr<Context>& ctx) {
    // Throws for a user who has no context yet, so a join before that user's set-up is reported
    // and adds no meeting.
    GlobalContext* gctx = getUserGCtx(uid);
    std::shared_ptr<Meeting> meeting;
    {
      std::lock_guard<std::mutex> lock(meetings_mutex_);
      // A second join for the same mid is ignored without an error, and the running meeting is
      // kept.
      if (meetings_.count(desc.mid) != 0) return;
      meeting = std::make_shared<Meeting>(gctx, this, participant, desc);
      meetings_.emplace(desc.mid, meeting);
      try {
        // Frames can reach the meeting from here on, before Join below has run. If the copy cannot
        // be made, the entry is taken back, so the map and the published copy still agree.
        publishFrameMeetings(frameMeetingsOf(nullptr));
      } catch (...) {
        meetings_.erase(desc.mid);
        throw;
      }
    }
    // A meeting left earlier under the same id stays shut down for what it
    // queued; the new one is served again.
    va_->ReopenMeeting(desc);
    manager_->ReopenMeeting(desc);
    // Runs after the map lock is released, so Join may look meetings up. If it throws, the error
    // is reported and the meeting stays in the map until LeaveMeeting or Uninit removes it.
    meeting->Join(ctx);
  });
}

void Halcyx::LeaveMeeting(const MeetingDesc& desc) {
  runMainThreadOperation("LeaveMeeting", [&](const std::shared_ptr<Context>& ctx) {
    // Removed before it leaves, so later calls no longer find it. A second LeaveMeeting ends in
    // code 1002, which is not reported.
    const std::shared_ptr<Meeting> meeting = popMeeting(desc);
    meeting->Leave(ctx);
    GlobalContext* gctx = meeting->GetGCtx();
    const InitUserPersistentAuthOptions options = gctx->GetInitAuthOptions();
    // A guest's cached device record goes when the meeting ends, while regular users and the
    // automatic guest retry keep theirs. If Leave throws, this step is not reached.
    if (!options.is_guest_retry && (options.is_ephemeral || options.is_anonymous)) {
      gctx->GetDeviceKeyPoster()->ClearCache(ctx);
    }
  });
}

// Like the notices below, this holds the map lock only for the lookup. The temporary shared
// pointer keeps the meeting alive until the call on it has ended.
void Halcyx::SyncMeetingLockServerState(const MeetingDesc& desc, bool locked) {
  runMainThreadOperation("SyncMeetingLockServerState", [&](const std::shared_ptr<Context>& ctx) {
    GetMeeting(desc)->SyncMeetingLockServerState(ctx, locked);
  });
}

void Halcyx::SetMeetingLock(const MeetingDesc& desc, bool locked) {
  runMainThreadOperation("SetMeetingLock", [&](const std::shared_ptr<Context>& ctx) {
    GetMeeting(desc)->SetMeetingLock(ctx, locked);
  });
}

void Halcyx::OnParticipantJoin(const MeetingDesc& desc, const MeetingParticipant& participant) {
  runMainThreadOperation("OnParticipantJoin", [&](const std::shared_ptr<Context>& ctx) {
    GetMeeting(desc)->OnParticipantJoin(ctx, participant);
  });
}

void Halcyx::OnParticipantLeave(const MeetingDesc& desc, const MeetingParticipant& participant,
                                const ParticipantLeftReason& reason) {
  runMainThreadOperation("OnParticipantLeave", [&](const std::shared_ptr<Context>& ctx) {
    GetMeeting(desc)->OnParticipantLeft(ctx, participant, reason);
  });
}

void Halcyx::OnParticipantProfileUpdate(const MeetingDesc& desc,
                                        const MeetingParticipant& participant) {
  runMainThreadOperation("OnParticipantProfileUpdate", [&](const std::shared_ptr<Context>& ctx) {
    GetMeeting(desc)->OnParticipantProfileUpdate(ctx, participant);
  });
}

void Halcyx::SetMeetingOption(const MeetingDesc& desc, const MeetingOptionType& option,
                              bool value) {
  runMainThreadOperation("SetMeetingOption", [&](const std::shared_ptr<Context>& ctx) {
    GetMeeting(desc)->SetMeetingOption(ctx, option, value);
  });
}

void Halcyx::SetLeader(const MeetingDesc& desc, const MeetingParticipant& participant) {
  runMainThreadOperation("SetLeader", [&](const std::shared_ptr<Context>& ctx) {
    GetMeeting(desc)->SetLeader(ctx, participant);
  });
}

// On failure the caller gets a default ParticipantInfo and no sign of the error, which goes to
// reportErr.
ParticipantInfo Halcyx::GetParticipantInfo(const MeetingDesc& desc) {
  ParticipantInfo info;
  runMainThreadOperation("GetParticipantInfo", [&](const std::shared_ptr<Context>& ctx) {
    info = GetMeeting(desc)->GetParticipantInfo(ctx);
  });
  return info;
}

// Here an unknown meeting does reach the caller, as an error result, unlike in the notices above
// where code 1002 is dropped.
ErrorOrResult<std::string, ErrorDesc> Halcyx::GetMeetingLeaderSecurityCode(
    const MeetingDesc& desc) {
  return runResultOperation<std::string>(
      "GetMeetingLeaderSecurityCode", [&](const std::shared_ptr<Context>& ctx) {
        return GetMeeting(desc)->GetLeaderSecurityCode(ctx);
      });
}

ErrorOrResult<uint32_t, ErrorDesc> Halcyx::GetLatestMeetingKeyGeneration(const MeetingDesc& desc) {
  return runResultOperation<uint32_t>(
      "GetLatestMeetingKeyGeneration",
      [&](const std::shared_ptr<Context>&) { return GetMeeting(desc)->GetLatestMeetingKeyGeneration(); });
}

ErrorOrResult<std::vector<uint8_t>, ErrorDesc> Halcyx::GetMeetingKey(
    const MeetingDesc& desc, const unsigned int& generation) {
  return runResultOperation<std::vector<uint8_t>>(
      "GetMeetingKey", [&](const std::shared_ptr<Context>& ctx) {
        return GetMeeting(desc)->GetMeetingKey(ctx, generation);
      });
}

ErrorOrResult<std::vector<uint8_t>, ErrorDesc> Halcyx::GetPairwiseMeetingKey(
    const MeetingDesc& desc, const MeetingParticipant& participant) {
  return runResultOperation<std::vector<uint8_t>>(
      "GetPairwiseMeetingKey", [&](const std::shared_ptr<Context>& ctx) {
        return GetMeeting(desc)->GetPairwiseMeetingKey(ctx, participant);
      });
}

// Null stands for every failure, so the caller must test for it. A returned object goes back
// through DestroyE2EEMeetingCrypto.
aesgcm::IE2EEMeetingCrypto* Halcyx::CreateE2EEMeetingCrypto(const MeetingDesc& desc) {
  try {
    if (!isInited()) return nullptr;
    return GetMeeting(desc)->CreateE2EEMeetingCrypto();
  } catch (...) {
    return nullptr;
  }
}

void Halcyx::DestroyE2EEMeetingCrypto(aesgcm::IE2EEMeetingCrypto** crypto) {
  aesgcm::destroyMeetingCrypto(crypto);
}

// Runs one frame call without taking the map lock or a reference to the meeting. The callback must
// not keep the Meeting reference, and must not join or leave a meeting, since that waits for this
// very section to end.
template <typename Fn>
ErrorOrResult<bool, ErrorDesc> Halcyx::runFrame(const char* name, const MeetingDesc& desc,
                                                Fn&& frame) {
  try {
    if (!isInited()) return notInited();
    // Must be open before the pointer is loaded. Otherwise the copy could be replaced and freed
    // between the load and its use.
    const ReadSections::Scope section;
    const FrameMeetings* meetings = frame_meetings_.load(std::memory_order_seq_cst);
    Meeting* meeting = meetings != nullptr ? meetings->Find(desc.mid) : nullptr;
    if (meeting == nullptr) throw meetingNotFound(desc);
    frame(*meeting);
    return true;
  } catch (...) {
    return currentError(name);
  }
}

ErrorOrResult<bool, ErrorDesc> Halcyx::Encrypt(unsigned char* out, unsigned long& out_len,
                                               const unsigned char* in, unsigned long in_len,
                                               const MeetingDesc& desc,
                                               const MeetingUserID& sender,
                                               const unsigned int& key_domain,
                                               unsigned long length_field_size) {
  // Frame errors come back in the result only; they are not queued for the host through reportErr.
  return runFrame("Encrypt", desc, [&](Meeting& meeting) {
    meeting.Encrypt(any_thread_ctx_, out, out_len, in, in_len, sender, key_domain,
                    length_field_size);
  });
}

ErrorOrResult<bool, ErrorDesc> Halcyx::Decrypt(unsigned char* out, unsigned long& out_len,
                                               const unsigned char* in, unsigned long in_len,
                                               const MeetingDesc& desc,
                                               const MeetingUserID& sender,
                                               const unsigned int& key_domain,
                                               unsigned long length_field_size) {
  return runFrame("Decrypt", desc, [&](Meeting& meeting) {
    meeting.Decrypt(any_thread_ctx_, out, out_len, in, in_len, sender, key_domain,
                    length_field_size);
  });
}

// Both legacy queries share this path through a pointer to the Meeting method. runFrame yields
// only a bool, so the number is carried out through the captured variable.
ErrorOrResult<uint32_t, ErrorDesc> Halcyx::legacyGeneration(const char* name,
                                                            const MeetingDesc& desc,
                                                            LegacyGenerationQuery query) {
  uint32_t generation = 0;
  const auto result = runFrame(name, desc, [&](Meeting& meeting) {
    generation =
        (meeting.*query)(Context::NewAnyThreadContext(Context::SourceApplication::kMeeting), desc);
  });
  // Checked first, so the initial 0 is not passed off as a generation when the query failed.
  if (!result.HasResult()) return result.GetError();
  return generation;
}

ErrorOrResult<uint32_t, ErrorDesc> Halcyx::GetLegacyEncryptionGeneration(const MeetingDesc& desc) {
  return legacyGeneration("GetLegacyEncryptionGeneration", desc,
                          &Meeting::GetLegacyEncryptionGeneration);
}

ErrorOrResult<uint32_t, ErrorDesc> Halcyx::GetLegacyDecryptionGeneration(const MeetingDesc& desc) {
  return legacyGeneration("GetLegacyDecryptionGeneration", desc,
                          &Meeting::GetLegacyDecryptionGeneration);
}

// --- board and value notices -------------------------------------------------

int Halcyx::OnBulletinBoardPost(const MeetingDesc& desc, const BulletinBoardItem& item) {
  // Stays -1 if the engine is not inited, the meeting is unknown, the version check fails or the
  // meeting throws. Otherwise the meeting's own value is returned.
  int result = -1;
  runMainThreadOperation("OnBulletinBoardPost", [&](const std::shared_ptr<Context>& ctx) {
    try {
      const std::shared_ptr<Meeting> meeting = GetMeeting(desc);
      // The meeting is looked up first, so a post for an unknown meeting ends there, before its
      // version is checked.
      const BulletinBoardItem stripped = checkAndStripVersion(item);
      result = meeting->OnBulletinBoardPost(ctx, stripped.sender, stripped.category,
                                            stripped.payload);
    } catch (const ProtoMessageVersionException&) {
      // An unversioned post is not ours to read; it is dropped unreported.
    }
  });
  return result;
}

void Halcyx::OnBulletinBoardItemsReady(const MeetingDesc& desc, const std::string& text) {
  runMainThreadOperation("OnBulletinBoardItemsReady", [&](const std::shared_ptr<Context>& ctx) {
    try {
      // The text is passed on without a version check here; the catch covers a version error
      // raised inside the meeting.
      GetMeeting(desc)->OnBulletinBoardItemsReady(ctx, text);
    } catch (const ProtoMessageVersionException&) {
    }
  });
}

void Halcyx::OnMeetingValueChanged(const MeetingDesc& desc, const std::string& key,
                                   const std::vector<uint8_t>& value) {
  runMainThreadOperation("OnMeetingValueChanged", [&](const std::shared_ptr<Context>& ctx) {
    try {
      const std::shared_ptr<Meeting> meeting = GetMeeting(desc);
      // The meeting gets the value without its version. If the check fails, the change is dropped
      // unreported and the meeting is not called.
      meeting->OnMeetingValueChanged(ctx, key, checkAndStripVersion(value));
    } catch (const ProtoMessageVersionException&) {
    }
  });
}

// A deletion brings no value, so there is no version to check.
void Halcyx::OnMeetingValueDeleted(const MeetingDesc& desc, const std::string& key) {
  runMainThreadOperation("OnMeetingValueDeleted", [&](const std::shared_ptr<Context>& ctx) {
    GetMeeting(desc)->OnMeetingValueDeleted(ctx, key);
  });
}

}  // namespace halcyx
