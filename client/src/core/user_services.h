// The interfaces of the services a user's context holds: the key-server
// client, the verified server keys, the device-key poster, the identity-
// provider manager, the telemetry reporter and the performance
// instrumenter. Their implementations live in the areas above this one,
// which need the context themselves; the context knows them only here.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/records.h"
#include "protocol/halcyxd/v1/events.pb.h"

namespace halcyx {

// IHalcyxdClient is a user's key-server client.
class IHalcyxdClient {
 public:
  virtual ~IHalcyxdClient();
  // UpdateAccessToken replaces the token later requests authenticate with.
  virtual void UpdateAccessToken(const std::string& access_token) = 0;
  // UpdateAddress replaces the key server's address.
  virtual void UpdateAddress(const std::string& address) = 0;
  // IsDev is true when the client talks to a development key server.
  virtual bool IsDev() const = 0;
};

// IServerKeys holds the key server's verified signing keys.
class IServerKeys {
 public:
  virtual ~IServerKeys();
};

// IDeviceKeyPoster loads, makes and posts the user's device key.
class IDeviceKeyPoster {
 public:
  virtual ~IDeviceKeyPoster();
  // EnsureDeviceKey leaves a device key in the user's context or throws.
  // Worker threads only.
  virtual void EnsureDeviceKey(const std::shared_ptr<Context>& ctx,
                               const InitUserPersistentAuthOptions& options) = 0;
  // ClearCache forgets the user's cached device secret and the context's key.
  virtual void ClearCache(const std::shared_ptr<Context>& ctx) = 0;
};

// IIdpManager keeps the identity provider's tokens for later attestations.
class IIdpManager {
 public:
  virtual ~IIdpManager();
  virtual void SetIdpAccessToken(const std::string& token) = 0;
  virtual void SetIdpIDToken(const std::string& token) = 0;
};

// ITelemetry is the user's event reporter with its own thread.
class ITelemetry {
 public:
  virtual ~ITelemetry();
  // Start starts the reporter's thread; Stop stops and joins it.
  virtual void Start(const std::shared_ptr<Context>& ctx) = 0;
  virtual void Stop(const std::shared_ptr<Context>& ctx) = 0;
  virtual void QueueHeartbeatFailure(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                     const std::string& meeting_id,
                                     const std::vector<uint32_t>& reasons);
  virtual void QueueLeaderChange(const std::shared_ptr<Context>& ctx,
                                 const MeetingUserID& new_leader, const MeetingUserID& own,
                                 const std::string& meeting_id);
  virtual void QueueLockMeeting(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                const std::string& meeting_id, bool locked);
  virtual void QueueRejectParticipant(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                      const MeetingUserID& rejected, const std::string& meeting_id);
  virtual void QueueUnexpectedError(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                    const UserID& associated_uid, const MeetingUserID& associated,
                                    const std::string& meeting_id,
                                    halcyxd::v1::UnexpectedErrrorTyp typ, std::exception_ptr error);
  virtual void QueueGuestRetrySuccess(const std::shared_ptr<Context>& ctx, const UserID& uid);
};

// IMeetingInstrumenter receives a meeting's board and value notices. Each
// hook returns a text the meeting discards.
class IMeetingInstrumenter {
 public:
  virtual ~IMeetingInstrumenter();
  // OnMessage: a board post (is_value false) or a value change (true) of
  // `byte_count` bytes under `name`.
  virtual std::string OnMessage(const MeetingDesc& desc, const std::string& name,
                                uint64_t byte_count, bool is_value) = 0;
  virtual std::string OnValueChanged(const MeetingDesc& desc, const std::string& key,
                                     uint64_t value_length) = 0;
  virtual std::string OnValueDeleted(const MeetingDesc& desc, const std::string& key) = 0;
  virtual std::string Summary() = 0;
};

// INetInstrumenter would receive the network notices; nothing calls it.
class INetInstrumenter {
 public:
  virtual ~INetInstrumenter();
};

// DummyMeetingInstrumenter records nothing; every hook returns "dummy log".
class DummyMeetingInstrumenter : public IMeetingInstrumenter {
 public:
  std::string OnMessage(const MeetingDesc& desc, const std::string& name, uint64_t byte_count,
                        bool is_value) override;
  std::string OnValueChanged(const MeetingDesc& desc, const std::string& key,
                             uint64_t value_length) override;
  std::string OnValueDeleted(const MeetingDesc& desc, const std::string& key) override;
  std::string Summary() override;
};

class DummyNetInstrumenter : public INetInstrumenter {};

// PerformanceInstrumenter holds a meeting and a network instrumenter; the
// default one holds the dummies.
class PerformanceInstrumenter {
 public:
  PerformanceInstrumenter();
  PerformanceInstrumenter(std::unique_ptr<IMeetingInstrumenter> meeting,
                          std::unique_ptr<INetInstrumenter> net);
  virtual ~PerformanceInstrumenter();

  IMeetingInstrumenter* GetMeetingInstrumenter() const { return meeting_.get(); }
  INetInstrumenter* GetNetInstrumenter() const { return net_.get(); }

 private:
  std::unique_ptr<IMeetingInstrumenter> meeting_;
  std::unique_ptr<INetInstrumenter> net_;
};

}  // namespace halcyx
