#include "core/user_services.h"

namespace halcyx {

IHalcyxdClient::~IHalcyxdClient() = default;
IServerKeys::~IServerKeys() = default;
IDeviceKeyPoster::~IDeviceKeyPoster() = default;
IIdpManager::~IIdpManager() = default;
ITelemetry::~ITelemetry() = default;
IMeetingInstrumenter::~IMeetingInstrumenter() = default;
INetInstrumenter::~INetInstrumenter() = default;

namespace {
const char kDummyLog[] = "dummy log";
}  // namespace

std::string DummyMeetingInstrumenter::OnMessage(const MeetingDesc&, const std::string&, uint64_t,
                                                bool) {
  return kDummyLog;
}
std::string DummyMeetingInstrumenter::OnValueChanged(const MeetingDesc&, const std::string&,
                                                     uint64_t) {
  return kDummyLog;
}
std::string DummyMeetingInstrumenter::OnValueDeleted(const MeetingDesc&, const std::string&) {
  return kDummyLog;
}
std::string DummyMeetingInstrumenter::Summary() { return kDummyLog; }

PerformanceInstrumenter::PerformanceInstrumenter()
    : meeting_(std::make_unique<DummyMeetingInstrumenter>()),
      net_(std::make_unique<DummyNetInstrumenter>()) {}
PerformanceInstrumenter::PerformanceInstrumenter(std::unique_ptr<IMeetingInstrumenter> meeting,
                                                 std::unique_ptr<INetInstrumenter> net)
    : meeting_(std::move(meeting)), net_(std::move(net)) {}
PerformanceInstrumenter::~PerformanceInstrumenter() = default;

}  // namespace halcyx
