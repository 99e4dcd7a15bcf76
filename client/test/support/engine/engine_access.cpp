#include "support/engine/engine_access.h"

#include <memory>
#include <mutex>

#include "keyserver/telemetry.h"

namespace halcyx {

GlobalContext* HalcyxTestAccess::AddUser(Halcyx& engine, const UserID& uid,
                                         const std::string& hardware_id) {
  return engine.mutateUserGCtx(uid, [&](GlobalContext* gctx) {
    {
      std::lock_guard<std::mutex> lock(engine.inited_mutex_);
      gctx->setVa(engine.va_.get());
      gctx->setManager(engine.manager_.get());
    }
    gctx->setUID(uid);
    gctx->setHardwareID(hardware_id);
    if (!gctx->HasLog()) gctx->SetLog(engine.logger_.get());
    if (!gctx->HasTelemetry()) {
      gctx->setTelemetry(Context::NewMainThreadContext(Context::SourceApplication::kMeeting),
                         std::make_unique<Telemetry>(gctx));
    }
  });
}

GlobalContext* HalcyxTestAccess::MutateUserGCtx(Halcyx& engine, const UserID& uid,
                                                const std::function<void(GlobalContext*)>& fn) {
  return engine.mutateUserGCtx(uid, fn);
}

size_t HalcyxTestAccess::MeetingCount(Halcyx& engine) {
  std::lock_guard<std::mutex> lock(engine.meetings_mutex_);
  return engine.meetings_.size();
}

namespace test {

EngineFactory HalcyxEngines() {
  EngineFactory factory;
  factory.create = [] { return static_cast<IHalcyx*>(new Halcyx()); };
  factory.destroy = [](IHalcyx* engine) {
    engine->Uninit();
    delete engine;
  };
  factory.apply_timeouts = [](IHalcyx* engine, const TimeoutOverrides& timeouts) {
    auto& halcyx = static_cast<Halcyx&>(*engine);
    ApplyTimeouts(timeouts, HalcyxTestAccess::Adapter(halcyx),
                  HalcyxTestAccess::TaskManager(halcyx));
  };
  return factory;
}

bool OnHalcyx(Participant& participant, const std::function<void(Halcyx&)>& call) {
  return participant.OnMain([&](IHalcyx& engine) { call(static_cast<Halcyx&>(engine)); });
}

GlobalContext* AddUserOnMain(Participant& participant) {
  GlobalContext* gctx = nullptr;
  OnHalcyx(participant, [&](Halcyx& engine) {
    gctx = HalcyxTestAccess::AddUser(engine, participant.Identity().uid,
                                     participant.Identity().hardware_id);
  });
  return gctx;
}

}  // namespace test
}  // namespace halcyx
