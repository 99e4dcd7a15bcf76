#include "core/user_services.h"

namespace halcyx {

IHalcyxdClient::~IHalcyxdClient() = default;
IServerKeys::~IServerKeys() = default;
IDeviceKeyPoster::~IDeviceKeyPoster() = default;
IIdpManager::~IIdpManager() = default;
ITelemetry::~ITelemetry() = default;
IMeetingInstrumenter::~IMeetingInstrumenter() = default;
INetInstrumenter::~INetInstrumenter() = default;

void ITelemetry::QueueHeartbeatFailure(const std::shared_ptr<Context>&, const MeetingUserID&,
                                       const std::string&, const std::vector<uint32_t>&) {}
void ITelemetry::QueueLeaderChange(const std::shared_ptr<Context>&, const MeetingUserID&,
                                   const MeetingUserID&, const std::string&) {}
void ITelemetry::QueueLockMeeting(const std::shared_ptr<Context>&, const MeetingUserID&,
                                  const std::string&, bool) {}
void ITelemetry::QueueRejectParticipant(const std::shared_ptr<Context>&, const MeetingUserID&,
                                        const MeetingUserID&, const std::string&) {}
void ITelemetry::QueueUnexpectedError(const std::shared_ptr<Context>&, const MeetingUserID&,
                                      const UserID&, const MeetingUserID&, const std::string&,
                                      halcyxd::v1::UnexpectedErrrorTyp, std::exception_ptr) {}
void ITelemetry::QueueGuestRetrySuccess(const std::shared_ptr<Context>&, const UserID&) {}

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
